#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/openxr_test_runtime/runtime_interface.h"

namespace nuvesta::distributed::openxr_test_runtime {

enum class HandleKind { Instance, Session, Space, ActionSet, Action, EyeTracker, FaceTracker, FaceTracker2, FacialTracker };

// One live object the runtime handed out.
struct HandleRecord {
  HandleRecord() = default;
  HandleRecord(HandleKind kind, std::uint64_t parent, std::string label)
      : kind(kind), parent(parent), label(std::move(label)) {}

  HandleKind kind = HandleKind::Instance;
  std::uint64_t parent = 0;
  // What the log calls it: an action's name, "aim_pose /user/hand/left", "VIEW", ...
  std::string label;
  // Actions.
  std::uint64_t actionSet = 0;
  XrActionType actionType = XR_ACTION_TYPE_BOOLEAN_INPUT;
  std::vector<XrPath> subactionPaths;
  // Spaces: the key of nxrt_SetSpaceLocation; empty for reference spaces other than VIEW.
  std::string locationKey;
  // Action spaces: the pose action whose activity decides whether the space is located.
  std::string inputKey;
  // Expression trackers: "face", "visual", "audio" or "lip".
  std::string expressionKey;
};

struct ScriptedLocation {
  XrSpaceLocationFlags flags = 0;
  XrPosef pose{{0.0F, 0.0F, 0.0F, 1.0F}, {0.0F, 0.0F, 0.0F}};
  XrSpaceVelocityFlags velocityFlags = 0;
  XrVector3f linearVelocity{};
  XrVector3f angularVelocity{};
};

struct ScriptedInput {
  bool active = true;
  bool boolean = false;
  float scalar = 0.0F;
  XrVector2f vector{};
};

struct ScriptedGaze {
  bool valid = true;
  XrPosef pose{{0.0F, 0.0F, 0.0F, 1.0F}, {0.0F, 1.6F, 0.0F}};
};

struct ScriptedExpressions {
  bool valid = true;
  std::vector<float> weights;
  std::vector<float> confidences;
};

struct ScriptedFailure {
  XrResult result = XR_SUCCESS;
  std::int32_t remaining = 0;  // < 0: every call
};

struct QueuedEvent {
  bool presence = false;  // else a session state change
  std::int32_t value = 0;
};

struct Runtime {
  Runtime();
  void Reset();

  std::mutex mutex;
  std::condition_variable frameReleased;

  // The script.
  std::vector<std::string> offeredExtensions;
  std::map<std::string, bool> support;
  std::vector<XrReferenceSpaceType> referenceSpaces;
  std::uint32_t adapterLuidLowPart = 0;
  std::int32_t adapterLuidHighPart = 0;
  std::int32_t minFeatureLevel = 0;
  bool automaticStates = true;
  std::map<std::string, ScriptedFailure> failures;
  std::int64_t framePeriodNanoseconds = 0;
  bool holdFrames = false;
  std::int32_t frameWaiters = 0;
  std::map<std::string, ScriptedInput> inputs;
  std::map<std::string, ScriptedLocation> locations;
  std::array<ScriptedGaze, 2> gazes{};
  std::map<std::string, ScriptedExpressions> expressions;
  std::string logFile;
  std::vector<std::string> log;

  // What the callers created.
  std::uint64_t nextHandle = 0x51000;
  std::map<std::uint64_t, HandleRecord> handles;
  std::vector<std::string> paths;
  std::uint64_t instance = 0;
  std::set<std::string> enabledExtensions;
  bool requirementsQueried = false;
  std::uint64_t session = 0;
  bool headless = false;
  XrSessionState state = XR_SESSION_STATE_UNKNOWN;
  bool running = false;
  // xrRequestExitSession was answered: ending the session leads on to EXITING.
  bool exitRequested = false;
  bool actionSetsAttached = false;
  bool frameWaited = false;
  bool frameBegun = false;
  // What xrWaitFrame predicted for the frame in flight; xrEndFrame must name that time.
  XrTime predictedDisplayTime = 0;
  std::int64_t framesEnded = 0;
  std::deque<QueuedEvent> events;
};

// The one runtime of the process; every entry point locks its mutex.
Runtime& TheRuntime();

void Log(Runtime& runtime, const std::string& line);
// The scripted answer for a call, if one is due; counts the use.
std::optional<XrResult> ScriptedResult(Runtime& runtime, const std::string& call);

template <typename Handle>
std::uint64_t Raw(Handle handle) {
  return reinterpret_cast<std::uint64_t>(handle);
}
template <typename Handle>
Handle Make(std::uint64_t raw) {
  return reinterpret_cast<Handle>(raw);
}

std::uint64_t AddHandle(Runtime& runtime, HandleRecord record);
// The live object of that kind, or null.
HandleRecord* FindHandle(Runtime& runtime, std::uint64_t handle, HandleKind kind);
// Destroys the object and everything created from it.
void DestroyHandle(Runtime& runtime, std::uint64_t handle);

// The destroy function of a kind of object: logs the call and the object's label, then destroys it.
XrResult DestroyLogged(std::uint64_t handle, HandleKind kind, const std::string& call);

// Whether a structure pointer is non-null and carries the type.
bool HasType(const void* structure, XrStructureType type);
bool Enabled(const Runtime& runtime, const std::string& extension);
bool Supports(const Runtime& runtime, const std::string& feature);
bool ValidPose(const XrPosef& pose);
XrTime NowTime();
// Well-formed path string: "/" first, lower-case letters, digits, "-", "_", "." and "/", no empty segment.
bool WellFormedPath(const char* text);
XrPath InternPath(Runtime& runtime, const std::string& text);
// The path's text, empty when the runtime never issued it.
std::string PathText(const Runtime& runtime, XrPath path);

using FunctionTable = std::map<std::string, std::pair<PFN_xrVoidFunction, std::string>>;
// Each adds its entry points with the extension that must be enabled for them ("" for core functions).
void AddInstanceFunctions(FunctionTable& table);
void AddInputFunctions(FunctionTable& table);

template <typename Function>
PFN_xrVoidFunction AsVoidFunction(Function function) {
  return reinterpret_cast<PFN_xrVoidFunction>(function);
}

}  // namespace nuvesta::distributed::openxr_test_runtime
