#pragma once

// The control API of the libopenvr_api.so test double. In-process tests link the double and call these;
// program tests name a script file in NUVESTA_OPENVR_DOUBLE_SCRIPT whose lines are read when the double is
// loaded (see openvr_double.cpp for the commands).

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Back to the defaults: init succeeds, every interface is valid and present, no devices, no properties,
// the runtime check accepts, no runtime path, an empty call log.
void NuvestaOpenVrDouble_Reset(void);

// The errors of the next VR_InitInternal2 calls in order; the last one repeats.
void NuvestaOpenVrDouble_SetInitErrors(const int32_t* errors, size_t count);
void NuvestaOpenVrDouble_SetInterfaceValid(const char* version, int valid);
// VR_GetGenericInterface then yields nothing for the version and reports the error (0 allowed).
void NuvestaOpenVrDouble_SetInterfaceMissing(const char* version, int32_t error);
// What slot 50 of the system interface answers.
void NuvestaOpenVrDouble_SetRuntimeCheckResult(int32_t result);
// VR_GetRuntimePath reports requiredSize; it succeeds when succeeds is set and the buffer holds at least
// requiredSize bytes, and then copies min(length, buffer size) bytes of text, adding no terminator.
void NuvestaOpenVrDouble_SetRuntimePath(const char* text, uint32_t length, uint32_t requiredSize, int succeeds);

// A pose of the standing universe: the 3x4 matrix row by row, velocity, angular velocity.
void NuvestaOpenVrDouble_SetPose(uint32_t device, const float matrix[12], const float velocity[3],
                                 const float angularVelocity[3], int valid, int connected);
// role 1 left, 2 right; 0xFFFFFFFF for none (the default).
void NuvestaOpenVrDouble_SetRoleIndex(int32_t role, uint32_t device);
// axes: x and y of the five axes. GetControllerState answers false for devices without a state.
void NuvestaOpenVrDouble_SetControllerState(uint32_t device, uint64_t pressed, uint64_t touched,
                                            const float axes[10]);
void NuvestaOpenVrDouble_SetBoolProperty(uint32_t device, int32_t property, int value);
void NuvestaOpenVrDouble_SetFloatProperty(uint32_t device, int32_t property, float value);
void NuvestaOpenVrDouble_SetInt32Property(uint32_t device, int32_t property, int32_t value);
void NuvestaOpenVrDouble_SetMatrixProperty(uint32_t device, int32_t property, const float matrix[12]);
// A property that answers with an error (and a zero value).
void NuvestaOpenVrDouble_SetPropertyError(uint32_t device, int32_t property, int32_t error);
void NuvestaOpenVrDouble_SetVsync(int available, float secondsSinceVsync, uint64_t frameCounter);

// Head camera (device 0). Unscripted: HasCamera answers 0 and false, frame and texture sizes 100, the acquire
// 0 with handle 0x5EED, frames 113, intrinsics and projection 100.
void NuvestaOpenVrDouble_SetHasCamera(int32_t result, int hasCamera);
// frameType 0 distorted, 1 undistorted, 2 maximum-undistorted.
void NuvestaOpenVrDouble_SetCameraFrameSize(int32_t frameType, int32_t result, uint32_t width, uint32_t height,
                                            uint32_t bufferSize);
void NuvestaOpenVrDouble_SetCameraTextureSize(int32_t frameType, int32_t result, uint32_t width, uint32_t height);
// What AcquireVideoStreamingService answers while the runtime was last initialised as applicationType.
void NuvestaOpenVrDouble_SetAcquireResult(int32_t applicationType, int32_t result, uint64_t handle);
// The results of the next GetVideoStreamFrameBuffer calls for a frame type in order; the last one repeats.
// A 0 fills the header from NuvestaOpenVrDouble_SetFrameHeader (the frame sequence counting up from 1) and the
// buffer with OpenVrDoublePixelByte, as far as both the header's size and the buffer reach. A header size other
// than this platform's 108 bytes is answered with 102 (invalid frame header version).
void NuvestaOpenVrDouble_SetFrameResults(int32_t frameType, const int32_t* results, size_t count);
void NuvestaOpenVrDouble_SetFrameHeader(uint32_t width, uint32_t height, uint32_t bytesPerPixel);
void NuvestaOpenVrDouble_SetCameraIntrinsics(int32_t result, float focalX, float focalY, float centerX,
                                             float centerY);
// The 4x4 projection row by row.
void NuvestaOpenVrDouble_SetCameraProjection(int32_t result, const float matrix[16]);

// The calls so far, one line each: the function's name and its arguments, separated by spaces. Copies at
// most capacity - 1 bytes and a terminator; returns the full length.
size_t NuvestaOpenVrDouble_CopyCallLog(char* buffer, size_t capacity);

#ifdef __cplusplus
}
#endif

// The byte at an offset of every frame the double delivers; the pattern repeats every period.
#define OPENVR_DOUBLE_PIXEL_PERIOD 251
static inline uint8_t OpenVrDoublePixelByte(size_t offset) { return (uint8_t)(offset % OPENVR_DOUBLE_PIXEL_PERIOD); }

#ifdef __cplusplus
#include <string>

// The double's call log as one text, a line per call.
inline std::string OpenVrDoubleCallLog() {
  std::string text(NuvestaOpenVrDouble_CopyCallLog(nullptr, 0), '\0');
  NuvestaOpenVrDouble_CopyCallLog(text.data(), text.size() + 1);
  return text;
}
#endif
