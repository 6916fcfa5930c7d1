#include "tests/support/openxr_test_runtime/runtime_state.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/openxr_test_runtime/openxr_test_runtime.h"

namespace nuvesta::distributed::openxr_test_runtime {
namespace {

constexpr std::int32_t kFeatureLevel11_0 = 0xb000;

const std::vector<std::string>& AllExtensions() {
  static const std::vector<std::string> names = {
      "XR_KHR_D3D11_enable",       "XR_MND_headless",     "XR_EXT_local_floor",   "XR_EXT_user_presence",
      "XR_FB_eye_tracking_social", "XR_FB_face_tracking", "XR_FB_face_tracking2", "XR_HTC_facial_tracking"};
  return names;
}

std::vector<std::string> SplitNames(const std::string& text) {
  std::vector<std::string> names;
  std::istringstream stream(text);
  std::string name;
  while (std::getline(stream, name, ',')) {
    if (!name.empty()) {
      names.push_back(name);
    }
  }
  return names;
}

XrPosef PoseFrom(const float pose[7]) {
  return {{pose[3], pose[4], pose[5], pose[6]}, {pose[0], pose[1], pose[2]}};
}

}  // namespace

Runtime::Runtime() { Reset(); }

void Runtime::Reset() {
  offeredExtensions = AllExtensions();
  support = {{"userPresence", true},        {"eyeTracking", true},          {"faceTracking", true},
             {"visualFaceTracking2", true}, {"audioFaceTracking2", true},   {"eyeFacialTrackingHTC", true},
             {"lipFacialTrackingHTC", true}};
  referenceSpaces = {XR_REFERENCE_SPACE_TYPE_VIEW, XR_REFERENCE_SPACE_TYPE_LOCAL, XR_REFERENCE_SPACE_TYPE_STAGE,
                     kReferenceSpaceLocalFloor};
  adapterLuidLowPart = 0x4e555631u;
  adapterLuidHighPart = 0;
  minFeatureLevel = kFeatureLevel11_0;
  automaticStates = true;
  failures.clear();
  framePeriodNanoseconds = 1'000'000'000 / 90;
  holdFrames = false;
  inputs.clear();
  const ScriptedLocation located{XR_SPACE_LOCATION_ORIENTATION_VALID_BIT | XR_SPACE_LOCATION_POSITION_VALID_BIT |
                                     XR_SPACE_LOCATION_ORIENTATION_TRACKED_BIT |
                                     XR_SPACE_LOCATION_POSITION_TRACKED_BIT,
                                 {{0.0F, 0.0F, 0.0F, 1.0F}, {0.0F, 1.6F, 0.0F}},
                                 XR_SPACE_VELOCITY_LINEAR_VALID_BIT | XR_SPACE_VELOCITY_ANGULAR_VALID_BIT,
                                 {},
                                 {}};
  locations = {{"view", located}};
  for (const char* action : {"grip_pose", "aim_pose"}) {
    for (const char* hand : {"/user/hand/left", "/user/hand/right"}) {
      locations[std::string(action) + " " + hand] = located;
    }
  }
  gazes = {};
  expressions = {{"face", {true, std::vector<float>(kFaceExpressionCount, 0.5F), {0.9F, 0.8F}}},
                 {"visual", {true, std::vector<float>(kFaceExpression2Count, 0.25F), {0.7F, 0.6F}}},
                 {"audio", {true, std::vector<float>(kFaceExpression2Count, 0.75F), {0.5F, 0.4F}}},
                 {"lip", {true, std::vector<float>(kLipExpressionCount, 0.125F), {}}}};
  const char* logPath = std::getenv("NUVESTA_OPENXR_TEST_RUNTIME_LOG");
  logFile = logPath != nullptr ? logPath : "";
  log.clear();
}

Runtime& TheRuntime() {
  static Runtime runtime;
  return runtime;
}

void Log(Runtime& runtime, const std::string& line) {
  runtime.log.push_back(line);
  if (!runtime.logFile.empty()) {
    std::ofstream file(runtime.logFile, std::ios::app);
    file << line << '\n';
  }
}

std::optional<XrResult> ScriptedResult(Runtime& runtime, const std::string& call) {
  const auto found = runtime.failures.find(call);
  if (found == runtime.failures.end() || found->second.remaining == 0) {
    return std::nullopt;
  }
  if (found->second.remaining > 0) {
    --found->second.remaining;
  }
  return found->second.result;
}

std::uint64_t AddHandle(Runtime& runtime, HandleRecord record) {
  const std::uint64_t handle = runtime.nextHandle;
  runtime.nextHandle += 0x10;
  runtime.handles.emplace(handle, std::move(record));
  return handle;
}

HandleRecord* FindHandle(Runtime& runtime, std::uint64_t handle, HandleKind kind) {
  const auto found = runtime.handles.find(handle);
  return found != runtime.handles.end() && found->second.kind == kind ? &found->second : nullptr;
}

void DestroyHandle(Runtime& runtime, std::uint64_t handle) {
  std::vector<std::uint64_t> children;
  for (const auto& [child, record] : runtime.handles) {
    if (record.parent == handle) {
      children.push_back(child);
    }
  }
  for (const std::uint64_t child : children) {
    DestroyHandle(runtime, child);
  }
  runtime.handles.erase(handle);
}

XrResult DestroyLogged(std::uint64_t handle, HandleKind kind, const std::string& call) {
  Runtime& runtime = TheRuntime();
  const std::lock_guard<std::mutex> lock(runtime.mutex);
  const HandleRecord* record = FindHandle(runtime, handle, kind);
  if (record == nullptr) {
    return XR_ERROR_HANDLE_INVALID;
  }
  Log(runtime, record->label.empty() ? call : call + " " + record->label);
  DestroyHandle(runtime, handle);
  return XR_SUCCESS;
}

bool HasType(const void* structure, XrStructureType type) {
  return structure != nullptr && *static_cast<const XrStructureType*>(structure) == type;
}

bool Enabled(const Runtime& runtime, const std::string& extension) {
  return runtime.enabledExtensions.count(extension) != 0;
}

bool Supports(const Runtime& runtime, const std::string& feature) {
  const auto found = runtime.support.find(feature);
  return found != runtime.support.end() && found->second;
}

bool ValidPose(const XrPosef& pose) {
  const XrQuaternionf& q = pose.orientation;
  const double length = std::sqrt(double(q.x) * q.x + double(q.y) * q.y + double(q.z) * q.z + double(q.w) * q.w);
  return std::abs(length - 1.0) < 0.01;
}

XrTime NowTime() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool WellFormedPath(const char* text) {
  if (text == nullptr || text[0] != '/') {
    return false;
  }
  const std::string path(text);
  if (path.size() < 2 || path.back() == '/' || path.find("//") != std::string::npos) {
    return false;
  }
  for (const char c : path) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                         c == '/';
    if (!allowed) {
      return false;
    }
  }
  return true;
}

XrPath InternPath(Runtime& runtime, const std::string& text) {
  for (std::size_t i = 0; i < runtime.paths.size(); ++i) {
    if (runtime.paths[i] == text) {
      return i + 1;
    }
  }
  runtime.paths.push_back(text);
  return runtime.paths.size();
}

std::string PathText(const Runtime& runtime, XrPath path) {
  return path >= 1 && path <= runtime.paths.size() ? runtime.paths[path - 1] : std::string();
}

}  // namespace nuvesta::distributed::openxr_test_runtime

using nuvesta::distributed::openxr_test_runtime::PoseFrom;
using nuvesta::distributed::openxr_test_runtime::Runtime;
using nuvesta::distributed::openxr_test_runtime::TheRuntime;

#define NXRT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::unique_lock<std::mutex> Lock(Runtime& runtime) { return std::unique_lock<std::mutex>(runtime.mutex); }

std::string InputKey(const char* action, const char* hand) { return std::string(action) + " " + hand; }

}  // namespace

NXRT_EXPORT void nxrt_Reset(void) {
  Runtime& runtime = TheRuntime();
  const auto lock = Lock(runtime);
  runtime.Reset();
  runtime.frameReleased.notify_all();
}

NXRT_EXPORT void nxrt_SetOfferedExtensions(const char* names) {
  Runtime& runtime = TheRuntime();
  const auto lock = Lock(runtime);
  runtime.offeredExtensions = nuvesta::distributed::openxr_test_runtime::SplitNames(names);
}

NXRT_EXPORT void nxrt_SetSystemSupport(const char* feature, int32_t supported) {
  Runtime& runtime = TheRuntime();
  const auto lock = Lock(runtime);
  runtime.support[feature] = supported != 0;
}

NXRT_EXPORT void nxrt_SetReferenceSpaces(const int32_t* types, uint32_t count) {
  Runtime& runtime = TheRuntime();
  const auto lock = Lock(runtime);
  runtime.referenceSpaces.clear();
  for (uint32_t i = 0; i < count; ++i) {
    runtime.referenceSpaces.push_back(static_cast<XrReferenceSpaceType>(types[i]));
  }
}

NXRT_EXPORT void nxrt_SetD3D11Requirement(uint32_t luidLowPart, int32_t luidHighPart, int32_t minFeatureLevel) {
  Runtime& runtime = TheRuntime();
  const auto lock = Lock(runtime);
  runtime.adapterLuidLowPart = luidLowPart;
  runtime.adapterLuidHighPart = luidHighPart;
  runtime.minFeatureLevel = minFeatureLevel;
}

NXRT_EXPORT void nxrt_SetAutomaticSessionStates(int32_t enabled) {
  Runtime& runtime = TheRuntime();
  const auto lock = Lock(runtime);
  runtime.automaticStates = enabled != 0;
}

NXRT_EXPORT void nxrt_QueueSessionState(int32_t state) {
  Runtime& runtime = TheRuntime();
  const auto lock = Lock(runtime);
  runtime.state = static_cast<XrSessionState>(state);
  runtime.events.push_back({false, state});
}

NXRT_EXPORT void nxrt_QueueUserPresence(int32_t present) {
  Runtime& runtime = TheRuntime();
  const auto lock = Lock(runtime);
  runtime.events.push_back({true, present});
}

NXRT_EXPORT void nxrt_FailCall(const char* call, int32_t result, int32_t times) {
  Runtime& runtime = TheRuntime();
  const auto lock = Lock(runtime);
  runtime.failures[call] = {static_cast<XrResult>(result), times};
}

NXRT_EXPORT void nxrt_SetFramePeriodNanoseconds(int64_t period) {
  Runtime& runtime = TheRuntime();
  const auto lock = Lock(runtime);
  runtime.framePeriodNanoseconds = period > 0 ? period : 1;
}

NXRT_EXPORT void nxrt_HoldFrames(int32_t hold) {
  Runtime& runtime = TheRuntime();
  const auto lock = Lock(runtime);
  runtime.holdFrames = hold != 0;
  runtime.frameReleased.notify_all();
}

NXRT_EXPORT int32_t nxrt_FrameWaiters(void) {
  Runtime& runtime = TheRuntime();
  const auto lock = Lock(runtime);
  return runtime.frameWaiters;
}

NXRT_EXPORT void nxrt_SetBooleanAction(const char* action, const char* hand, int32_t active, int32_t value) {
  Runtime& runtime = TheRuntime();
  const auto lock = Lock(runtime);
  auto& input = runtime.inputs[InputKey(action, hand)];
  input.active = active != 0;
  input.boolean = value != 0;
}

NXRT_EXPORT void nxrt_SetFloatAction(const char* action, const char* hand, int32_t active, float value) {
  Runtime& runtime = TheRuntime();
  const auto lock = Lock(runtime);
  auto& input = runtime.inputs[InputKey(action, hand)];
  input.active = active != 0;
  input.scalar = value;
}

NXRT_EXPORT void nxrt_SetVector2Action(const char* action, const char* hand, int32_t active, float x, float y) {
  Runtime& runtime = TheRuntime();
  const auto lock = Lock(runtime);
  auto& input = runtime.inputs[InputKey(action, hand)];
  input.active = active != 0;
  input.vector = {x, y};
}

NXRT_EXPORT void nxrt_SetPoseAction(const char* action, const char* hand, int32_t active) {
  Runtime& runtime = TheRuntime();
  const auto lock = Lock(runtime);
  runtime.inputs[InputKey(action, hand)].active = active != 0;
}

NXRT_EXPORT void nxrt_SetSpaceLocation(const char* space, uint64_t locationFlags, const float pose[7],
                                       uint64_t velocityFlags, const float velocities[6]) {
  Runtime& runtime = TheRuntime();
  const auto lock = Lock(runtime);
  runtime.locations[space] = {locationFlags,
                              PoseFrom(pose),
                              velocityFlags,
                              {velocities[0], velocities[1], velocities[2]},
                              {velocities[3], velocities[4], velocities[5]}};
}

NXRT_EXPORT void nxrt_SetEyeGaze(int32_t eye, int32_t valid, const float pose[7]) {
  Runtime& runtime = TheRuntime();
  const auto lock = Lock(runtime);
  runtime.gazes.at(static_cast<std::size_t>(eye)) = {valid != 0, PoseFrom(pose)};
}

NXRT_EXPORT void nxrt_SetExpressions(const char* tracker, int32_t valid, const float* weights, uint32_t weightCount,
                                     const float* confidences, uint32_t confidenceCount) {
  Runtime& runtime = TheRuntime();
  const auto lock = Lock(runtime);
  runtime.expressions[tracker] = {valid != 0, std::vector<float>(weights, weights + weightCount),
                                  std::vector<float>(confidences, confidences + confidenceCount)};
}

NXRT_EXPORT size_t nxrt_CopyLog(char* buffer, size_t capacity) {
  Runtime& runtime = TheRuntime();
  const auto lock = Lock(runtime);
  std::string text;
  for (const std::string& line : runtime.log) {
    text += line;
    text += '\n';
  }
  if (buffer != nullptr && capacity > 0) {
    const size_t copied = std::min(capacity - 1, text.size());
    std::memcpy(buffer, text.data(), copied);
    buffer[copied] = '\0';
  }
  return text.size();
}
