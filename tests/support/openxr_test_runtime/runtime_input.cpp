// Paths, actions, bindings, action spaces, haptics and the eye, face and facial trackers of the test runtime.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "tests/support/openxr_test_runtime/runtime_state.h"

namespace nuvesta::distributed::openxr_test_runtime {
namespace {

using Lock = std::unique_lock<std::mutex>;

// Extension handles arrive as 64-bit values, which is what XR_DEFINE_HANDLE makes them on this platform.
static_assert(sizeof(void*) == sizeof(std::uint64_t));

constexpr const char* kViveProfile = "/interaction_profiles/htc/vive_controller";
constexpr const char* kSimpleProfile = "/interaction_profiles/khr/simple_controller";

// The component paths of each profile under "/user/hand/left" and "/user/hand/right".
const std::vector<std::string>& ProfileComponents(const std::string& profile) {
  static const std::vector<std::string> vive = {
      "/input/system/click",  "/input/squeeze/click",  "/input/menu/click",     "/input/trigger/click",
      "/input/trigger/value", "/input/trackpad",       "/input/trackpad/x",     "/input/trackpad/y",
      "/input/trackpad/click", "/input/trackpad/touch", "/input/grip/pose",     "/input/aim/pose",
      "/output/haptic"};
  static const std::vector<std::string> simple = {"/input/select/click", "/input/menu/click", "/input/grip/pose",
                                                  "/input/aim/pose", "/output/haptic"};
  static const std::vector<std::string> none;
  return profile == kViveProfile ? vive : profile == kSimpleProfile ? simple : none;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether an action of the type may be bound to the component; booleans and floats convert into each other.
bool BindingFits(XrActionType type, const std::string& component) {
  if (EndsWith(component, "/pose")) {
    return type == XR_ACTION_TYPE_POSE_INPUT;
  }
  if (component == "/output/haptic") {
    return type == XR_ACTION_TYPE_VIBRATION_OUTPUT;
  }
  if (component == "/input/trackpad") {
    return type == XR_ACTION_TYPE_VECTOR2F_INPUT;
  }
  return type == XR_ACTION_TYPE_BOOLEAN_INPUT || type == XR_ACTION_TYPE_FLOAT_INPUT;
}

// A profile's binding path: a hand followed by one of the profile's components.
bool BindingPathFits(const std::string& profile, const std::string& path, XrActionType type) {
  for (const char* hand : {"/user/hand/left", "/user/hand/right"}) {
    const std::string prefix(hand);
    if (path.compare(0, prefix.size(), prefix) == 0) {
      const std::string component = path.substr(prefix.size());
      const auto& components = ProfileComponents(profile);
      return std::find(components.begin(), components.end(), component) != components.end() &&
             BindingFits(type, component);
    }
  }
  return false;
}

bool WellFormedName(const char* name, std::size_t capacity) {
  const std::size_t length = strnlen(name, capacity);
  if (length == 0 || length == capacity) {
    return false;
  }
  return std::all_of(name, name + length, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

bool WellFormedLocalizedName(const char* name, std::size_t capacity) {
  const std::size_t length = strnlen(name, capacity);
  return length > 0 && length < capacity;
}

bool TopLevelUserPath(const std::string& path) {
  return path == "/user/hand/left" || path == "/user/hand/right" || path == "/user/head" || path == "/user/gamepad";
}

XrResult XRAPI_CALL StringToPath(XrInstance instance, const char* text, XrPath* path) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (FindHandle(runtime, Raw(instance), HandleKind::Instance) == nullptr) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (path == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (!WellFormedPath(text)) {
    return XR_ERROR_PATH_FORMAT_INVALID;
  }
  *path = InternPath(runtime, text);
  return XR_SUCCESS;
}

XrResult XRAPI_CALL CreateActionSet(XrInstance instance, const XrActionSetCreateInfo* info, XrActionSet* set) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrCreateActionSet")) {
    return *scripted;
  }
  if (FindHandle(runtime, Raw(instance), HandleKind::Instance) == nullptr) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (!HasType(info, XR_TYPE_ACTION_SET_CREATE_INFO) || set == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (!WellFormedName(info->actionSetName, XR_MAX_ACTION_SET_NAME_SIZE)) {
    return XR_ERROR_NAME_INVALID;
  }
  if (!WellFormedLocalizedName(info->localizedActionSetName, XR_MAX_LOCALIZED_ACTION_SET_NAME_SIZE)) {
    return XR_ERROR_LOCALIZED_NAME_INVALID;
  }
  Log(runtime, std::string("xrCreateActionSet name=") + info->actionSetName +
                   " localized=" + info->localizedActionSetName + " priority=" + std::to_string(info->priority));
  *set = Make<XrActionSet>(AddHandle(runtime, {HandleKind::ActionSet, Raw(instance), info->actionSetName}));
  return XR_SUCCESS;
}

XrResult XRAPI_CALL DestroyActionSet(XrActionSet set) {
  return DestroyLogged(Raw(set), HandleKind::ActionSet, "xrDestroyActionSet");
}

bool ActionNameTaken(const Runtime& runtime, std::uint64_t set, const std::string& name) {
  return std::any_of(runtime.handles.begin(), runtime.handles.end(), [&](const auto& entry) {
    return entry.second.kind == HandleKind::Action && entry.second.actionSet == set && entry.second.label == name;
  });
}

XrResult XRAPI_CALL CreateAction(XrActionSet set, const XrActionCreateInfo* info, XrAction* action) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrCreateAction")) {
    return *scripted;
  }
  if (FindHandle(runtime, Raw(set), HandleKind::ActionSet) == nullptr) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (!HasType(info, XR_TYPE_ACTION_CREATE_INFO) || action == nullptr ||
      (info->countSubactionPaths > 0 && info->subactionPaths == nullptr)) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (runtime.actionSetsAttached) {
    return XR_ERROR_ACTIONSETS_ALREADY_ATTACHED;
  }
  if (!WellFormedName(info->actionName, XR_MAX_ACTION_NAME_SIZE)) {
    return XR_ERROR_NAME_INVALID;
  }
  if (!WellFormedLocalizedName(info->localizedActionName, XR_MAX_LOCALIZED_ACTION_NAME_SIZE)) {
    return XR_ERROR_LOCALIZED_NAME_INVALID;
  }
  if (ActionNameTaken(runtime, Raw(set), info->actionName)) {
    return XR_ERROR_NAME_DUPLICATED;
  }
  const XrActionType type = info->actionType;
  if (type != XR_ACTION_TYPE_BOOLEAN_INPUT && type != XR_ACTION_TYPE_FLOAT_INPUT &&
      type != XR_ACTION_TYPE_VECTOR2F_INPUT && type != XR_ACTION_TYPE_POSE_INPUT &&
      type != XR_ACTION_TYPE_VIBRATION_OUTPUT) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  HandleRecord record{HandleKind::Action, Raw(set), info->actionName};
  record.actionSet = Raw(set);
  record.actionType = type;
  std::string subactions;
  for (uint32_t i = 0; i < info->countSubactionPaths; ++i) {
    const std::string path = PathText(runtime, info->subactionPaths[i]);
    if (path.empty()) {
      return XR_ERROR_PATH_INVALID;
    }
    if (!TopLevelUserPath(path)) {
      return XR_ERROR_PATH_UNSUPPORTED;
    }
    record.subactionPaths.push_back(info->subactionPaths[i]);
    subactions += (i == 0 ? "" : ",") + path;
  }
  Log(runtime, std::string("xrCreateAction name=") + info->actionName + " localized=" + info->localizedActionName +
                   " type=" + std::to_string(type) + " subactions=" + subactions);
  *action = Make<XrAction>(AddHandle(runtime, record));
  return XR_SUCCESS;
}

XrResult XRAPI_CALL DestroyAction(XrAction action) {
  return DestroyLogged(Raw(action), HandleKind::Action, "xrDestroyAction");
}

XrResult XRAPI_CALL SuggestBindings(XrInstance instance, const XrInteractionProfileSuggestedBinding* suggested) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (FindHandle(runtime, Raw(instance), HandleKind::Instance) == nullptr) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (!HasType(suggested, XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING) || suggested->countSuggestedBindings == 0 ||
      suggested->suggestedBindings == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  const std::string profile = PathText(runtime, suggested->interactionProfile);
  for (const std::string& call : {"xrSuggestInteractionProfileBindings:" + profile,
                                  std::string("xrSuggestInteractionProfileBindings")}) {
    if (const auto scripted = ScriptedResult(runtime, call)) {
      Log(runtime, "xrSuggestInteractionProfileBindings profile=" + profile + " result=" + std::to_string(*scripted));
      return *scripted;
    }
  }
  if (ProfileComponents(profile).empty()) {
    return XR_ERROR_PATH_UNSUPPORTED;
  }
  if (runtime.actionSetsAttached) {
    return XR_ERROR_ACTIONSETS_ALREADY_ATTACHED;
  }
  std::vector<std::string> lines;
  for (uint32_t i = 0; i < suggested->countSuggestedBindings; ++i) {
    const XrActionSuggestedBinding& binding = suggested->suggestedBindings[i];
    const HandleRecord* action = FindHandle(runtime, Raw(binding.action), HandleKind::Action);
    if (action == nullptr) {
      return XR_ERROR_HANDLE_INVALID;
    }
    const std::string path = PathText(runtime, binding.binding);
    if (path.empty()) {
      return XR_ERROR_PATH_INVALID;
    }
    if (!BindingPathFits(profile, path, action->actionType)) {
      return XR_ERROR_PATH_UNSUPPORTED;
    }
    lines.push_back("binding " + profile + " " + action->label + " " + path);
  }
  Log(runtime, "xrSuggestInteractionProfileBindings profile=" + profile +
                   " count=" + std::to_string(suggested->countSuggestedBindings));
  for (const std::string& line : lines) {
    Log(runtime, line);
  }
  return XR_SUCCESS;
}

XrResult XRAPI_CALL AttachActionSets(XrSession session, const XrSessionActionSetsAttachInfo* info) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrAttachSessionActionSets")) {
    return *scripted;
  }
  if (FindHandle(runtime, Raw(session), HandleKind::Session) == nullptr) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (!HasType(info, XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO) || info->countActionSets == 0 ||
      info->actionSets == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (runtime.actionSetsAttached) {
    return XR_ERROR_ACTIONSETS_ALREADY_ATTACHED;
  }
  for (uint32_t i = 0; i < info->countActionSets; ++i) {
    if (FindHandle(runtime, Raw(info->actionSets[i]), HandleKind::ActionSet) == nullptr) {
      return XR_ERROR_HANDLE_INVALID;
    }
  }
  runtime.actionSetsAttached = true;
  Log(runtime, "xrAttachSessionActionSets count=" + std::to_string(info->countActionSets));
  return XR_SUCCESS;
}

bool HasSubactionPath(const HandleRecord& action, XrPath path) {
  return path == XR_NULL_PATH ||
         std::find(action.subactionPaths.begin(), action.subactionPaths.end(), path) != action.subactionPaths.end();
}

XrResult XRAPI_CALL CreateActionSpace(XrSession session, const XrActionSpaceCreateInfo* info, XrSpace* space) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrCreateActionSpace")) {
    return *scripted;
  }
  if (FindHandle(runtime, Raw(session), HandleKind::Session) == nullptr) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (!HasType(info, XR_TYPE_ACTION_SPACE_CREATE_INFO) || space == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  const HandleRecord* action = FindHandle(runtime, Raw(info->action), HandleKind::Action);
  if (action == nullptr) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (action->actionType != XR_ACTION_TYPE_POSE_INPUT) {
    return XR_ERROR_ACTION_TYPE_MISMATCH;
  }
  if (!HasSubactionPath(*action, info->subactionPath)) {
    return XR_ERROR_PATH_UNSUPPORTED;
  }
  if (!ValidPose(info->poseInActionSpace)) {
    return XR_ERROR_POSE_INVALID;
  }
  const std::string key = action->label + " " + PathText(runtime, info->subactionPath);
  HandleRecord record{HandleKind::Space, Raw(session), key};
  record.locationKey = key;
  record.inputKey = key;
  Log(runtime, "xrCreateActionSpace " + key);
  *space = Make<XrSpace>(AddHandle(runtime, record));
  return XR_SUCCESS;
}

XrResult XRAPI_CALL SyncActions(XrSession session, const XrActionsSyncInfo* info) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrSyncActions")) {
    return *scripted;
  }
  if (FindHandle(runtime, Raw(session), HandleKind::Session) == nullptr) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (!HasType(info, XR_TYPE_ACTIONS_SYNC_INFO) || (info->countActiveActionSets > 0 && info->activeActionSets == nullptr)) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (!runtime.actionSetsAttached) {
    return XR_ERROR_ACTIONSET_NOT_ATTACHED;
  }
  for (uint32_t i = 0; i < info->countActiveActionSets; ++i) {
    const XrActiveActionSet& active = info->activeActionSets[i];
    if (FindHandle(runtime, Raw(active.actionSet), HandleKind::ActionSet) == nullptr) {
      return XR_ERROR_HANDLE_INVALID;
    }
    if (active.subactionPath != XR_NULL_PATH && !TopLevelUserPath(PathText(runtime, active.subactionPath))) {
      return XR_ERROR_PATH_UNSUPPORTED;
    }
  }
  return runtime.state == XR_SESSION_STATE_FOCUSED ? XR_SUCCESS : XR_SESSION_NOT_FOCUSED;
}

// Checks that an action of the type, attached to the session, is used for one of its subaction paths.
XrResult CheckActionUse(Runtime& runtime, XrAction handle, XrActionType type, XrPath subactionPath,
                        const HandleRecord*& action) {
  action = FindHandle(runtime, Raw(handle), HandleKind::Action);
  if (action == nullptr) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (action->actionType != type) {
    return XR_ERROR_ACTION_TYPE_MISMATCH;
  }
  if (!runtime.actionSetsAttached) {
    return XR_ERROR_ACTIONSET_NOT_ATTACHED;
  }
  return HasSubactionPath(*action, subactionPath) ? XR_SUCCESS : XR_ERROR_PATH_UNSUPPORTED;
}

// Validates a state query for an action of the type; on success input holds the action's scripted input.
XrResult ReadInput(Runtime& runtime, XrSession session, const XrActionStateGetInfo* info, XrActionType type,
                   const void* state, XrStructureType stateType, ScriptedInput& input) {
  if (FindHandle(runtime, Raw(session), HandleKind::Session) == nullptr) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (!HasType(info, XR_TYPE_ACTION_STATE_GET_INFO) || !HasType(state, stateType)) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  const HandleRecord* action = nullptr;
  if (const XrResult checked = CheckActionUse(runtime, info->action, type, info->subactionPath, action);
      checked != XR_SUCCESS) {
    return checked;
  }
  const auto found = runtime.inputs.find(action->label + " " + PathText(runtime, info->subactionPath));
  input = found != runtime.inputs.end() ? found->second : ScriptedInput{};
  input.active = input.active && runtime.state == XR_SESSION_STATE_FOCUSED;
  return XR_SUCCESS;
}

XrResult XRAPI_CALL GetBooleanState(XrSession session, const XrActionStateGetInfo* info, XrActionStateBoolean* state) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrGetActionStateBoolean")) {
    return *scripted;
  }
  ScriptedInput input;
  const XrResult result =
      ReadInput(runtime, session, info, XR_ACTION_TYPE_BOOLEAN_INPUT, state, XR_TYPE_ACTION_STATE_BOOLEAN, input);
  if (result == XR_SUCCESS) {
    state->isActive = input.active;
    state->currentState = input.active && input.boolean;
    state->changedSinceLastSync = XR_FALSE;
    state->lastChangeTime = 0;
  }
  return result;
}

XrResult XRAPI_CALL GetFloatState(XrSession session, const XrActionStateGetInfo* info, XrActionStateFloat* state) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrGetActionStateFloat")) {
    return *scripted;
  }
  ScriptedInput input;
  const XrResult result =
      ReadInput(runtime, session, info, XR_ACTION_TYPE_FLOAT_INPUT, state, XR_TYPE_ACTION_STATE_FLOAT, input);
  if (result == XR_SUCCESS) {
    state->isActive = input.active;
    state->currentState = input.active ? input.scalar : 0.0F;
    state->changedSinceLastSync = XR_FALSE;
    state->lastChangeTime = 0;
  }
  return result;
}

XrResult XRAPI_CALL GetVector2State(XrSession session, const XrActionStateGetInfo* info,
                                    XrActionStateVector2f* state) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrGetActionStateVector2f")) {
    return *scripted;
  }
  ScriptedInput input;
  const XrResult result =
      ReadInput(runtime, session, info, XR_ACTION_TYPE_VECTOR2F_INPUT, state, XR_TYPE_ACTION_STATE_VECTOR2F, input);
  if (result == XR_SUCCESS) {
    state->isActive = input.active;
    state->currentState = input.active ? input.vector : XrVector2f{};
    state->changedSinceLastSync = XR_FALSE;
    state->lastChangeTime = 0;
  }
  return result;
}

XrResult XRAPI_CALL GetPoseState(XrSession session, const XrActionStateGetInfo* info, XrActionStatePose* state) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrGetActionStatePose")) {
    return *scripted;
  }
  ScriptedInput input;
  const XrResult result =
      ReadInput(runtime, session, info, XR_ACTION_TYPE_POSE_INPUT, state, XR_TYPE_ACTION_STATE_POSE, input);
  if (result == XR_SUCCESS) {
    state->isActive = input.active;
  }
  return result;
}

std::string FloatText(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

XrResult XRAPI_CALL ApplyHapticFeedback(XrSession session, const XrHapticActionInfo* info,
                                        const XrHapticBaseHeader* feedback) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrApplyHapticFeedback")) {
    return *scripted;
  }
  if (FindHandle(runtime, Raw(session), HandleKind::Session) == nullptr) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (!HasType(info, XR_TYPE_HAPTIC_ACTION_INFO) || !HasType(feedback, XR_TYPE_HAPTIC_VIBRATION)) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  const HandleRecord* action = nullptr;
  if (const XrResult checked =
          CheckActionUse(runtime, info->action, XR_ACTION_TYPE_VIBRATION_OUTPUT, info->subactionPath, action);
      checked != XR_SUCCESS) {
    return checked;
  }
  const auto* vibration = reinterpret_cast<const XrHapticVibration*>(feedback);
  if (!(vibration->amplitude >= 0.0F && vibration->amplitude <= 1.0F) || !(vibration->frequency >= 0.0F) ||
      vibration->duration < XR_MIN_HAPTIC_DURATION) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  Log(runtime, "xrApplyHapticFeedback hand=" + PathText(runtime, info->subactionPath) +
                   " duration=" + std::to_string(vibration->duration) +
                   " frequency=" + FloatText(vibration->frequency) + " amplitude=" + FloatText(vibration->amplitude));
  return XR_SUCCESS;
}

// Trackers.

// Logs the creation; the log names a face tracker 2 by its data source when it is destroyed.
XrResult CreateTracker(Runtime& runtime, XrSession session, HandleKind kind, const std::string& createCall,
                       const std::string& expressionKey, std::uint64_t* created) {
  if (FindHandle(runtime, Raw(session), HandleKind::Session) == nullptr) {
    return XR_ERROR_HANDLE_INVALID;
  }
  HandleRecord record{kind, Raw(session), kind == HandleKind::FaceTracker2 ? expressionKey : ""};
  record.expressionKey = expressionKey;
  *created = AddHandle(runtime, record);
  Log(runtime, createCall);
  return XR_SUCCESS;
}

XrResult XRAPI_CALL CreateEyeTracker(XrSession session, const EyeTrackerCreateInfo* info, std::uint64_t* tracker) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrCreateEyeTrackerFB")) {
    return *scripted;
  }
  if (!HasType(info, kEyeTrackerCreateInfo) || tracker == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (!Supports(runtime, "eyeTracking")) {
    return XR_ERROR_FEATURE_UNSUPPORTED;
  }
  return CreateTracker(runtime, session, HandleKind::EyeTracker, "xrCreateEyeTrackerFB", "", tracker);
}

XrResult XRAPI_CALL DestroyEyeTracker(std::uint64_t tracker) {
  return DestroyLogged(tracker, HandleKind::EyeTracker, "xrDestroyEyeTrackerFB");
}

XrResult XRAPI_CALL GetEyeGazes(std::uint64_t tracker, const EyeGazesInfo* info, EyeGazes* gazes) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrGetEyeGazesFB")) {
    return *scripted;
  }
  if (FindHandle(runtime, tracker, HandleKind::EyeTracker) == nullptr) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (!HasType(info, kEyeGazesInfo) || !HasType(gazes, kEyeGazes)) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (FindHandle(runtime, Raw(info->baseSpace), HandleKind::Space) == nullptr) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (info->time <= 0) {
    return XR_ERROR_TIME_INVALID;
  }
  for (std::size_t eye = 0; eye < 2; ++eye) {
    gazes->gaze[eye] = {runtime.gazes[eye].valid, runtime.gazes[eye].pose, 1.0F};
  }
  gazes->time = info->time;
  return XR_SUCCESS;
}

// Copies scripted weights into a caller's arrays, whose capacities must be exactly what the extension defines.
XrResult FillWeights(const ScriptedExpressions& scripted, std::uint32_t weightCount, float* weights,
                     std::uint32_t expectedWeights, std::uint32_t confidenceCount, float* confidences,
                     std::uint32_t expectedConfidences) {
  if (weightCount != expectedWeights || weights == nullptr || confidenceCount != expectedConfidences ||
      (expectedConfidences > 0 && confidences == nullptr)) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  for (std::uint32_t i = 0; i < weightCount; ++i) {
    weights[i] = i < scripted.weights.size() ? scripted.weights[i] : 0.0F;
  }
  for (std::uint32_t i = 0; i < confidenceCount; ++i) {
    confidences[i] = i < scripted.confidences.size() ? scripted.confidences[i] : 0.0F;
  }
  return XR_SUCCESS;
}

XrResult XRAPI_CALL CreateFaceTracker(XrSession session, const FaceTrackerCreateInfo* info, std::uint64_t* tracker) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrCreateFaceTrackerFB")) {
    return *scripted;
  }
  if (!HasType(info, kFaceTrackerCreateInfo) || tracker == nullptr || info->faceExpressionSet != 0) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (!Supports(runtime, "faceTracking")) {
    return XR_ERROR_FEATURE_UNSUPPORTED;
  }
  return CreateTracker(runtime, session, HandleKind::FaceTracker, "xrCreateFaceTrackerFB", "face", tracker);
}

XrResult XRAPI_CALL DestroyFaceTracker(std::uint64_t tracker) {
  return DestroyLogged(tracker, HandleKind::FaceTracker, "xrDestroyFaceTrackerFB");
}

XrResult XRAPI_CALL GetFaceWeights(std::uint64_t tracker, const FaceExpressionInfo* info,
                                   FaceExpressionWeights* weights) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrGetFaceExpressionWeightsFB")) {
    return *scripted;
  }
  if (FindHandle(runtime, tracker, HandleKind::FaceTracker) == nullptr) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (!HasType(info, kFaceExpressionInfo) || !HasType(weights, kFaceExpressionWeights) || info->time <= 0) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  const ScriptedExpressions& scripted = runtime.expressions["face"];
  const XrResult filled = FillWeights(scripted, weights->weightCount, weights->weights, kFaceExpressionCount,
                                      weights->confidenceCount, weights->confidences, kFaceConfidenceCount);
  if (filled == XR_SUCCESS) {
    weights->isValid = scripted.valid;
    weights->isEyeFollowingBlendshapesValid = XR_FALSE;
    weights->time = info->time;
  }
  return filled;
}

XrResult XRAPI_CALL CreateFaceTracker2(XrSession session, const FaceTrackerCreateInfo2* info, std::uint64_t* tracker) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrCreateFaceTracker2FB")) {
    return *scripted;
  }
  if (!HasType(info, kFaceTrackerCreateInfo2) || tracker == nullptr || info->faceExpressionSet != 0 ||
      info->requestedDataSourceCount == 0 || info->requestedDataSources == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  std::string sources;
  for (uint32_t i = 0; i < info->requestedDataSourceCount; ++i) {
    const std::int32_t source = info->requestedDataSources[i];
    if (source != kDataSourceVisual && source != kDataSourceAudio) {
      return XR_ERROR_VALIDATION_FAILURE;
    }
    const bool visual = source == kDataSourceVisual;
    if (!Supports(runtime, visual ? "visualFaceTracking2" : "audioFaceTracking2")) {
      return XR_ERROR_FEATURE_UNSUPPORTED;
    }
    sources += std::string(i == 0 ? "" : ",") + (visual ? "visual" : "audio");
  }
  const std::string first = info->requestedDataSources[0] == kDataSourceVisual ? "visual" : "audio";
  if (const auto scripted = ScriptedResult(runtime, "xrCreateFaceTracker2FB:" + first)) {
    return *scripted;
  }
  return CreateTracker(runtime, session, HandleKind::FaceTracker2, "xrCreateFaceTracker2FB sources=" + sources,
                       first, tracker);
}

XrResult XRAPI_CALL DestroyFaceTracker2(std::uint64_t tracker) {
  return DestroyLogged(tracker, HandleKind::FaceTracker2, "xrDestroyFaceTracker2FB");
}

XrResult XRAPI_CALL GetFaceWeights2(std::uint64_t tracker, const FaceExpressionInfo2* info,
                                    FaceExpressionWeights2* weights) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrGetFaceExpressionWeights2FB")) {
    return *scripted;
  }
  const HandleRecord* record = FindHandle(runtime, tracker, HandleKind::FaceTracker2);
  if (record == nullptr) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (!HasType(info, kFaceExpressionInfo2) || !HasType(weights, kFaceExpressionWeights2) || info->time <= 0) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (const auto scripted = ScriptedResult(runtime, "xrGetFaceExpressionWeights2FB:" + record->expressionKey)) {
    return *scripted;
  }
  const ScriptedExpressions& scripted = runtime.expressions[record->expressionKey];
  const XrResult filled = FillWeights(scripted, weights->weightCount, weights->weights, kFaceExpression2Count,
                                      weights->confidenceCount, weights->confidences, kFaceConfidenceCount);
  if (filled == XR_SUCCESS) {
    weights->isValid = scripted.valid;
    weights->isEyeFollowingBlendshapesValid = XR_FALSE;
    weights->dataSource = record->expressionKey == "visual" ? kDataSourceVisual : kDataSourceAudio;
    weights->time = info->time;
  }
  return filled;
}

XrResult XRAPI_CALL CreateFacialTracker(XrSession session, const FacialTrackerCreateInfo* info,
                                        std::uint64_t* tracker) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrCreateFacialTrackerHTC")) {
    return *scripted;
  }
  if (!HasType(info, kFacialTrackerCreateInfo) || tracker == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  const bool lip = info->facialTrackingType == kFacialTrackingLip;
  if (!lip && info->facialTrackingType != kFacialTrackingEye) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (!Supports(runtime, lip ? "lipFacialTrackingHTC" : "eyeFacialTrackingHTC")) {
    return XR_ERROR_FEATURE_UNSUPPORTED;
  }
  return CreateTracker(runtime, session, HandleKind::FacialTracker,
                       "xrCreateFacialTrackerHTC type=" + std::to_string(info->facialTrackingType),
                       lip ? "lip" : "eye", tracker);
}

XrResult XRAPI_CALL DestroyFacialTracker(std::uint64_t tracker) {
  return DestroyLogged(tracker, HandleKind::FacialTracker, "xrDestroyFacialTrackerHTC");
}

XrResult XRAPI_CALL GetFacialExpressions(std::uint64_t tracker, FacialExpressions* expressions) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrGetFacialExpressionsHTC")) {
    return *scripted;
  }
  const HandleRecord* record = FindHandle(runtime, tracker, HandleKind::FacialTracker);
  if (record == nullptr) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (!HasType(expressions, kFacialExpressions)) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  const bool lip = record->expressionKey == "lip";
  const ScriptedExpressions& scripted = runtime.expressions[record->expressionKey];
  const XrResult filled = FillWeights(scripted, expressions->expressionCount, expressions->expressionWeightings,
                                      lip ? kLipExpressionCount : kEyeExpressionCount, 0, nullptr, 0);
  if (filled == XR_SUCCESS) {
    expressions->isActive = scripted.valid;
    expressions->sampleTime = NowTime();
  }
  return filled;
}

}  // namespace

void AddInputFunctions(FunctionTable& table) {
  table["xrStringToPath"] = {AsVoidFunction(StringToPath), ""};
  table["xrCreateActionSet"] = {AsVoidFunction(CreateActionSet), ""};
  table["xrDestroyActionSet"] = {AsVoidFunction(DestroyActionSet), ""};
  table["xrCreateAction"] = {AsVoidFunction(CreateAction), ""};
  table["xrDestroyAction"] = {AsVoidFunction(DestroyAction), ""};
  table["xrSuggestInteractionProfileBindings"] = {AsVoidFunction(SuggestBindings), ""};
  table["xrAttachSessionActionSets"] = {AsVoidFunction(AttachActionSets), ""};
  table["xrCreateActionSpace"] = {AsVoidFunction(CreateActionSpace), ""};
  table["xrSyncActions"] = {AsVoidFunction(SyncActions), ""};
  table["xrGetActionStateBoolean"] = {AsVoidFunction(GetBooleanState), ""};
  table["xrGetActionStateFloat"] = {AsVoidFunction(GetFloatState), ""};
  table["xrGetActionStateVector2f"] = {AsVoidFunction(GetVector2State), ""};
  table["xrGetActionStatePose"] = {AsVoidFunction(GetPoseState), ""};
  table["xrApplyHapticFeedback"] = {AsVoidFunction(ApplyHapticFeedback), ""};
  table["xrCreateEyeTrackerFB"] = {AsVoidFunction(CreateEyeTracker), "XR_FB_eye_tracking_social"};
  table["xrDestroyEyeTrackerFB"] = {AsVoidFunction(DestroyEyeTracker), "XR_FB_eye_tracking_social"};
  table["xrGetEyeGazesFB"] = {AsVoidFunction(GetEyeGazes), "XR_FB_eye_tracking_social"};
  table["xrCreateFaceTrackerFB"] = {AsVoidFunction(CreateFaceTracker), "XR_FB_face_tracking"};
  table["xrDestroyFaceTrackerFB"] = {AsVoidFunction(DestroyFaceTracker), "XR_FB_face_tracking"};
  table["xrGetFaceExpressionWeightsFB"] = {AsVoidFunction(GetFaceWeights), "XR_FB_face_tracking"};
  table["xrCreateFaceTracker2FB"] = {AsVoidFunction(CreateFaceTracker2), "XR_FB_face_tracking2"};
  table["xrDestroyFaceTracker2FB"] = {AsVoidFunction(DestroyFaceTracker2), "XR_FB_face_tracking2"};
  table["xrGetFaceExpressionWeights2FB"] = {AsVoidFunction(GetFaceWeights2), "XR_FB_face_tracking2"};
  table["xrCreateFacialTrackerHTC"] = {AsVoidFunction(CreateFacialTracker), "XR_HTC_facial_tracking"};
  table["xrDestroyFacialTrackerHTC"] = {AsVoidFunction(DestroyFacialTracker), "XR_HTC_facial_tracking"};
  table["xrGetFacialExpressionsHTC"] = {AsVoidFunction(GetFacialExpressions), "XR_HTC_facial_tracking"};
}

}  // namespace nuvesta::distributed::openxr_test_runtime
