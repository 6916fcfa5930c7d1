#pragma once

// What the test runtime needs beyond the 1.0.20 SDK headers: the loader/runtime negotiation that the Khronos
// loader documents and the structures of the extensions it offers, as the OpenXR registry lays them out.

#include <cstddef>
#include <cstdint>

#include <openxr/openxr.h>

namespace nuvesta::distributed::openxr_test_runtime {

// Loader negotiation (the Khronos loader's "Loader/Runtime Interface Negotiation").
enum NegotiationStructType : std::int32_t {
  kLoaderInfoStruct = 1,
  kRuntimeRequestStruct = 3,
};
inline constexpr std::uint32_t kLoaderInfoStructVersion = 1;
inline constexpr std::uint32_t kRuntimeRequestStructVersion = 1;
inline constexpr std::uint32_t kRuntimeInterfaceVersion = 1;

struct NegotiateLoaderInfo {
  NegotiationStructType structType;
  std::uint32_t structVersion;
  std::size_t structSize;
  std::uint32_t minInterfaceVersion;
  std::uint32_t maxInterfaceVersion;
  XrVersion minApiVersion;
  XrVersion maxApiVersion;
};

struct NegotiateRuntimeRequest {
  NegotiationStructType structType;
  std::uint32_t structVersion;
  std::size_t structSize;
  std::uint32_t runtimeInterfaceVersion;
  XrVersion runtimeApiVersion;
  PFN_xrGetInstanceProcAddr getInstanceProcAddr;
};

constexpr XrStructureType Type(std::int32_t value) { return static_cast<XrStructureType>(value); }

// XR_KHR_D3D11_enable, without the Windows types.
inline constexpr XrStructureType kGraphicsBindingD3D11 = Type(1000027000);
inline constexpr XrStructureType kGraphicsRequirementsD3D11 = Type(1000027002);
struct GraphicsBindingD3D11 {
  XrStructureType type;
  const void* next;
  void* device;
};
struct GraphicsRequirementsD3D11 {
  XrStructureType type;
  void* next;
  std::uint32_t adapterLuidLowPart;
  std::int32_t adapterLuidHighPart;
  std::int32_t minFeatureLevel;
};

// XR_EXT_local_floor.
inline constexpr XrReferenceSpaceType kReferenceSpaceLocalFloor = static_cast<XrReferenceSpaceType>(1000426000);

// XR_EXT_user_presence.
inline constexpr XrStructureType kEventUserPresenceChanged = Type(1000470000);
inline constexpr XrStructureType kSystemUserPresenceProperties = Type(1000470001);
struct EventUserPresenceChanged {
  XrStructureType type;
  const void* next;
  XrSession session;
  XrBool32 isUserPresent;
};
struct SystemUserPresenceProperties {
  XrStructureType type;
  void* next;
  XrBool32 supportsUserPresence;
};

// XR_FB_eye_tracking_social.
inline constexpr XrStructureType kEyeTrackerCreateInfo = Type(1000202001);
inline constexpr XrStructureType kEyeGazesInfo = Type(1000202002);
inline constexpr XrStructureType kEyeGazes = Type(1000202003);
inline constexpr XrStructureType kSystemEyeTrackingProperties = Type(1000202004);
struct EyeTrackerCreateInfo {
  XrStructureType type;
  const void* next;
};
struct EyeGazesInfo {
  XrStructureType type;
  const void* next;
  XrSpace baseSpace;
  XrTime time;
};
struct EyeGaze {
  XrBool32 isValid;
  XrPosef gazePose;
  float gazeConfidence;
};
struct EyeGazes {
  XrStructureType type;
  void* next;
  EyeGaze gaze[2];
  XrTime time;
};
struct SystemEyeTrackingProperties {
  XrStructureType type;
  void* next;
  XrBool32 supportsEyeTracking;
};

// XR_FB_face_tracking.
inline constexpr XrStructureType kFaceExpressionInfo = Type(1000201002);
inline constexpr XrStructureType kSystemFaceTrackingProperties = Type(1000201004);
inline constexpr XrStructureType kFaceTrackerCreateInfo = Type(1000201005);
inline constexpr XrStructureType kFaceExpressionWeights = Type(1000201006);
inline constexpr std::uint32_t kFaceExpressionCount = 63;
inline constexpr std::uint32_t kFaceConfidenceCount = 2;
struct SystemFaceTrackingProperties {
  XrStructureType type;
  void* next;
  XrBool32 supportsFaceTracking;
};
struct FaceTrackerCreateInfo {
  XrStructureType type;
  const void* next;
  std::int32_t faceExpressionSet;
};
struct FaceExpressionInfo {
  XrStructureType type;
  const void* next;
  XrTime time;
};
struct FaceExpressionWeights {
  XrStructureType type;
  void* next;
  std::uint32_t weightCount;
  float* weights;
  std::uint32_t confidenceCount;
  float* confidences;
  XrBool32 isValid;
  XrBool32 isEyeFollowingBlendshapesValid;
  XrTime time;
};

// XR_FB_face_tracking2.
inline constexpr XrStructureType kSystemFaceTrackingProperties2 = Type(1000287013);
inline constexpr XrStructureType kFaceTrackerCreateInfo2 = Type(1000287014);
inline constexpr XrStructureType kFaceExpressionInfo2 = Type(1000287015);
inline constexpr XrStructureType kFaceExpressionWeights2 = Type(1000287016);
inline constexpr std::uint32_t kFaceExpression2Count = 70;
inline constexpr std::int32_t kDataSourceVisual = 0;
inline constexpr std::int32_t kDataSourceAudio = 1;
struct SystemFaceTrackingProperties2 {
  XrStructureType type;
  void* next;
  XrBool32 supportsVisualFaceTracking;
  XrBool32 supportsAudioFaceTracking;
};
struct FaceTrackerCreateInfo2 {
  XrStructureType type;
  const void* next;
  std::int32_t faceExpressionSet;
  std::uint32_t requestedDataSourceCount;
  std::int32_t* requestedDataSources;
};
struct FaceExpressionInfo2 {
  XrStructureType type;
  const void* next;
  XrTime time;
};
struct FaceExpressionWeights2 {
  XrStructureType type;
  void* next;
  std::uint32_t weightCount;
  float* weights;
  std::uint32_t confidenceCount;
  float* confidences;
  XrBool32 isValid;
  XrBool32 isEyeFollowingBlendshapesValid;
  std::int32_t dataSource;
  XrTime time;
};

// XR_HTC_facial_tracking.
inline constexpr XrStructureType kSystemFacialTrackingProperties = Type(1000104000);
inline constexpr XrStructureType kFacialTrackerCreateInfo = Type(1000104001);
inline constexpr XrStructureType kFacialExpressions = Type(1000104002);
inline constexpr std::int32_t kFacialTrackingEye = 1;
inline constexpr std::int32_t kFacialTrackingLip = 2;
inline constexpr std::uint32_t kEyeExpressionCount = 14;
inline constexpr std::uint32_t kLipExpressionCount = 37;
struct SystemFacialTrackingProperties {
  XrStructureType type;
  void* next;
  XrBool32 supportEyeFacialTracking;
  XrBool32 supportLipFacialTracking;
};
struct FacialTrackerCreateInfo {
  XrStructureType type;
  const void* next;
  std::int32_t facialTrackingType;
};
struct FacialExpressions {
  XrStructureType type;
  const void* next;
  XrBool32 isActive;
  XrTime sampleTime;
  std::uint32_t expressionCount;
  float* expressionWeightings;
};

}  // namespace nuvesta::distributed::openxr_test_runtime
