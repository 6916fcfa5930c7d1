#pragma once

// Control API of the OpenXR test runtime. A test process that links the runtime and points XR_RUNTIME_JSON at its
// manifest shares one runtime with the loader: what the test scripts here is what the loader's callers see, and
// the log holds every call the runtime received. A program in another process reaches its runtime only through
// the environment: NUVESTA_OPENXR_TEST_RUNTIME_LOG names a file that gets every log line as well.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Back to the defaults: every extension offered and supported, all reference spaces listed, a D3D11 requirement
// for adapter LUID 0x4e555631:0 at feature level 11_0, automatic session states, 90 Hz frames, every controller
// input active, every space and gaze located, every expression tracker valid.
void nxrt_Reset(void);

// Offered instance extensions, separated by commas ("" offers none).
void nxrt_SetOfferedExtensions(const char* names);
// System support of one feature: "userPresence", "eyeTracking", "faceTracking", "visualFaceTracking2",
// "audioFaceTracking2", "eyeFacialTrackingHTC", "lipFacialTrackingHTC".
void nxrt_SetSystemSupport(const char* feature, int32_t supported);
// The reference spaces the session lists. LOCAL_FLOOR is listed whatever the instance enabled, as an OpenXR 1.1
// runtime lists it, but created only with XR_EXT_local_floor enabled.
void nxrt_SetReferenceSpaces(const int32_t* types, uint32_t count);
void nxrt_SetD3D11Requirement(uint32_t luidLowPart, int32_t luidHighPart, int32_t minFeatureLevel);

// Automatic session states: IDLE and READY after xrCreateSession, SYNCHRONIZED, VISIBLE and FOCUSED after a
// successful xrBeginSession, the way back down to STOPPING after xrRequestExitSession, and IDLE (then EXITING when
// an exit was requested) after xrEndSession. Without them the test queues every state itself. xrEndSession is
// refused outside STOPPING, xrEndFrame at any display time but the one xrWaitFrame predicted.
void nxrt_SetAutomaticSessionStates(int32_t enabled);
void nxrt_QueueSessionState(int32_t state);
void nxrt_QueueUserPresence(int32_t present);

// The next `times` calls named `call` (every call when times < 0) answer `result` before doing anything. Some
// calls also look for a qualified name: "xrSuggestInteractionProfileBindings:<profile path>",
// "xrCreateFaceTracker2FB:visual" and "xrCreateFaceTracker2FB:audio".
void nxrt_FailCall(const char* call, int32_t result, int32_t times);

// xrWaitFrame returns at the next multiple of the period on the steady clock.
void nxrt_SetFramePeriodNanoseconds(int64_t period);
// While held, xrWaitFrame blocks (up to 30 s); nxrt_FrameWaiters tells how many callers wait in it.
void nxrt_HoldFrames(int32_t hold);
int32_t nxrt_FrameWaiters(void);

// Controller input per action name ("trigger_click", ...) and subaction path ("/user/hand/left").
void nxrt_SetBooleanAction(const char* action, const char* hand, int32_t active, int32_t value);
void nxrt_SetFloatAction(const char* action, const char* hand, int32_t active, float value);
void nxrt_SetVector2Action(const char* action, const char* hand, int32_t active, float x, float y);
void nxrt_SetPoseAction(const char* action, const char* hand, int32_t active);

// Where a space is, in the space it is located in: "view" for the view reference space, or an action name and a
// subaction path separated by a space ("grip_pose /user/hand/left"). pose: position x, y, z, then orientation
// x, y, z, w; velocities: linear x, y, z, then angular x, y, z.
void nxrt_SetSpaceLocation(const char* space, uint64_t locationFlags, const float pose[7], uint64_t velocityFlags,
                           const float velocities[6]);
// Eye 0 left, 1 right.
void nxrt_SetEyeGaze(int32_t eye, int32_t valid, const float pose[7]);
// Expression trackers: "face" (XR_FB_face_tracking), "visual" and "audio" (XR_FB_face_tracking2), "lip" (HTC).
// Weights beyond the given ones read 0.
void nxrt_SetExpressions(const char* tracker, int32_t valid, const float* weights, uint32_t weightCount,
                         const float* confidences, uint32_t confidenceCount);

// The log, one call a line, oldest first (a session state event as "xrPollEvent XR_SESSION_STATE_<name>"); copies at most capacity - 1 bytes and a terminator, returns the
// whole length.
size_t nxrt_CopyLog(char* buffer, size_t capacity);

#ifdef __cplusplus
}
#endif
