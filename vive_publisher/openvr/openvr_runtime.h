#pragma once

// The OpenVR API as the OpenVR backend uses it: the few types, entry points and interface slots it needs,
// declared here and nowhere else. The library libopenvr_api.so is loaded at run time on first use, so the
// program and its other backends run on machines without it.

#include <cstdint>
#include <string>

namespace nuvesta::distributed::vive_publisher::openvr {

using EVRInitError = std::int32_t;
using EVRTrackedCameraError = std::int32_t;
using ETrackedPropertyError = std::int32_t;
using TrackedDeviceIndex_t = std::uint32_t;
using TrackedCameraHandle_t = std::uint64_t;

constexpr EVRInitError kInitErrorNone = 0;
constexpr EVRInitError kInitErrorInterfaceNotFound = 105;
constexpr EVRInitError kInitErrorNoServerForBackgroundApp = 121;
constexpr EVRTrackedCameraError kCameraErrorNone = 0;
constexpr EVRTrackedCameraError kCameraErrorOperationFailed = 100;
constexpr EVRTrackedCameraError kCameraErrorNoFrameAvailable = 113;
constexpr TrackedDeviceIndex_t kHeadsetDeviceIndex = 0;
constexpr TrackedDeviceIndex_t kInvalidTrackedDeviceIndex = 0xFFFFFFFF;
constexpr std::uint32_t kMaxTrackedDeviceCount = 64;

constexpr const char* kSystemInterfaceVersion = "IVRSystem_026";
constexpr const char* kTrackedCameraInterfaceVersion = "IVRTrackedCamera_006";

// The runtime's structs keep its packing: 8 bytes on Windows, 4 on Linux. The runtime checks the sizes it is
// given, so callers pass sizeof, never a number from another platform.
#if defined(_WIN32)
#pragma pack(push, 8)
#else
#pragma pack(push, 4)
#endif

struct HmdMatrix34_t {
  float m[3][4];
};

struct HmdMatrix44_t {
  float m[4][4];
};

struct HmdVector2_t {
  float v[2];
};

struct HmdVector3_t {
  float v[3];
};

struct TrackedDevicePose_t {
  HmdMatrix34_t mDeviceToAbsoluteTracking;
  HmdVector3_t vVelocity;
  HmdVector3_t vAngularVelocity;
  std::int32_t eTrackingResult;
  bool bPoseIsValid;
  bool bDeviceIsConnected;
};

struct VRControllerAxis_t {
  float x;
  float y;
};

struct VRControllerState_t {
  std::uint32_t unPacketNum;
  std::uint64_t ulButtonPressed;
  std::uint64_t ulButtonTouched;
  VRControllerAxis_t rAxis[5];
};

struct VRTextureBounds_t {
  float uMin;
  float vMin;
  float uMax;
  float vMax;
};

struct CameraVideoStreamFrameHeader_t {
  std::int32_t eFrameType;
  std::uint32_t nWidth;
  std::uint32_t nHeight;
  std::uint32_t nBytesPerPixel;
  std::uint32_t nFrameSequence;
  TrackedDevicePose_t trackedDevicePose;
  std::uint64_t ulFrameExposureTime;
};

#pragma pack(pop)

static_assert(sizeof(HmdMatrix34_t) == 48);
static_assert(sizeof(TrackedDevicePose_t) == 80);
#if defined(_WIN32)
static_assert(sizeof(VRControllerState_t) == 64);
static_assert(sizeof(CameraVideoStreamFrameHeader_t) == 112);
#else
static_assert(sizeof(VRControllerState_t) == 60);
static_assert(sizeof(CameraVideoStreamFrameHeader_t) == 108);
#endif

// The runtime's interfaces are reached through their virtual slots, so every slot up to the last one used is
// declared in order; Unused slots are never called. The destructor is protected and not virtual: a virtual
// one would take slots of its own and shift every slot after it. Slot 26 returns its matrix by value and is
// called only as a member, so the compiler applies the platform's convention for the hidden result pointer.
class IVRSystem_026 {
 public:
  virtual void Unused0() = 0;
  virtual void Unused1() = 0;
  virtual void Unused2() = 0;
  virtual void Unused3() = 0;
  virtual void Unused4() = 0;
  virtual void Unused5() = 0;
  virtual bool GetTimeSinceLastVsync(float* secondsSinceLastVsync, std::uint64_t* frameCounter) = 0;  // 6
  virtual void Unused7() = 0;
  virtual void Unused8() = 0;
  virtual void Unused9() = 0;
  virtual void Unused10() = 0;
  virtual void Unused11() = 0;
  virtual void GetDeviceToAbsoluteTrackingPose(std::int32_t origin, float predictedSecondsToPhotons,
                                               TrackedDevicePose_t* poses, std::uint32_t poseCount) = 0;  // 12
  virtual void Unused13() = 0;
  virtual void Unused14() = 0;
  virtual void Unused15() = 0;
  virtual void Unused16() = 0;
  virtual void Unused17() = 0;
  virtual TrackedDeviceIndex_t GetTrackedDeviceIndexForControllerRole(std::int32_t role) = 0;  // 18
  virtual void Unused19() = 0;
  virtual void Unused20() = 0;
  virtual void Unused21() = 0;
  virtual bool GetBoolTrackedDeviceProperty(TrackedDeviceIndex_t device, std::int32_t property,
                                            ETrackedPropertyError* error) = 0;  // 22
  virtual float GetFloatTrackedDeviceProperty(TrackedDeviceIndex_t device, std::int32_t property,
                                              ETrackedPropertyError* error) = 0;  // 23
  virtual std::int32_t GetInt32TrackedDeviceProperty(TrackedDeviceIndex_t device, std::int32_t property,
                                                     ETrackedPropertyError* error) = 0;  // 24
  virtual void Unused25() = 0;
  virtual HmdMatrix34_t GetMatrix34TrackedDeviceProperty(TrackedDeviceIndex_t device, std::int32_t property,
                                                         ETrackedPropertyError* error) = 0;  // 26
  virtual void Unused27() = 0;
  virtual void Unused28() = 0;
  virtual void Unused29() = 0;
  virtual void Unused30() = 0;
  virtual void Unused31() = 0;
  virtual void Unused32() = 0;
  virtual void Unused33() = 0;
  virtual void Unused34() = 0;
  virtual void Unused35() = 0;
  virtual void Unused36() = 0;
  virtual bool GetControllerState(TrackedDeviceIndex_t device, VRControllerState_t* state,
                                  std::uint32_t stateSize) = 0;  // 37
  virtual void Unused38() = 0;
  virtual void TriggerHapticPulse(TrackedDeviceIndex_t device, std::uint32_t axis,
                                  std::uint16_t durationMicroseconds) = 0;  // 39
  virtual void Unused40() = 0;
  virtual void Unused41() = 0;
  virtual void Unused42() = 0;
  virtual void Unused43() = 0;
  virtual void Unused44() = 0;
  virtual void Unused45() = 0;
  virtual void Unused46() = 0;
  virtual void Unused47() = 0;
  virtual void Unused48() = 0;
  virtual void Unused49() = 0;
  // Asks the runtime whether it accepts this client; 0 accepts.
  virtual EVRInitError CheckRuntime(std::uint32_t a, std::uint32_t b, std::uint32_t c) = 0;  // 50

 protected:
  ~IVRSystem_026() = default;
};

class IVRTrackedCamera_006 {
 public:
  virtual void Unused0() = 0;
  virtual EVRTrackedCameraError HasCamera(TrackedDeviceIndex_t device, bool* hasCamera) = 0;  // 1
  virtual EVRTrackedCameraError GetCameraFrameSize(TrackedDeviceIndex_t device, std::int32_t frameType,
                                                   std::uint32_t* width, std::uint32_t* height,
                                                   std::uint32_t* frameBufferSize) = 0;  // 2
  virtual EVRTrackedCameraError GetCameraIntrinsics(TrackedDeviceIndex_t device, std::uint32_t cameraIndex,
                                                    std::int32_t frameType, HmdVector2_t* focalLength,
                                                    HmdVector2_t* center) = 0;  // 3
  virtual EVRTrackedCameraError GetCameraProjection(TrackedDeviceIndex_t device, std::uint32_t cameraIndex,
                                                    std::int32_t frameType, float zNear, float zFar,
                                                    HmdMatrix44_t* projection) = 0;  // 4
  virtual EVRTrackedCameraError AcquireVideoStreamingService(TrackedDeviceIndex_t device,
                                                             TrackedCameraHandle_t* handle) = 0;  // 5
  virtual EVRTrackedCameraError ReleaseVideoStreamingService(TrackedCameraHandle_t handle) = 0;  // 6
  virtual EVRTrackedCameraError GetVideoStreamFrameBuffer(TrackedCameraHandle_t handle, std::int32_t frameType,
                                                          void* frameBuffer, std::uint32_t frameBufferSize,
                                                          CameraVideoStreamFrameHeader_t* frameHeader,
                                                          std::uint32_t frameHeaderSize) = 0;  // 7
  virtual EVRTrackedCameraError GetVideoStreamTextureSize(TrackedDeviceIndex_t device, std::int32_t frameType,
                                                          VRTextureBounds_t* textureBounds, std::uint32_t* width,
                                                          std::uint32_t* height) = 0;  // 8

 protected:
  ~IVRTrackedCamera_006() = default;
};

// The library's entry points. Each loads the library on first use and throws std::runtime_error
// "OpenVR runtime library libopenvr_api.so could not be loaded: ", the loader's text and a pointer to the fake
// backend when it or one of the entry points is missing.
std::uint32_t VR_InitInternal2(EVRInitError* error, std::int32_t applicationType, const char* startupInfo);
void VR_ShutdownInternal();
bool VR_IsInterfaceVersionValid(const char* version);
std::intptr_t VR_GetGenericInterface(const char* version, EVRInitError* error);
std::uint32_t VR_GetInitToken();
const char* VR_GetVRInitErrorAsEnglishDescription(EVRInitError error);
bool VR_GetRuntimePath(char* buffer, std::uint32_t bufferSize, std::uint32_t* requiredSize);

// Initialises the runtime through VR_InitInternal2 and drops every cached interface.
std::uint32_t InitRuntime(EVRInitError* error, std::int32_t applicationType);

// The runtime's interfaces, fetched once per initialisation and kept while VR_GetInitToken stays the same.
// Null when the runtime yields none; error then holds what it reported.
IVRSystem_026* FindSystemInterface(EVRInitError* error);
IVRTrackedCamera_006* FindTrackedCameraInterface(EVRInitError* error);

// Loads the entry points from the named library; for tests of the loader's failures.
void CheckOpenVrLibraryLoads(const std::string& libraryName);

}  // namespace nuvesta::distributed::vive_publisher::openvr
