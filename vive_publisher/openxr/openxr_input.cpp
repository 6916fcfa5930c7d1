// The input side of the OpenXR backend: actions and bindings, trackers, reading one frame, haptics.

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "vive_publisher/openxr/openxr_tracking_source.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

using contracts::ButtonInputFrame;
using contracts::Quaternion;
using contracts::ScalarInputFrame;
using contracts::ScalarSetEntry;
using contracts::ScalarSetFrame;
using contracts::TrackedPoseFrame;
using contracts::Vector3;

// Backend tag stamped on every frame built in this file.
constexpr const char* kBackend = "openxr";
// ApplyHapticCommand compares the sink path against this exact string; every other path, including
// unknown ones, selects the right hand.
constexpr const char* kLeftHapticPath = "/user/hand/left/output/haptic";

// name becomes the OpenXR action name, localizedName the text shown to users, and type decides
// which xrGetActionState call reads the action.
struct ActionDefinition {
  const char* name;
  const char* localizedName;
  XrActionType type;
};

// In the order of the source's action handles.
constexpr ActionDefinition kActionDefinitions[] = {
    {"grip_pose", "Grip Pose", XR_ACTION_TYPE_POSE_INPUT},
    {"aim_pose", "Aim Pose", XR_ACTION_TYPE_POSE_INPUT},
    {"controller_haptic", "Controller Haptic", XR_ACTION_TYPE_VIBRATION_OUTPUT},
    {"squeeze_click", "Squeeze Click", XR_ACTION_TYPE_BOOLEAN_INPUT},
    {"menu_click", "Menu Click", XR_ACTION_TYPE_BOOLEAN_INPUT},
    {"trigger_click", "Trigger Click", XR_ACTION_TYPE_BOOLEAN_INPUT},
    {"trigger_value", "Trigger Value", XR_ACTION_TYPE_FLOAT_INPUT},
    {"trackpad", "Trackpad", XR_ACTION_TYPE_VECTOR2F_INPUT},
    {"trackpad_click", "Trackpad Click", XR_ACTION_TYPE_BOOLEAN_INPUT},
    {"trackpad_touch", "Trackpad Touch", XR_ACTION_TYPE_BOOLEAN_INPUT},
};

// Index 0 is left and 1 is right everywhere: in handPaths_, gripSpaces_, aimSpaces_ and
// kControllerRoles.
const char* const kHandPaths[] = {"/user/hand/left", "/user/hand/right"};
const char* const kControllerRoles[] = {"controller-left", "controller-right"};

// A failed conversion throws through ThrowIfXrFailed, so a bad path string stops setup instead of
// binding a null path.
XrPath StringToPath(XrInstance instance, const std::string& text) {
  XrPath path = XR_NULL_PATH;
  ThrowIfXrFailed(instance, xrStringToPath(instance, text.c_str(), &path), "xrStringToPath");
  return path;
}

// snprintf truncates names that are too long and always NUL-terminates. Every action gets both
// hand paths as subaction paths, so each one can later be read for one hand at a time.
XrAction CreateXrAction(XrInstance instance, XrActionSet actionSet, const ActionDefinition& definition,
                        const std::array<XrPath, 2>& subactionPaths) {
  auto info = MakeXrStruct<XrActionCreateInfo>(XR_TYPE_ACTION_CREATE_INFO);
  std::snprintf(info.actionName, XR_MAX_ACTION_NAME_SIZE, "%s", definition.name);
  std::snprintf(info.localizedActionName, XR_MAX_LOCALIZED_ACTION_NAME_SIZE, "%s", definition.localizedName);
  info.actionType = definition.type;
  info.countSubactionPaths = static_cast<std::uint32_t>(subactionPaths.size());
  info.subactionPaths = subactionPaths.data();
  XrAction action = XR_NULL_HANDLE;
  ThrowIfXrFailed(instance, xrCreateAction(actionSet, &info, &action), "xrCreateAction");
  return action;
}

XrSpace CreateXrActionSpace(XrInstance instance, XrSession session, XrAction action, XrPath subactionPath) {
  auto info = MakeXrStruct<XrActionSpaceCreateInfo>(XR_TYPE_ACTION_SPACE_CREATE_INFO);
  info.action = action;
  info.subactionPath = subactionPath;
  // Sets w to 1 so the offset inside the action space is the identity rotation; a zero quaternion
  // is not a valid rotation.
  info.poseInActionSpace.orientation.w = 1.0F;
  XrSpace space = XR_NULL_HANDLE;
  ThrowIfXrFailed(instance, xrCreateActionSpace(session, &info, &space), "xrCreateActionSpace");
  return space;
}

// A NaN or infinity in any component rejects the whole vector.
bool Finite(const XrVector3f& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

bool Finite(const XrQuaternionf& q) {
  return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}

Vector3 ToVector(const XrVector3f& v) { return {v.x, v.y, v.z}; }

Quaternion ToQuaternion(const XrQuaternionf& q) { return {q.x, q.y, q.z, q.w}; }

// A weight or confidence that is not a number reads 0, as scalar inputs do.
double FiniteOrZero(float value) { return std::isfinite(value) ? double(value) : 0.0; }

// Keys are the prefix followed by the index: with prefix "face-" and 63 weights, the keys are
// face-0 through face-62.
std::vector<ScalarSetEntry> NamedWeights(const std::string& prefix, const std::vector<float>& weights) {
  std::vector<ScalarSetEntry> entries;
  entries.reserve(weights.size());
  for (std::size_t i = 0; i < weights.size(); ++i) {
    entries.push_back({prefix + std::to_string(i), FiniteOrZero(weights[i])});
  }
  return entries;
}

// Needs at least two entries; both FB read paths allocate exactly two.
std::vector<ScalarSetEntry> LowerAndUpperConfidences(const std::vector<float>& confidences) {
  return {{"lower", FiniteOrZero(confidences[0])}, {"upper", FiniteOrZero(confidences[1])}};
}

// Owns the buffers that result pointed into during the read; callers take the values from weights
// and confidences and read only flags from result.
template <typename Result>
struct ExpressionRead {
  std::vector<float> weights;
  std::vector<float> confidences;
  Result result;
};

// One read of an FB face tracker (either version) into arrays of the sizes its extension defines; nothing when
// there is no tracker or the read fails.
template <typename Info, typename Result, typename Read, typename Tracker>
std::optional<ExpressionRead<Result>> ReadExpressionWeights(Read read, Tracker tracker, XrStructureType infoType,
                                                            XrStructureType resultType, std::uint32_t weightCount,
                                                            XrTime displayTime) {
  // A missing function or tracker is not an error; that stream is simply left out of the frame.
  if (read == nullptr || tracker == XR_NULL_HANDLE) {
    return std::nullopt;
  }
  // The weights are sized to the extension's count and the confidences to two; the counts and
  // pointers in result are set to match before the runtime call.
  ExpressionRead<Result> expressions{std::vector<float>(weightCount), std::vector<float>(2),
                                     MakeXrStruct<Result>(resultType)};
  auto info = MakeXrStruct<Info>(infoType);
  info.time = displayTime;
  Result& result = expressions.result;
  result.weightCount = weightCount;
  result.weights = expressions.weights.data();
  result.confidenceCount = static_cast<std::uint32_t>(expressions.confidences.size());
  result.confidences = expressions.confidences.data();
  if (XR_FAILED(read(tracker, &info, &result))) {
    return std::nullopt;
  }
  return expressions;
}

}  // namespace

// isTracked needs located and at least one tracked bit. Position, orientation and both velocities
// each become valid on their own when their valid bit is set and the value is finite. Example:
// POSITION_VALID without POSITION_TRACKED and a finite position gives positionValid true, and
// isTracked is decided by the orientation bit alone.
PoseSample PoseFromXrLocation(const XrSpaceLocation& location, const XrSpaceVelocity& velocity, bool located) {
  PoseSample sample;
  const XrSpaceLocationFlags flags = location.locationFlags;
  sample.isTracked =
      located && (flags & (XR_SPACE_LOCATION_POSITION_TRACKED_BIT | XR_SPACE_LOCATION_ORIENTATION_TRACKED_BIT)) != 0;
  if ((flags & XR_SPACE_LOCATION_POSITION_VALID_BIT) != 0 && Finite(location.pose.position)) {
    sample.positionValid = true;
    sample.position = ToVector(location.pose.position);
  }
  if ((flags & XR_SPACE_LOCATION_ORIENTATION_VALID_BIT) != 0 && Finite(location.pose.orientation)) {
    sample.orientationValid = true;
    sample.orientation = ToQuaternion(location.pose.orientation);
  }
  if ((velocity.velocityFlags & XR_SPACE_VELOCITY_LINEAR_VALID_BIT) != 0 && Finite(velocity.linearVelocity)) {
    sample.linearVelocityValid = true;
    sample.linearVelocity = ToVector(velocity.linearVelocity);
  }
  if ((velocity.velocityFlags & XR_SPACE_VELOCITY_ANGULAR_VALID_BIT) != 0 && Finite(velocity.angularVelocity)) {
    sample.angularVelocityValid = true;
    sample.angularVelocity = ToVector(velocity.angularVelocity);
  }
  return sample;
}

// Also used for controller grip and aim poses, with the role and kind supplied by the caller.
// Every field of the sample is copied into the frame.
TrackedPoseFrame MakeOpenXrHeadFrame(std::int64_t frameId, const std::string& deviceRole, const std::string& poseKind,
                                     const XrSpaceLocation& location, const XrSpaceVelocity& velocity, bool located) {
  const PoseSample sample = PoseFromXrLocation(location, velocity, located);
  TrackedPoseFrame frame(frameId, kBackend, deviceRole, poseKind);
  frame.isTracked = sample.isTracked;
  frame.positionValid = sample.positionValid;
  frame.orientationValid = sample.orientationValid;
  frame.linearVelocityValid = sample.linearVelocityValid;
  frame.angularVelocityValid = sample.angularVelocityValid;
  frame.position = sample.position;
  frame.orientation = sample.orientation;
  frame.linearVelocity = sample.linearVelocity;
  frame.angularVelocity = sample.angularVelocity;
  return frame;
}

// An invalid gaze yields a frame with every flag false. A valid gaze is marked tracked even when
// its pose components are not finite, in which case those components stay unset.
TrackedPoseFrame MakeGazePoseFrame(std::int64_t frameId, const std::string& deviceRole, const XrEyeGazeFB& gaze) {
  TrackedPoseFrame frame(frameId, kBackend, deviceRole, "gaze");
  if (gaze.isValid != XR_TRUE) {
    return frame;
  }
  frame.isTracked = true;
  if (Finite(gaze.gazePose.position)) {
    frame.positionValid = true;
    frame.position = ToVector(gaze.gazePose.position);
  }
  if (Finite(gaze.gazePose.orientation)) {
    frame.orientationValid = true;
    frame.orientation = ToQuaternion(gaze.gazePose.orientation);
  }
  return frame;
}

// Averages two rotations. Because q and -q are the same rotation, the right one is negated when
// the dot product is negative. Example: l=(0,0,0,1) and r=(0,0,0,-1) become r=(0,0,0,1), the sum
// is (0,0,0,2) with length 2, and the result is (0,0,0,1); without the flip the sum would be zero.
// With only one orientation present, that one is returned unchanged.
std::optional<Quaternion> CombineGazeOrientation(const TrackedPoseFrame& left, const TrackedPoseFrame& right) {
  if (!left.orientation) {
    return right.orientation;
  }
  if (!right.orientation) {
    return left.orientation;
  }
  const Quaternion& l = *left.orientation;
  Quaternion r = *right.orientation;
  if (l.x * r.x + l.y * r.y + l.z * r.z + l.w * r.w < 0.0) {
    r = {-r.x, -r.y, -r.z, -r.w};
  }
  const Quaternion sum{l.x + r.x, l.y + r.y, l.z + r.z, l.w + r.w};
  const double length = std::sqrt(sum.x * sum.x + sum.y * sum.y + sum.z * sum.z + sum.w * sum.w);
  // The negated comparison also catches a NaN length, which would fail the test length > 0.
  if (!(length > 0.0) || !std::isfinite(length)) {
    return std::nullopt;
  }
  return Quaternion{sum.x / length, sum.y / length, sum.z / length, sum.w / length};
}

// With neither position present the frame stays untracked, even if an orientation exists. With
// both present the position is their midpoint: x of 0.03 and -0.03 gives 0.0. With one present,
// that one is used as it is.
TrackedPoseFrame CombineGazeFrames(std::int64_t frameId, const TrackedPoseFrame& left, const TrackedPoseFrame& right) {
  TrackedPoseFrame combined(frameId, kBackend, "eyes-combined", "gaze");
  if (!left.position && !right.position) {
    return combined;
  }
  combined.isTracked = left.isTracked || right.isTracked;
  combined.positionValid = left.positionValid || right.positionValid;
  if (left.position && right.position) {
    combined.position = Vector3{(left.position->x + right.position->x) / 2.0,
                                (left.position->y + right.position->y) / 2.0,
                                (left.position->z + right.position->z) / 2.0};
  } else {
    combined.position = left.position ? left.position : right.position;
  }
  combined.orientation = CombineGazeOrientation(left, right);
  // Valid only with a rotation to show for it.
  combined.orientationValid = (left.orientationValid || right.orientationValid) && combined.orientation.has_value();
  return combined;
}

// Throws, with the function's name as context, when the runtime cannot supply the entry point; the
// generic pointer is then cast to the typed one.
template <typename Function>
Function OpenXrTrackingSource::LoadFunction(const char* name) {
  PFN_xrVoidFunction function = nullptr;
  ThrowIfXrFailed(instance_, xrGetInstanceProcAddr(instance_, name, &function), name);
  return reinterpret_cast<Function>(function);
}

// Loads only what is both offered and wanted: FB v2 serves face or lips, FB v1 only face, and HTC
// only lips. Any missing entry point throws.
void OpenXrTrackingSource::LoadExtensionFunctions() {
  if (capabilities_.eyes) {
    eyeFunctions_ = {LoadFunction<PFN_xrCreateEyeTrackerFB>("xrCreateEyeTrackerFB"),
                     LoadFunction<PFN_xrDestroyEyeTrackerFB>("xrDestroyEyeTrackerFB"),
                     LoadFunction<PFN_xrGetEyeGazesFB>("xrGetEyeGazesFB")};
  }
  if (faceTrackingOffered_ && capabilities_.face) {
    faceFunctions_ = {LoadFunction<PFN_xrCreateFaceTrackerFB>("xrCreateFaceTrackerFB"),
                      LoadFunction<PFN_xrDestroyFaceTrackerFB>("xrDestroyFaceTrackerFB"),
                      LoadFunction<PFN_xrGetFaceExpressionWeightsFB>("xrGetFaceExpressionWeightsFB")};
  }
  if (faceTracking2Offered_ && (capabilities_.face || capabilities_.lips)) {
    face2Functions_ = {LoadFunction<PFN_xrCreateFaceTracker2FB>("xrCreateFaceTracker2FB"),
                       LoadFunction<PFN_xrDestroyFaceTracker2FB>("xrDestroyFaceTracker2FB"),
                       LoadFunction<PFN_xrGetFaceExpressionWeights2FB>("xrGetFaceExpressionWeights2FB")};
  }
  if (facialTrackingOffered_ && capabilities_.lips) {
    facialFunctions_ = {LoadFunction<PFN_xrCreateFacialTrackerHTC>("xrCreateFacialTrackerHTC"),
                        LoadFunction<PFN_xrDestroyFacialTrackerHTC>("xrDestroyFacialTrackerHTC"),
                        LoadFunction<PFN_xrGetFacialExpressionsHTC>("xrGetFacialExpressionsHTC")};
  }
}

// Order matters: the actions must exist before bindings name them, and bindings must be suggested
// before xrAttachSessionActionSets, after which the action set can no longer be changed.
void OpenXrTrackingSource::CreateActions() {
  auto setInfo = MakeXrStruct<XrActionSetCreateInfo>(XR_TYPE_ACTION_SET_CREATE_INFO);
  std::snprintf(setInfo.actionSetName, XR_MAX_ACTION_SET_NAME_SIZE, "%s", "tracking");
  std::snprintf(setInfo.localizedActionSetName, XR_MAX_LOCALIZED_ACTION_SET_NAME_SIZE, "%s", "Tracking");
  setInfo.priority = 0;
  ThrowIfXrFailed(instance_, xrCreateActionSet(instance_, &setInfo, &actionSet_), "xrCreateActionSet");
  handPaths_ = {StringToPath(instance_, kHandPaths[0]), StringToPath(instance_, kHandPaths[1])};
  // The index walks actions_ and kActionDefinitions together, so ActionIndex values must follow
  // the table's order.
  for (std::size_t i = 0; i < kActionCount; ++i) {
    actions_[i] = CreateXrAction(instance_, actionSet_, kActionDefinitions[i], handPaths_);
  }

  SuggestBindings("/interaction_profiles/htc/vive_controller",
                  {{kGripPose, "input/grip/pose"},
                   {kAimPose, "input/aim/pose"},
                   {kControllerHaptic, "output/haptic"},
                   {kSqueezeClick, "input/squeeze/click"},
                   {kMenuClick, "input/menu/click"},
                   {kTriggerClick, "input/trigger/click"},
                   {kTriggerValue, "input/trigger/value"},
                   {kTrackpad, "input/trackpad"},
                   {kTrackpadClick, "input/trackpad/click"},
                   {kTrackpadTouch, "input/trackpad/touch"}},
                  "xrSuggestInteractionProfileBindings(vive)");
  // The simple profile has no squeeze, trigger value or trackpad, and its select click feeds the
  // trigger-click action; the missing actions stay inactive under this profile.
  SuggestBindings("/interaction_profiles/khr/simple_controller",
                  {{kGripPose, "input/grip/pose"},
                   {kAimPose, "input/aim/pose"},
                   {kControllerHaptic, "output/haptic"},
                   {kMenuClick, "input/menu/click"},
                   {kTriggerClick, "input/select/click"}},
                  "xrSuggestInteractionProfileBindings(simple_controller)");

  auto attachInfo = MakeXrStruct<XrSessionActionSetsAttachInfo>(XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO);
  attachInfo.countActionSets = 1;
  attachInfo.actionSets = &actionSet_;
  ThrowIfXrFailed(instance_, xrAttachSessionActionSets(session_, &attachInfo), "xrAttachSessionActionSets");

  gripSpaces_[0] = CreateXrActionSpace(instance_, session_, actions_[kGripPose], handPaths_[0]);
  gripSpaces_[1] = CreateXrActionSpace(instance_, session_, actions_[kGripPose], handPaths_[1]);
  aimSpaces_[0] = CreateXrActionSpace(instance_, session_, actions_[kAimPose], handPaths_[0]);
  aimSpaces_[1] = CreateXrActionSpace(instance_, session_, actions_[kAimPose], handPaths_[1]);
}

// Each component is bound under both hand paths, so the 10 vive bindings become 20 entries and the
// 5 simple-controller bindings become 10.
void OpenXrTrackingSource::SuggestBindings(const char* profile,
                                           const std::vector<std::pair<ActionIndex, const char*>>& bindings,
                                           const char* callText) {
  const XrPath profilePath = StringToPath(instance_, profile);
  std::vector<XrActionSuggestedBinding> suggested;
  for (std::size_t hand = 0; hand < 2; ++hand) {
    for (const auto& [action, component] : bindings) {
      suggested.push_back(
          {actions_[action], StringToPath(instance_, std::string(kHandPaths[hand]) + "/" + component)});
    }
  }
  auto info = MakeXrStruct<XrInteractionProfileSuggestedBinding>(XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING);
  info.interactionProfile = profilePath;
  info.countSuggestedBindings = static_cast<std::uint32_t>(suggested.size());
  info.suggestedBindings = suggested.data();
  const XrResult result = xrSuggestInteractionProfileBindings(instance_, &info);
  if (result != XR_ERROR_PATH_UNSUPPORTED) {  // a runtime without this profile still serves the other
    ThrowIfXrFailed(instance_, result, callText);
  }
}

// FB v2 is tried first for each source. FB v1 face is used only when no visual v2 tracker exists,
// and HTC lips only when no audio v2 tracker exists. A failed create resets the handle to null, so
// every later check treats that tracker as absent.
void OpenXrTrackingSource::CreateTrackers() {
  if (capabilities_.eyes && eyeFunctions_.create != nullptr) {
    auto info = MakeXrStruct<XrEyeTrackerCreateInfoFB>(XR_TYPE_EYE_TRACKER_CREATE_INFO_FB);
    if (XR_FAILED(eyeFunctions_.create(session_, &info, &eyeTracker_))) {
      eyeTracker_ = XR_NULL_HANDLE;
    }
  }
  // The create info points at the lambda's own parameter, which stays alive until the create call
  // returns.
  const auto createFace2 = [this](XrFaceTrackingDataSource2FB source, XrFaceTracker2FB& tracker) {
    auto info = MakeXrStruct<XrFaceTrackerCreateInfo2FB>(XR_TYPE_FACE_TRACKER_CREATE_INFO2_FB);
    info.faceExpressionSet = XR_FACE_EXPRESSION_SET2_DEFAULT_FB;
    info.requestedDataSourceCount = 1;
    info.requestedDataSources = &source;
    if (XR_FAILED(face2Functions_.create(session_, &info, &tracker))) {
      tracker = XR_NULL_HANDLE;
    }
  };
  if (capabilities_.face && face2Functions_.create != nullptr) {
    createFace2(XR_FACE_TRACKING_DATA_SOURCE2_VISUAL_FB, visualFaceTracker_);
  }
  if (capabilities_.lips && face2Functions_.create != nullptr) {
    createFace2(XR_FACE_TRACKING_DATA_SOURCE2_AUDIO_FB, audioFaceTracker_);
  }
  if (capabilities_.face && visualFaceTracker_ == XR_NULL_HANDLE && faceFunctions_.create != nullptr) {
    auto info = MakeXrStruct<XrFaceTrackerCreateInfoFB>(XR_TYPE_FACE_TRACKER_CREATE_INFO_FB);
    info.faceExpressionSet = XR_FACE_EXPRESSION_SET_DEFAULT_FB;
    if (XR_FAILED(faceFunctions_.create(session_, &info, &faceTracker_))) {
      faceTracker_ = XR_NULL_HANDLE;
    }
  }
  if (capabilities_.lips && audioFaceTracker_ == XR_NULL_HANDLE && facialFunctions_.create != nullptr) {
    auto info = MakeXrStruct<XrFacialTrackerCreateInfoHTC>(XR_TYPE_FACIAL_TRACKER_CREATE_INFO_HTC);
    info.facialTrackingType = XR_FACIAL_TRACKING_TYPE_LIP_DEFAULT_HTC;
    if (XR_FAILED(facialFunctions_.create(session_, &info, &lipTracker_))) {
      lipTracker_ = XR_NULL_HANDLE;
    }
  }
  // A device without a tracker behind it would be advertised with a stream that never carries data.
  capabilities_.eyes = capabilities_.eyes && eyeTracker_ != XR_NULL_HANDLE;
  capabilities_.face =
      capabilities_.face && (visualFaceTracker_ != XR_NULL_HANDLE || faceTracker_ != XR_NULL_HANDLE);
  capabilities_.lips = capabilities_.lips && (audioFaceTracker_ != XR_NULL_HANDLE || lipTracker_ != XR_NULL_HANDLE);
}

// Each handle is nulled even when there is no destroy function, so a second call does nothing.
void OpenXrTrackingSource::DestroyTrackers() {
  const auto destroy = [](auto& tracker, auto destroyFunction) {
    if (tracker != XR_NULL_HANDLE && destroyFunction != nullptr) {
      destroyFunction(tracker);
    }
    tracker = XR_NULL_HANDLE;
  };
  destroy(lipTracker_, facialFunctions_.destroy);
  destroy(audioFaceTracker_, face2Functions_.destroy);
  destroy(visualFaceTracker_, face2Functions_.destroy);
  destroy(faceTracker_, faceFunctions_.destroy);
  destroy(eyeTracker_, eyeFunctions_.destroy);
}

// A null subaction path activates the set for both hands; all action states read afterwards come
// from this one sync.
void OpenXrTrackingSource::SyncActions() {
  XrActiveActionSet active{actionSet_, XR_NULL_PATH};
  auto info = MakeXrStruct<XrActionsSyncInfo>(XR_TYPE_ACTIONS_SYNC_INFO);
  info.countActiveActionSets = 1;
  info.activeActionSets = &active;
  ThrowIfXrFailed(instance_, xrSyncActions(session_, &info), "xrSyncActions");
}

// One frame id per snapshot, incremented before anything is read, so every frame and extra in the
// snapshot carries the same id.
TrackingSnapshot OpenXrTrackingSource::ReadSnapshot(XrTime displayTime) {
  const std::int64_t frameId = ++frameCounter_;
  SyncActions();
  auto leftTrackpad = ReadTrackpadAction(frameId, actions_[kTrackpad], handPaths_[0], kControllerRoles[0]);
  auto rightTrackpad = ReadTrackpadAction(frameId, actions_[kTrackpad], handPaths_[1], kControllerRoles[1]);

  auto velocity = MakeXrStruct<XrSpaceVelocity>(XR_TYPE_SPACE_VELOCITY);
  auto location = MakeXrStruct<XrSpaceLocation>(XR_TYPE_SPACE_LOCATION);
  // Chaining the velocity struct makes one xrLocateSpace call fill both the pose and the velocity.
  location.next = &velocity;
  ThrowIfXrFailed(instance_, xrLocateSpace(viewSpace_, worldSpace_, displayTime, &location), "xrLocateSpace(view)");
  TrackingSnapshot snapshot;
  snapshot.head = MakeOpenXrHeadFrame(frameId, "headset", "head", location, velocity, true);
  snapshot.left = ReadController(frameId, displayTime, 0, std::move(leftTrackpad));
  snapshot.right = ReadController(frameId, displayTime, 1, std::move(rightTrackpad));
  snapshot.extras = CollectHeadsetExtras(frameId, displayTime);
  return snapshot;
}

ControllerFrameSet OpenXrTrackingSource::ReadController(std::int64_t frameId, XrTime displayTime, std::size_t hand,
                                                        std::pair<ScalarInputFrame, ScalarInputFrame> trackpad) {
  // hand is 0 for left and 1 for right, selecting the path, the role and the spaces together.
  const XrPath path = handPaths_[hand];
  const std::string role = kControllerRoles[hand];
  ControllerFrameSet frames;
  frames.grip =
      LocateActionPose(frameId, displayTime, actions_[kGripPose], path, gripSpaces_[hand], role, "grip");
  frames.aim = LocateActionPose(frameId, displayTime, actions_[kAimPose], path, aimSpaces_[hand], role, "aim");
  frames.squeezeClick = ReadBooleanAction(frameId, actions_[kSqueezeClick], path, role);
  frames.menuClick = ReadBooleanAction(frameId, actions_[kMenuClick], path, role);
  frames.triggerClick = ReadBooleanAction(frameId, actions_[kTriggerClick], path, role);
  frames.triggerValue = ReadFloatAction(frameId, actions_[kTriggerValue], path, role);
  frames.trackpadX = std::move(trackpad.first);
  frames.trackpadY = std::move(trackpad.second);
  frames.trackpadClick = ReadBooleanAction(frameId, actions_[kTrackpadClick], path, role);
  frames.trackpadTouch = ReadBooleanAction(frameId, actions_[kTrackpadTouch], path, role);
  return frames;
}

// An inactive pose action gives an empty untracked frame without locating the space; an active one
// is located in worldSpace_ at displayTime.
TrackedPoseFrame OpenXrTrackingSource::LocateActionPose(std::int64_t frameId, XrTime displayTime, XrAction action,
                                                        XrPath subactionPath, XrSpace actionSpace,
                                                        const std::string& deviceRole, const std::string& poseKind) {
  auto getInfo = MakeXrStruct<XrActionStateGetInfo>(XR_TYPE_ACTION_STATE_GET_INFO);
  getInfo.action = action;
  getInfo.subactionPath = subactionPath;
  auto state = MakeXrStruct<XrActionStatePose>(XR_TYPE_ACTION_STATE_POSE);
  ThrowIfXrFailed(instance_, xrGetActionStatePose(session_, &getInfo, &state), "xrGetActionStatePose");
  if (state.isActive != XR_TRUE) {
    return TrackedPoseFrame(frameId, kBackend, deviceRole, poseKind);
  }
  auto velocity = MakeXrStruct<XrSpaceVelocity>(XR_TYPE_SPACE_VELOCITY);
  auto location = MakeXrStruct<XrSpaceLocation>(XR_TYPE_SPACE_LOCATION);
  location.next = &velocity;
  ThrowIfXrFailed(instance_, xrLocateSpace(actionSpace, worldSpace_, displayTime, &location), "xrLocateSpace(action)");
  return MakeOpenXrHeadFrame(frameId, deviceRole, poseKind, location, velocity, true);
}

// A button counts as pressed only while its action is active, so an unbound button always reads
// released.
ButtonInputFrame OpenXrTrackingSource::ReadBooleanAction(std::int64_t frameId, XrAction action, XrPath subactionPath,
                                                         const std::string& deviceRole) {
  auto getInfo = MakeXrStruct<XrActionStateGetInfo>(XR_TYPE_ACTION_STATE_GET_INFO);
  getInfo.action = action;
  getInfo.subactionPath = subactionPath;
  auto state = MakeXrStruct<XrActionStateBoolean>(XR_TYPE_ACTION_STATE_BOOLEAN);
  ThrowIfXrFailed(instance_, xrGetActionStateBoolean(session_, &getInfo, &state), "xrGetActionStateBoolean");
  const bool active = state.isActive == XR_TRUE;
  return ButtonInputFrame(frameId, kBackend, deviceRole, active, active && state.currentState == XR_TRUE);
}

// An inactive action reads 0.0; an active one passes the runtime's float through as a double.
ScalarInputFrame OpenXrTrackingSource::ReadFloatAction(std::int64_t frameId, XrAction action, XrPath subactionPath,
                                                       const std::string& deviceRole) {
  auto getInfo = MakeXrStruct<XrActionStateGetInfo>(XR_TYPE_ACTION_STATE_GET_INFO);
  getInfo.action = action;
  getInfo.subactionPath = subactionPath;
  auto state = MakeXrStruct<XrActionStateFloat>(XR_TYPE_ACTION_STATE_FLOAT);
  ThrowIfXrFailed(instance_, xrGetActionStateFloat(session_, &getInfo, &state), "xrGetActionStateFloat");
  const bool active = state.isActive == XR_TRUE;
  return ScalarInputFrame(frameId, kBackend, deviceRole, active, active ? state.currentState : 0.0);
}

// The trackpad's x and y become two scalar frames with the same role, activity and frame id.
std::pair<ScalarInputFrame, ScalarInputFrame> OpenXrTrackingSource::ReadTrackpadAction(std::int64_t frameId,
                                                                                       XrAction action,
                                                                                       XrPath subactionPath,
                                                                                       const std::string& deviceRole) {
  auto getInfo = MakeXrStruct<XrActionStateGetInfo>(XR_TYPE_ACTION_STATE_GET_INFO);
  getInfo.action = action;
  getInfo.subactionPath = subactionPath;
  auto state = MakeXrStruct<XrActionStateVector2f>(XR_TYPE_ACTION_STATE_VECTOR2F);
  ThrowIfXrFailed(instance_, xrGetActionStateVector2f(session_, &getInfo, &state), "xrGetActionStateVector2f");
  const bool active = state.isActive == XR_TRUE;
  return {ScalarInputFrame(frameId, kBackend, deviceRole, active, active ? state.currentState.x : 0.0),
          ScalarInputFrame(frameId, kBackend, deviceRole, active, active ? state.currentState.y : 0.0)};
}

// Head presence is sent as a button frame that is always active, with pressed carrying
// userPresent_.
std::vector<contracts::StreamEnvelope> OpenXrTrackingSource::CollectHeadsetExtras(std::int64_t frameId,
                                                                                  XrTime displayTime) {
  std::vector<contracts::StreamEnvelope> extras;
  if (capabilities_.headPresence) {
    extras.push_back(contracts::MakeButtonInputFrameEnvelope(
        "vive-head-presence", ButtonInputFrame(frameId, kBackend, "headset", true, userPresent_)));
  }
  if (capabilities_.eyes) {
    AppendEyeGazes(extras, frameId, displayTime);
  }
  if (capabilities_.face) {
    // The visual v2 tracker wins when it exists; otherwise the v1 reader is used, which returns
    // nothing without a v1 tracker, so the face stream is skipped for that frame.
    std::optional<ScalarSetFrame> face =
        visualFaceTracker_ != XR_NULL_HANDLE
            ? ReadFaceTracker2(frameId, displayTime, visualFaceTracker_, "face", "visual-")
            : ReadFaceTracker(frameId, displayTime);
    if (face) {
      extras.push_back(contracts::MakeScalarSetFrameEnvelope("vive-face-expressions", *face));
    }
  }
  if (capabilities_.lips) {
    std::optional<ScalarSetFrame> lips = audioFaceTracker_ != XR_NULL_HANDLE
                                             ? ReadFaceTracker2(frameId, displayTime, audioFaceTracker_, "lips", "audio-")
                                             : ReadLipTracker(frameId);
    if (lips) {
      extras.push_back(contracts::MakeScalarSetFrameEnvelope("vive-lips-expressions", *lips));
    }
  }
  return extras;
}

// Gazes are read in worldSpace_, the same space as the head and controllers. A failed read skips
// all three eye streams for this frame.
void OpenXrTrackingSource::AppendEyeGazes(std::vector<contracts::StreamEnvelope>& extras, std::int64_t frameId,
                                          XrTime displayTime) {
  if (eyeTracker_ == XR_NULL_HANDLE || eyeFunctions_.read == nullptr) {
    return;
  }
  auto info = MakeXrStruct<XrEyeGazesInfoFB>(XR_TYPE_EYE_GAZES_INFO_FB);
  info.baseSpace = worldSpace_;
  info.time = displayTime;
  auto gazes = MakeXrStruct<XrEyeGazesFB>(XR_TYPE_EYE_GAZES_FB);
  if (XR_FAILED(eyeFunctions_.read(eyeTracker_, &info, &gazes))) {
    return;
  }
  const TrackedPoseFrame left = MakeGazePoseFrame(frameId, "eyes-left", gazes.gaze[XR_EYE_POSITION_LEFT_FB]);
  const TrackedPoseFrame right = MakeGazePoseFrame(frameId, "eyes-right", gazes.gaze[XR_EYE_POSITION_RIGHT_FB]);
  extras.push_back(contracts::MakeTrackedPoseFrameEnvelope("vive-eyes-left-gaze-pose", left));
  extras.push_back(contracts::MakeTrackedPoseFrameEnvelope("vive-eyes-right-gaze-pose", right));
  extras.push_back(
      contracts::MakeTrackedPoseFrameEnvelope("vive-eyes-combined-gaze-pose", CombineGazeFrames(frameId, left, right)));
}

// The prefix tells the sources apart: the visual tracker gives keys visual-0 through visual-69,
// and the audio tracker gives audio-0 through audio-69.
std::optional<ScalarSetFrame> OpenXrTrackingSource::ReadFaceTracker2(std::int64_t frameId, XrTime displayTime,
                                                                     XrFaceTracker2FB tracker,
                                                                     const std::string& deviceRole,
                                                                     const std::string& prefix) {
  const auto read = ReadExpressionWeights<XrFaceExpressionInfo2FB, XrFaceExpressionWeights2FB>(
      face2Functions_.read, tracker, XR_TYPE_FACE_EXPRESSION_INFO2_FB, XR_TYPE_FACE_EXPRESSION_WEIGHTS2_FB,
      XR_FACE_EXPRESSION2_COUNT_FB, displayTime);
  if (!read) {
    return std::nullopt;
  }
  return ScalarSetFrame(frameId, kBackend, deviceRole, read->result.isValid == XR_TRUE,
                        NamedWeights(prefix, read->weights), LowerAndUpperConfidences(read->confidences));
}

std::optional<ScalarSetFrame> OpenXrTrackingSource::ReadFaceTracker(std::int64_t frameId, XrTime displayTime) {
  const auto read = ReadExpressionWeights<XrFaceExpressionInfoFB, XrFaceExpressionWeightsFB>(
      faceFunctions_.read, faceTracker_, XR_TYPE_FACE_EXPRESSION_INFO_FB, XR_TYPE_FACE_EXPRESSION_WEIGHTS_FB,
      XR_FACE_EXPRESSION_COUNT_FB, displayTime);
  if (!read) {
    return std::nullopt;
  }
  // Version 1 keeps its validity flag inside status, while version 2 keeps it directly in the
  // result.
  return ScalarSetFrame(frameId, kBackend, "face", read->result.status.isValid == XR_TRUE,
                        NamedWeights("face-", read->weights), LowerAndUpperConfidences(read->confidences));
}

// The HTC read takes no time; isActive becomes the frame's validity, and the confidence list stays
// empty.
std::optional<ScalarSetFrame> OpenXrTrackingSource::ReadLipTracker(std::int64_t frameId) {
  if (lipTracker_ == XR_NULL_HANDLE || facialFunctions_.read == nullptr) {
    return std::nullopt;
  }
  std::vector<float> weights(XR_FACIAL_EXPRESSION_LIP_COUNT_HTC);
  auto result = MakeXrStruct<XrFacialExpressionsHTC>(XR_TYPE_FACIAL_EXPRESSIONS_HTC);
  result.expressionCount = static_cast<std::uint32_t>(weights.size());
  result.expressionWeightings = weights.data();
  if (XR_FAILED(facialFunctions_.read(lipTracker_, &result))) {
    return std::nullopt;
  }
  return ScalarSetFrame(frameId, kBackend, "lips", result.isActive == XR_TRUE, NamedWeights("lip-", weights), {});
}

// Holds mutex_ for the whole call. A source that is not running, has no session or has no haptic
// action returns false, and so does a sync that throws, because the failure is caught.
bool OpenXrTrackingSource::ApplyHapticCommand(const std::string& sinkPath,
                                              const example_openxr::HapticCommandValue& command) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!running_ || session_ == XR_NULL_HANDLE || actions_[kControllerHaptic] == XR_NULL_HANDLE) {
    return false;
  }
  try {
    SyncActions();
  } catch (const std::exception&) {
    return false;
  }
  auto info = MakeXrStruct<XrHapticActionInfo>(XR_TYPE_HAPTIC_ACTION_INFO);
  info.action = actions_[kControllerHaptic];
  // Only the exact left path picks the left hand; anything else vibrates the right controller.
  info.subactionPath = sinkPath == kLeftHapticPath ? handPaths_[0] : handPaths_[1];
  auto vibration = MakeXrStruct<XrHapticVibration>(XR_TYPE_HAPTIC_VIBRATION);
  // Milliseconds become nanoseconds: 50 ms gives 50,000,000.
  vibration.duration = static_cast<XrDuration>(command.durationMs) * 1'000'000;
  // A zero or negative frequency leaves the choice to the runtime through
  // XR_FREQUENCY_UNSPECIFIED.
  vibration.frequency = command.frequencyHz > 0.0 ? static_cast<float>(command.frequencyHz) : XR_FREQUENCY_UNSPECIFIED;
  vibration.amplitude = static_cast<float>(command.amplitude);
  return XR_SUCCEEDED(
      xrApplyHapticFeedback(session_, &info, reinterpret_cast<const XrHapticBaseHeader*>(&vibration)));
}

}  // namespace nuvesta::distributed::vive_publisher
