/*
 * Declares, at global scope, the OpenXR extension names, structure-type values, handles, enums,
 * structs and function-pointer types that the backend uses. Each group is guarded by its
 * extension's own macro, so headers that already declare it take precedence. The StructureType
 * helper turns raw integers into XrStructureType at compile time, which lets values that older
 * enums lack still be written as constants. The structs are passed to runtime functions loaded
 * through xrGetInstanceProcAddr, so each one must keep the field order and types shown here.
 */
#pragma once

// The OpenXR declarations this backend needs that older SDK headers (Debian ships 1.0.20) lack, laid out as the
// OpenXR registry defines them. Each block stands back when the headers in use already declare its extension.

#include <cstdint>

#include <openxr/openxr.h>

namespace nuvesta::distributed::vive_publisher::openxr_compat {

// A constexpr cast is needed because older XrStructureType enums have no enumerators for these
// extension values; inline constexpr keeps one definition per program even though every
// translation unit includes this header.
constexpr XrStructureType StructureType(std::int32_t value) { return static_cast<XrStructureType>(value); }

}  // namespace nuvesta::distributed::vive_publisher::openxr_compat

// The API version this build asks for: 1.1.60 when the headers know OpenXR 1.1; older loaders refuse any 1.1
// version, so with 1.0 headers the headers' own version.
inline constexpr XrVersion kNuvestaOpenXrApiVersion =
    XR_CURRENT_API_VERSION >= XR_MAKE_VERSION(1, 1, 0) ? XR_MAKE_VERSION(1, 1, 60) : XR_CURRENT_API_VERSION;

#ifndef XR_KHR_D3D11_enable
// Outside Windows the D3D11 binding's types are declared without the Windows headers: the device is an opaque
// pointer, the adapter LUID its two parts, the feature level a D3D_FEATURE_LEVEL value.
#define XR_KHR_D3D11_enable 1
// Defining the extension macro as well as the name keeps later inclusions, and any other check on
// XR_KHR_D3D11_enable, from declaring these types a second time.
#define XR_KHR_D3D11_ENABLE_EXTENSION_NAME "XR_KHR_D3D11_enable"
// Stands in for the two-part adapter LUID: a low 32-bit unsigned part and a high 32-bit signed
// part.
typedef struct XrAdapterLuidCompat {
  std::uint32_t LowPart;
  std::int32_t HighPart;
} XrAdapterLuidCompat;
// The device is an untyped pointer here, so code outside Windows can fill the binding without any
// Direct3D types.
typedef struct XrGraphicsBindingD3D11KHR {
  XrStructureType type;
  const void* XR_MAY_ALIAS next;
  void* device;
} XrGraphicsBindingD3D11KHR;
// minFeatureLevel is a plain 32-bit integer that holds a D3D_FEATURE_LEVEL value.
typedef struct XrGraphicsRequirementsD3D11KHR {
  XrStructureType type;
  void* XR_MAY_ALIAS next;
  XrAdapterLuidCompat adapterLuid;
  std::int32_t minFeatureLevel;
} XrGraphicsRequirementsD3D11KHR;
// The type of the graphics-requirements query, to be loaded through xrGetInstanceProcAddr.
typedef XrResult(XRAPI_PTR* PFN_xrGetD3D11GraphicsRequirementsKHR)(
    XrInstance instance, XrSystemId systemId, XrGraphicsRequirementsD3D11KHR* graphicsRequirements);
#endif

#ifndef XR_MND_headless
// Only the name string is supplied; unlike the other blocks, this one does not define the
// extension macro itself.
#define XR_MND_HEADLESS_EXTENSION_NAME "XR_MND_headless"
#endif

#ifndef XR_EXT_local_floor
#define XR_EXT_local_floor 1
#define XR_EXT_LOCAL_FLOOR_EXTENSION_NAME "XR_EXT_local_floor"
// A reference space type rather than a structure type, so it is cast directly to
// XrReferenceSpaceType instead of going through StructureType.
inline constexpr XrReferenceSpaceType XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR_EXT =
    static_cast<XrReferenceSpaceType>(1000426000);
#endif

#ifndef XR_EXT_user_presence
#define XR_EXT_user_presence 1
#define XR_EXT_USER_PRESENCE_EXTENSION_NAME "XR_EXT_user_presence"
// Type tag for the event a runtime queues when the wearer's presence changes.
inline constexpr XrStructureType XR_TYPE_EVENT_DATA_USER_PRESENCE_CHANGED_EXT =
    nuvesta::distributed::vive_publisher::openxr_compat::StructureType(1000470000);
inline constexpr XrStructureType XR_TYPE_SYSTEM_USER_PRESENCE_PROPERTIES_EXT =
    nuvesta::distributed::vive_publisher::openxr_compat::StructureType(1000470001);
// The session field names which session the presence event belongs to; isUserPresent carries the
// new state.
typedef struct XrEventDataUserPresenceChangedEXT {
  XrStructureType type;
  const void* XR_MAY_ALIAS next;
  XrSession session;
  XrBool32 isUserPresent;
} XrEventDataUserPresenceChangedEXT;
// Chained onto the system properties query so the runtime can report whether it supports presence
// events.
typedef struct XrSystemUserPresencePropertiesEXT {
  XrStructureType type;
  void* XR_MAY_ALIAS next;
  XrBool32 supportsUserPresence;
} XrSystemUserPresencePropertiesEXT;
#endif

#ifndef XR_FB_eye_tracking_social
#define XR_FB_eye_tracking_social 1
#define XR_FB_EYE_TRACKING_SOCIAL_EXTENSION_NAME "XR_FB_eye_tracking_social"
// Declares the eye tracker handle the same way the SDK declares its own handles, so it compares
// against XR_NULL_HANDLE like any other.
XR_DEFINE_HANDLE(XrEyeTrackerFB)
inline constexpr XrStructureType XR_TYPE_EYE_TRACKER_CREATE_INFO_FB =
    nuvesta::distributed::vive_publisher::openxr_compat::StructureType(1000202001);
inline constexpr XrStructureType XR_TYPE_EYE_GAZES_INFO_FB =
    nuvesta::distributed::vive_publisher::openxr_compat::StructureType(1000202002);
inline constexpr XrStructureType XR_TYPE_EYE_GAZES_FB =
    nuvesta::distributed::vive_publisher::openxr_compat::StructureType(1000202003);
inline constexpr XrStructureType XR_TYPE_SYSTEM_EYE_TRACKING_PROPERTIES_FB =
    nuvesta::distributed::vive_publisher::openxr_compat::StructureType(1000202004);
// The MAX_ENUM value of 0x7FFFFFFF keeps the enum 32 bits wide, as the binary layout expects.
typedef enum XrEyePositionFB {
  XR_EYE_POSITION_LEFT_FB = 0,
  XR_EYE_POSITION_RIGHT_FB = 1,
  // COUNT sizes the gaze array: entry 0 is the left eye and entry 1 is the right eye.
  XR_EYE_POSITION_COUNT_FB = 2,
  XR_EYE_POSITION_MAX_ENUM_FB = 0x7FFFFFFF
} XrEyePositionFB;
// An element type rather than a chained struct, so it has no type or next field.
typedef struct XrEyeGazeFB {
  XrBool32 isValid;
  XrPosef gazePose;
  float gazeConfidence;
} XrEyeGazeFB;
typedef struct XrEyeTrackerCreateInfoFB {
  XrStructureType type;
  const void* XR_MAY_ALIAS next;
} XrEyeTrackerCreateInfoFB;
typedef struct XrEyeGazesInfoFB {
  XrStructureType type;
  const void* XR_MAY_ALIAS next;
  XrSpace baseSpace;
  XrTime time;
} XrEyeGazesInfoFB;
typedef struct XrSystemEyeTrackingPropertiesFB {
  XrStructureType type;
  void* XR_MAY_ALIAS next;
  XrBool32 supportsEyeTracking;
} XrSystemEyeTrackingPropertiesFB;
// An output struct whose gaze array is filled in place by the runtime; no caller-owned buffers are
// involved.
typedef struct XrEyeGazesFB {
  XrStructureType type;
  void* XR_MAY_ALIAS next;
  // Always two entries; readers index them with XR_EYE_POSITION_LEFT_FB and
  // XR_EYE_POSITION_RIGHT_FB.
  XrEyeGazeFB gaze[XR_EYE_POSITION_COUNT_FB];
  XrTime time;
} XrEyeGazesFB;
// Creates one tracker per session; the matching destroy type takes only the handle.
typedef XrResult(XRAPI_PTR* PFN_xrCreateEyeTrackerFB)(XrSession session, const XrEyeTrackerCreateInfoFB* createInfo,
                                                       XrEyeTrackerFB* eyeTracker);
typedef XrResult(XRAPI_PTR* PFN_xrDestroyEyeTrackerFB)(XrEyeTrackerFB eyeTracker);
typedef XrResult(XRAPI_PTR* PFN_xrGetEyeGazesFB)(XrEyeTrackerFB eyeTracker, const XrEyeGazesInfoFB* gazeInfo,
                                                  XrEyeGazesFB* eyeGazes);
#endif

#ifndef XR_FB_face_tracking
#define XR_FB_face_tracking 1
#define XR_FB_FACE_TRACKING_EXTENSION_NAME "XR_FB_face_tracking"
XR_DEFINE_HANDLE(XrFaceTrackerFB)
inline constexpr XrStructureType XR_TYPE_FACE_EXPRESSION_INFO_FB =
    nuvesta::distributed::vive_publisher::openxr_compat::StructureType(1000201002);
inline constexpr XrStructureType XR_TYPE_SYSTEM_FACE_TRACKING_PROPERTIES_FB =
    nuvesta::distributed::vive_publisher::openxr_compat::StructureType(1000201004);
inline constexpr XrStructureType XR_TYPE_FACE_TRACKER_CREATE_INFO_FB =
    nuvesta::distributed::vive_publisher::openxr_compat::StructureType(1000201005);
inline constexpr XrStructureType XR_TYPE_FACE_EXPRESSION_WEIGHTS_FB =
    nuvesta::distributed::vive_publisher::openxr_compat::StructureType(1000201006);
// The default set is the only named value, and the tracker create info sets it.
typedef enum XrFaceExpressionSetFB {
  XR_FACE_EXPRESSION_SET_DEFAULT_FB = 0,
  XR_FACE_EXPRESSION_SET_MAX_ENUM_FB = 0x7FFFFFFF
} XrFaceExpressionSetFB;
// Length of the weight array a v1 reader must supply: 63 floats.
inline constexpr std::uint32_t XR_FACE_EXPRESSION_COUNT_FB = 63;
// Two confidence slots, which the reading code later names lower and upper.
inline constexpr std::uint32_t XR_FACE_CONFIDENCE_COUNT_FB = 2;
typedef struct XrSystemFaceTrackingPropertiesFB {
  XrStructureType type;
  void* XR_MAY_ALIAS next;
  XrBool32 supportsFaceTracking;
} XrSystemFaceTrackingPropertiesFB;
typedef struct XrFaceTrackerCreateInfoFB {
  XrStructureType type;
  const void* XR_MAY_ALIAS next;
  XrFaceExpressionSetFB faceExpressionSet;
} XrFaceTrackerCreateInfoFB;
typedef struct XrFaceExpressionInfoFB {
  XrStructureType type;
  const void* XR_MAY_ALIAS next;
  XrTime time;
} XrFaceExpressionInfoFB;
typedef struct XrFaceExpressionStatusFB {
  XrBool32 isValid;
  XrBool32 isEyeFollowingBlendshapesValid;
} XrFaceExpressionStatusFB;
// The caller owns the weights and confidences arrays and sets both counts; the runtime writes into
// those arrays and fills status and time.
typedef struct XrFaceExpressionWeightsFB {
  XrStructureType type;
  void* XR_MAY_ALIAS next;
  std::uint32_t weightCount;
  float* weights;
  std::uint32_t confidenceCount;
  float* confidences;
  XrFaceExpressionStatusFB status;
  XrTime time;
} XrFaceExpressionWeightsFB;
typedef XrResult(XRAPI_PTR* PFN_xrCreateFaceTrackerFB)(XrSession session, const XrFaceTrackerCreateInfoFB* createInfo,
                                                        XrFaceTrackerFB* faceTracker);
typedef XrResult(XRAPI_PTR* PFN_xrDestroyFaceTrackerFB)(XrFaceTrackerFB faceTracker);
typedef XrResult(XRAPI_PTR* PFN_xrGetFaceExpressionWeightsFB)(XrFaceTrackerFB faceTracker,
                                                               const XrFaceExpressionInfoFB* expressionInfo,
                                                               XrFaceExpressionWeightsFB* expressionWeights);
#endif

#ifndef XR_FB_face_tracking2
#define XR_FB_face_tracking2 1
#define XR_FB_FACE_TRACKING2_EXTENSION_NAME "XR_FB_face_tracking2"
XR_DEFINE_HANDLE(XrFaceTracker2FB)
inline constexpr XrStructureType XR_TYPE_SYSTEM_FACE_TRACKING_PROPERTIES2_FB =
    nuvesta::distributed::vive_publisher::openxr_compat::StructureType(1000287013);
inline constexpr XrStructureType XR_TYPE_FACE_TRACKER_CREATE_INFO2_FB =
    nuvesta::distributed::vive_publisher::openxr_compat::StructureType(1000287014);
inline constexpr XrStructureType XR_TYPE_FACE_EXPRESSION_INFO2_FB =
    nuvesta::distributed::vive_publisher::openxr_compat::StructureType(1000287015);
inline constexpr XrStructureType XR_TYPE_FACE_EXPRESSION_WEIGHTS2_FB =
    nuvesta::distributed::vive_publisher::openxr_compat::StructureType(1000287016);
// As with version 1, only a default expression set is named.
typedef enum XrFaceExpressionSet2FB {
  XR_FACE_EXPRESSION_SET2_DEFAULT_FB = 0,
  XR_FACE_EXPRESSION_SET2_MAX_ENUM_FB = 0x7FFFFFFF
} XrFaceExpressionSet2FB;
// Visual is 0 and audio is 1; each tracker created here asks for exactly one source.
typedef enum XrFaceTrackingDataSource2FB {
  XR_FACE_TRACKING_DATA_SOURCE2_VISUAL_FB = 0,
  XR_FACE_TRACKING_DATA_SOURCE2_AUDIO_FB = 1,
  XR_FACE_TRACKING_DATA_SOURCE_2FB_MAX_ENUM_FB = 0x7FFFFFFF
} XrFaceTrackingDataSource2FB;
// Version 2 has 70 weights, so its arrays are larger than the 63 of version 1.
inline constexpr std::uint32_t XR_FACE_EXPRESSION2_COUNT_FB = 70;
inline constexpr std::uint32_t XR_FACE_CONFIDENCE2_COUNT_FB = 2;
typedef struct XrSystemFaceTrackingProperties2FB {
  XrStructureType type;
  void* XR_MAY_ALIAS next;
  XrBool32 supportsVisualFaceTracking;
  XrBool32 supportsAudioFaceTracking;
} XrSystemFaceTrackingProperties2FB;
typedef struct XrFaceTrackerCreateInfo2FB {
  XrStructureType type;
  const void* XR_MAY_ALIAS next;
  XrFaceExpressionSet2FB faceExpressionSet;
  // requestedDataSources points to requestedDataSourceCount entries that the caller owns for the
  // duration of the create call.
  std::uint32_t requestedDataSourceCount;
  XrFaceTrackingDataSource2FB* requestedDataSources;
} XrFaceTrackerCreateInfo2FB;
typedef struct XrFaceExpressionInfo2FB {
  XrStructureType type;
  const void* XR_MAY_ALIAS next;
  XrTime time;
} XrFaceExpressionInfo2FB;
// Unlike version 1, the validity flags sit directly in the struct, and dataSource reports which
// source produced the weights.
typedef struct XrFaceExpressionWeights2FB {
  XrStructureType type;
  void* XR_MAY_ALIAS next;
  std::uint32_t weightCount;
  float* weights;
  std::uint32_t confidenceCount;
  float* confidences;
  XrBool32 isValid;
  XrBool32 isEyeFollowingBlendshapesValid;
  XrFaceTrackingDataSource2FB dataSource;
  XrTime time;
} XrFaceExpressionWeights2FB;
typedef XrResult(XRAPI_PTR* PFN_xrCreateFaceTracker2FB)(XrSession session,
                                                         const XrFaceTrackerCreateInfo2FB* createInfo,
                                                         XrFaceTracker2FB* faceTracker);
typedef XrResult(XRAPI_PTR* PFN_xrDestroyFaceTracker2FB)(XrFaceTracker2FB faceTracker);
typedef XrResult(XRAPI_PTR* PFN_xrGetFaceExpressionWeights2FB)(XrFaceTracker2FB faceTracker,
                                                                const XrFaceExpressionInfo2FB* expressionInfo,
                                                                XrFaceExpressionWeights2FB* expressionWeights);
#endif

#ifndef XR_HTC_facial_tracking
#define XR_HTC_facial_tracking 1
#define XR_HTC_FACIAL_TRACKING_EXTENSION_NAME "XR_HTC_facial_tracking"
XR_DEFINE_HANDLE(XrFacialTrackerHTC)
inline constexpr XrStructureType XR_TYPE_SYSTEM_FACIAL_TRACKING_PROPERTIES_HTC =
    nuvesta::distributed::vive_publisher::openxr_compat::StructureType(1000104000);
inline constexpr XrStructureType XR_TYPE_FACIAL_TRACKER_CREATE_INFO_HTC =
    nuvesta::distributed::vive_publisher::openxr_compat::StructureType(1000104001);
inline constexpr XrStructureType XR_TYPE_FACIAL_EXPRESSIONS_HTC =
    nuvesta::distributed::vive_publisher::openxr_compat::StructureType(1000104002);
// A preprocessor count of 37 lip weights, which the reader uses to size its array.
#define XR_FACIAL_EXPRESSION_LIP_COUNT_HTC 37
// There is no zero value; eye is 1 and lip is 2, so a tracker needs one of them set explicitly.
typedef enum XrFacialTrackingTypeHTC {
  XR_FACIAL_TRACKING_TYPE_EYE_DEFAULT_HTC = 1,
  XR_FACIAL_TRACKING_TYPE_LIP_DEFAULT_HTC = 2,
  XR_FACIAL_TRACKING_TYPE_MAX_ENUM_HTC = 0x7FFFFFFF
} XrFacialTrackingTypeHTC;
typedef struct XrSystemFacialTrackingPropertiesHTC {
  XrStructureType type;
  void* XR_MAY_ALIAS next;
  XrBool32 supportEyeFacialTracking;
  XrBool32 supportLipFacialTracking;
} XrSystemFacialTrackingPropertiesHTC;
// An output struct whose weights array is supplied by the caller; isActive and sampleTime are
// written by the runtime.
typedef struct XrFacialExpressionsHTC {
  XrStructureType type;
  const void* XR_MAY_ALIAS next;
  XrBool32 isActive;
  XrTime sampleTime;
  std::uint32_t expressionCount;
  float* expressionWeightings;
} XrFacialExpressionsHTC;
typedef struct XrFacialTrackerCreateInfoHTC {
  XrStructureType type;
  const void* XR_MAY_ALIAS next;
  XrFacialTrackingTypeHTC facialTrackingType;
} XrFacialTrackerCreateInfoHTC;
typedef XrResult(XRAPI_PTR* PFN_xrCreateFacialTrackerHTC)(XrSession session,
                                                           const XrFacialTrackerCreateInfoHTC* createInfo,
                                                           XrFacialTrackerHTC* facialTracker);
typedef XrResult(XRAPI_PTR* PFN_xrDestroyFacialTrackerHTC)(XrFacialTrackerHTC facialTracker);
// Unlike the FB readers, this read takes no info struct and no time, only the tracker and the
// output.
typedef XrResult(XRAPI_PTR* PFN_xrGetFacialExpressionsHTC)(XrFacialTrackerHTC facialTracker,
                                                            XrFacialExpressionsHTC* facialExpressions);
#endif
