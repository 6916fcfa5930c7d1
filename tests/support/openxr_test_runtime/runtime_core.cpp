// Instance, system, session, reference spaces, events, frames and space location of the test runtime.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include <openxr/openxr_reflection.h>

#include "tests/support/openxr_test_runtime/runtime_state.h"

namespace nuvesta::distributed::openxr_test_runtime {
namespace {

using Lock = std::unique_lock<std::mutex>;

// The one system id GetSystem hands out. GetSystemProperties, GetD3D11GraphicsRequirements and
// CreateSession answer XR_ERROR_SYSTEM_INVALID for any other id.
constexpr std::uint64_t kSystemId = 1;
// Upper bound on how long WaitFrame stays blocked while frames are held. If a test never releases
// the hold, xrWaitFrame still returns after this long.
constexpr auto kLongestFrameHold = std::chrono::seconds(30);

// Expands the reflection header's XrResult list into one case per enumerator, each returning its
// own name as text. Values outside that list return nullptr, and ResultToString turns them into an
// XR_UNKNOWN_ text.
const char* ResultName(XrResult result) {
  switch (result) {
#define NXRT_RESULT_NAME(name, value) \
  case name:                          \
    return #name;
    XR_LIST_ENUM_XrResult(NXRT_RESULT_NAME)
#undef NXRT_RESULT_NAME
  }
  return nullptr;
}

// Label for the log line and the handle record of a reference space. LOCAL_FLOOR is matched in the
// default branch against kReferenceSpaceLocalFloor. Any other unlisted type is written as its
// number, so a type of 7 gives "7".
std::string ReferenceSpaceName(XrReferenceSpaceType type) {
  switch (type) {
    case XR_REFERENCE_SPACE_TYPE_VIEW:
      return "VIEW";
    case XR_REFERENCE_SPACE_TYPE_LOCAL:
      return "LOCAL";
    case XR_REFERENCE_SPACE_TYPE_STAGE:
      return "STAGE";
    default:
      return type == kReferenceSpaceLocalFloor ? "LOCAL_FLOOR" : std::to_string(type);
  }
}

// Writes a packed XrVersion as major.minor.patch; XR_MAKE_VERSION(1, 0, 34) gives "1.0.34".
std::string VersionText(XrVersion version) {
  return std::to_string(XR_VERSION_MAJOR(version)) + "." + std::to_string(XR_VERSION_MINOR(version)) + "." +
         std::to_string(XR_VERSION_PATCH(version));
}

// A session handle counts only when the handle table holds it with the Session kind, so an
// instance or space handle passed here fails.
bool ValidSession(Runtime& runtime, XrSession session) {
  return FindHandle(runtime, Raw(session), HandleKind::Session) != nullptr;
}

// Same check as ValidSession, but for the Instance kind.
bool ValidInstance(Runtime& runtime, XrInstance instance) {
  return FindHandle(runtime, Raw(instance), HandleKind::Instance) != nullptr;
}

// Logs a session call with its result, which it passes on.
XrResult LoggedResult(Runtime& runtime, const std::string& call, XrResult result) {
  // Logs every outcome, success included; a successful xrBeginSession logs "xrBeginSession
  // result=0".
  Log(runtime, call + " result=" + std::to_string(result));
  return result;
}

// Moves runtime.state at once, before the application polls the event. The READY check in
// BeginSession and the STOPPING check in EndSession therefore see queued states that have not yet
// been polled. The false marks the event as a session state change rather than a presence change.
void QueueState(Runtime& runtime, XrSessionState state) {
  runtime.state = state;
  runtime.events.push_back({false, state});
}

// Names a state for the "xrPollEvent XR_SESSION_STATE_<name>" log line; a value missing from the
// reflection list is written as its number.
std::string SessionStateName(XrSessionState state) {
  switch (state) {
#define NXRT_STATE_NAME(name, value) \
  case name:                         \
    return #name;
    XR_LIST_ENUM_XrSessionState(NXRT_STATE_NAME)
#undef NXRT_STATE_NAME
  }
  return std::to_string(state);
}

// A reference space the session may create. The list is the script's, LOCAL_FLOOR included whatever the instance
// enabled, as an OpenXR 1.1 runtime lists it; creating LOCAL_FLOOR still takes the extension on this 1.0 instance.
bool CreatableSpace(const Runtime& runtime, XrReferenceSpaceType type) {
  // Only types in the scripted list (nxrt_SetReferenceSpaces) can be created at all.
  const bool listed =
      std::find(runtime.referenceSpaces.begin(), runtime.referenceSpaces.end(), type) != runtime.referenceSpaces.end();
  // LOCAL_FLOOR additionally needs XR_EXT_local_floor among the enabled extensions. Every other
  // listed type is creatable as soon as it is listed.
  return listed && (type != kReferenceSpaceLocalFloor || Enabled(runtime, "XR_EXT_local_floor"));
}

// Two-call idiom with no scripted failure and no log line. The layer name must be null because no
// layer extensions are reported. Capacity 0 only reports the count, and a too-small capacity
// fails.
XrResult XRAPI_CALL EnumerateInstanceExtensionProperties(const char* layerName, uint32_t capacity, uint32_t* count,
                                                         XrExtensionProperties* properties) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (layerName != nullptr || count == nullptr || (capacity > 0 && properties == nullptr)) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // The count is written before the capacity checks, so a caller that got
  // XR_ERROR_SIZE_INSUFFICIENT can read the size it needs and retry.
  const auto offered = static_cast<uint32_t>(runtime.offeredExtensions.size());
  *count = offered;
  if (capacity == 0) {
    return XR_SUCCESS;
  }
  if (capacity < offered) {
    return XR_ERROR_SIZE_INSUFFICIENT;
  }
  for (uint32_t i = 0; i < offered; ++i) {
    // Each output element must carry its type. A mistyped element fails the call, but the elements
    // before it have already been filled.
    if (properties[i].type != XR_TYPE_EXTENSION_PROPERTIES) {
      return XR_ERROR_VALIDATION_FAILURE;
    }
    // snprintf always terminates; names longer than XR_MAX_EXTENSION_NAME_SIZE - 1 characters are
    // cut.
    std::snprintf(properties[i].extensionName, XR_MAX_EXTENSION_NAME_SIZE, "%s",
                  runtime.offeredExtensions[i].c_str());
    // Every offered extension reports version 1.
    properties[i].extensionVersion = 1;
  }
  return XR_SUCCESS;
}

XrResult XRAPI_CALL CreateInstance(const XrInstanceCreateInfo* info, XrInstance* instance) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  // A scripted failure is answered before any validation, so nxrt_FailCall takes effect even on a
  // malformed call.
  if (const auto scripted = ScriptedResult(runtime, "xrCreateInstance")) {
    return *scripted;
  }
  if (!HasType(info, XR_TYPE_INSTANCE_CREATE_INFO) || instance == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // Only one instance can exist at a time; DestroyInstance clears runtime.instance so another can
  // be created.
  if (runtime.instance != 0) {
    return XR_ERROR_LIMIT_REACHED;
  }
  const XrApplicationInfo& application = info->applicationInfo;
  // The names are fixed-size arrays; strnlen reaching the array size means no terminator lies
  // inside it.
  if (strnlen(application.applicationName, XR_MAX_APPLICATION_NAME_SIZE) == XR_MAX_APPLICATION_NAME_SIZE ||
      strnlen(application.engineName, XR_MAX_ENGINE_NAME_SIZE) == XR_MAX_ENGINE_NAME_SIZE) {
    return XR_ERROR_VALIDATION_FAILURE;  // not terminated
  }
  if (application.applicationName[0] == '\0') {
    return XR_ERROR_NAME_INVALID;
  }
  // Only the major version is checked, so any 1.x.y is accepted.
  if (XR_VERSION_MAJOR(application.apiVersion) != 1) {
    return XR_ERROR_API_VERSION_UNSUPPORTED;
  }
  std::string extensions;
  std::set<std::string> enabled;
  // All names are checked before any state changes, so the first unoffered name fails the whole
  // call and leaves no instance. A duplicate name collapses in the set but appears twice in the
  // log text.
  for (uint32_t i = 0; i < info->enabledExtensionCount; ++i) {
    const std::string name = info->enabledExtensionNames[i];
    bool offered = false;
    for (const std::string& candidate : runtime.offeredExtensions) {
      offered = offered || candidate == name;
    }
    if (!offered) {
      return XR_ERROR_EXTENSION_NOT_PRESENT;
    }
    enabled.insert(name);
    // Comma-joined for the log, in request order, for example
    // "XR_KHR_D3D11_enable,XR_MND_headless".
    extensions += (i == 0 ? "" : ",") + name;
  }
  runtime.instance = AddHandle(runtime, {HandleKind::Instance, 0, "instance"});
  runtime.enabledExtensions = enabled;
  // Each new instance must query the D3D11 requirements again before CheckGraphicsBinding accepts
  // a D3D11 binding.
  runtime.requirementsQueried = false;
  *instance = Make<XrInstance>(runtime.instance);
  Log(runtime, std::string("xrCreateInstance application=") + application.applicationName +
                   " applicationVersion=" + std::to_string(application.applicationVersion) +
                   " engine=" + application.engineName + " engineVersion=" +
                   std::to_string(application.engineVersion) + " api=" + VersionText(application.apiVersion) +
                   " layers=" + std::to_string(info->enabledApiLayerCount) + " extensions=" + extensions);
  return XR_SUCCESS;
}

// No scripted failure applies here. The resets let a following CreateInstance pass its LIMIT check
// and start with no session, no enabled extensions and an empty event queue.
XrResult XRAPI_CALL DestroyInstance(XrInstance instance) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (!ValidInstance(runtime, instance)) {
    return XR_ERROR_HANDLE_INVALID;
  }
  Log(runtime, "xrDestroyInstance");
  DestroyHandle(runtime, Raw(instance));
  runtime.instance = 0;
  runtime.session = 0;
  runtime.running = false;
  runtime.actionSetsAttached = false;
  runtime.enabledExtensions.clear();
  runtime.events.clear();
  return XR_SUCCESS;
}

XrResult XRAPI_CALL GetInstanceProperties(XrInstance instance, XrInstanceProperties* properties) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrGetInstanceProperties")) {
    return *scripted;
  }
  if (!ValidInstance(runtime, instance)) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (!HasType(properties, XR_TYPE_INSTANCE_PROPERTIES)) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // Fixed runtime version 3.2.70000 and name; nothing here is scripted.
  properties->runtimeVersion = XR_MAKE_VERSION(3, 2, 70000);
  std::snprintf(properties->runtimeName, XR_MAX_RUNTIME_NAME_SIZE, "%s", "Nuvesta OpenXR test runtime");
  return XR_SUCCESS;
}

XrResult XRAPI_CALL ResultToString(XrInstance instance, XrResult value, char buffer[XR_MAX_RESULT_STRING_SIZE]) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrResultToString")) {
    return *scripted;
  }
  if (!ValidInstance(runtime, instance)) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (buffer == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  const char* name = ResultName(value);
  if (name != nullptr) {
    std::snprintf(buffer, XR_MAX_RESULT_STRING_SIZE, "%s", name);
  } else {
    // Values without a name get sign-based text, so -99999 becomes "XR_UNKNOWN_FAILURE_-99999" and
    // 5000 becomes "XR_UNKNOWN_SUCCESS_5000".
    std::snprintf(buffer, XR_MAX_RESULT_STRING_SIZE, "XR_UNKNOWN_%s_%d", value < 0 ? "FAILURE" : "SUCCESS",
                  static_cast<int>(value));
  }
  return XR_SUCCESS;
}

XrResult XRAPI_CALL GetSystem(XrInstance instance, const XrSystemGetInfo* info, XrSystemId* systemId) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrGetSystem")) {
    return *scripted;
  }
  if (!ValidInstance(runtime, instance)) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (!HasType(info, XR_TYPE_SYSTEM_GET_INFO) || systemId == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  // Only head-mounted displays are offered; any other form factor fails before systemId is
  // written.
  if (info->formFactor != XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY) {
    return XR_ERROR_FORM_FACTOR_UNSUPPORTED;
  }
  *systemId = kSystemId;
  return XR_SUCCESS;
}

// Fills one structure of the properties chain; false for a structure the enabled extensions do not define.
bool FillSystemProperty(const Runtime& runtime, XrBaseOutStructure* property, std::string& names) {
  const XrStructureType type = property->type;
  if (type == kSystemUserPresenceProperties && Enabled(runtime, "XR_EXT_user_presence")) {
    reinterpret_cast<SystemUserPresenceProperties*>(property)->supportsUserPresence = Supports(runtime, "userPresence");
    names += " userPresence";
  } else if (type == kSystemEyeTrackingProperties && Enabled(runtime, "XR_FB_eye_tracking_social")) {
    reinterpret_cast<SystemEyeTrackingProperties*>(property)->supportsEyeTracking = Supports(runtime, "eyeTracking");
    names += " eyeTracking";
  } else if (type == kSystemFaceTrackingProperties && Enabled(runtime, "XR_FB_face_tracking")) {
    reinterpret_cast<SystemFaceTrackingProperties*>(property)->supportsFaceTracking =
        Supports(runtime, "faceTracking");
    names += " faceTracking";
  } else if (type == kSystemFaceTrackingProperties2 && Enabled(runtime, "XR_FB_face_tracking2")) {
    auto* face2 = reinterpret_cast<SystemFaceTrackingProperties2*>(property);
    face2->supportsVisualFaceTracking = Supports(runtime, "visualFaceTracking2");
    face2->supportsAudioFaceTracking = Supports(runtime, "audioFaceTracking2");
    names += " faceTracking2";
  } else if (type == kSystemFacialTrackingProperties && Enabled(runtime, "XR_HTC_facial_tracking")) {
    auto* facial = reinterpret_cast<SystemFacialTrackingProperties*>(property);
    facial->supportEyeFacialTracking = Supports(runtime, "eyeFacialTrackingHTC");
    facial->supportLipFacialTracking = Supports(runtime, "lipFacialTrackingHTC");
    names += " facialTrackingHTC";
  } else {
    // An unknown structure, or one whose extension the instance did not enable, makes
    // GetSystemProperties fail validation.
    return false;
  }
  return true;
}

XrResult XRAPI_CALL GetSystemProperties(XrInstance instance, XrSystemId systemId, XrSystemProperties* properties) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrGetSystemProperties")) {
    return *scripted;
  }
  if (!ValidInstance(runtime, instance)) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (systemId != kSystemId) {
    return XR_ERROR_SYSTEM_INVALID;
  }
  if (!HasType(properties, XR_TYPE_SYSTEM_PROPERTIES)) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  std::string names;
  // The chain is walked before the base fields are written. A failing structure therefore leaves
  // the base untouched, but earlier chained structures already filled.
  for (auto* property = static_cast<XrBaseOutStructure*>(properties->next); property != nullptr;
       property = property->next) {
    if (!FillSystemProperty(runtime, property, names)) {
      return XR_ERROR_VALIDATION_FAILURE;
    }
  }
  properties->systemId = kSystemId;
  properties->vendorId = 0x0bb4;
  std::snprintf(properties->systemName, XR_MAX_SYSTEM_NAME_SIZE, "%s", "Test headset");
  // Maximum swapchain images of 2048 by 2048, and 16 composition layers.
  properties->graphicsProperties = {2048, 2048, 16};
  // Reports both orientation and position tracking.
  properties->trackingProperties = {XR_TRUE, XR_TRUE};
  // An empty chain logs "xrGetSystemProperties chain:"; a user presence and eye tracking chain
  // logs "xrGetSystemProperties chain: userPresence eyeTracking".
  Log(runtime, "xrGetSystemProperties chain:" + names);
  return XR_SUCCESS;
}

// Reports the scripted adapter LUID and feature level. It registers only with XR_KHR_D3D11_enable
// (see AddInstanceFunctions).
XrResult XRAPI_CALL GetD3D11GraphicsRequirements(XrInstance instance, XrSystemId systemId,
                                                 GraphicsRequirementsD3D11* requirements) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrGetD3D11GraphicsRequirementsKHR")) {
    return *scripted;
  }
  if (!ValidInstance(runtime, instance)) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (systemId != kSystemId) {
    return XR_ERROR_SYSTEM_INVALID;
  }
  if (!HasType(requirements, kGraphicsRequirementsD3D11)) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  requirements->adapterLuidLowPart = runtime.adapterLuidLowPart;
  requirements->adapterLuidHighPart = runtime.adapterLuidHighPart;
  requirements->minFeatureLevel = runtime.minFeatureLevel;
  // This flag is what CheckGraphicsBinding demands before it accepts a D3D11 binding.
  runtime.requirementsQueried = true;
  Log(runtime, "xrGetD3D11GraphicsRequirementsKHR");
  return XR_SUCCESS;
}

// The graphics binding of a session create info: "d3d11", "none", or an error.
XrResult CheckGraphicsBinding(const Runtime& runtime, const XrSessionCreateInfo* info, std::string& binding) {
  binding = "none";
  for (auto* next = static_cast<const XrBaseInStructure*>(info->next); next != nullptr; next = next->next) {
    // binding != "none" catches a second D3D11 binding in the same chain.
    if (next->type != kGraphicsBindingD3D11 || !Enabled(runtime, "XR_KHR_D3D11_enable") || binding != "none") {
      return XR_ERROR_VALIDATION_FAILURE;
    }
    if (reinterpret_cast<const GraphicsBindingD3D11*>(next)->device == nullptr) {
      return XR_ERROR_GRAPHICS_DEVICE_INVALID;
    }
    if (!runtime.requirementsQueried) {
      return XR_ERROR_GRAPHICS_REQUIREMENTS_CALL_MISSING;
    }
    binding = "d3d11";
  }
  if (binding == "none" && !Enabled(runtime, "XR_MND_headless")) {
    return XR_ERROR_GRAPHICS_DEVICE_INVALID;
  }
  return XR_SUCCESS;
}

XrResult XRAPI_CALL CreateSession(XrInstance instance, const XrSessionCreateInfo* info, XrSession* session) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrCreateSession")) {
    return *scripted;
  }
  if (!ValidInstance(runtime, instance)) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // Only zero create flags are accepted.
  if (!HasType(info, XR_TYPE_SESSION_CREATE_INFO) || session == nullptr || info->createFlags != 0) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (info->systemId != kSystemId) {
    return XR_ERROR_SYSTEM_INVALID;
  }
  // One session at a time; DestroySession or DestroyInstance clears runtime.session.
  if (runtime.session != 0) {
    return XR_ERROR_LIMIT_REACHED;
  }
  std::string binding;
  if (const XrResult checked = CheckGraphicsBinding(runtime, info, binding); checked != XR_SUCCESS) {
    return checked;
  }
  runtime.session = AddHandle(runtime, {HandleKind::Session, Raw(instance), "session"});
  // Headless sessions skip BeginSession's stereo check, and WaitFrame never tells them to render.
  runtime.headless = binding == "none";
  // Per-session flags start over, so frame order state left by a destroyed session cannot carry
  // into this one.
  runtime.running = false;
  runtime.exitRequested = false;
  runtime.actionSetsAttached = false;
  runtime.frameWaited = false;
  runtime.frameBegun = false;
  *session = Make<XrSession>(runtime.session);
  Log(runtime, "xrCreateSession binding=" + binding);
  // IDLE is always queued; READY is queued only in automatic mode. Otherwise the test must queue
  // READY itself before BeginSession can succeed.
  QueueState(runtime, XR_SESSION_STATE_IDLE);
  if (runtime.automaticStates) {
    QueueState(runtime, XR_SESSION_STATE_READY);
  }
  return XR_SUCCESS;
}

// No scripted failure applies here. Resetting the state to UNKNOWN means a later BeginSession on a
// new session waits for READY again.
XrResult XRAPI_CALL DestroySession(XrSession session) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (!ValidSession(runtime, session)) {
    return XR_ERROR_HANDLE_INVALID;
  }
  Log(runtime, "xrDestroySession");
  DestroyHandle(runtime, Raw(session));
  runtime.session = 0;
  runtime.running = false;
  runtime.actionSetsAttached = false;
  runtime.state = XR_SESSION_STATE_UNKNOWN;
  return XR_SUCCESS;
}

XrResult XRAPI_CALL BeginSession(XrSession session, const XrSessionBeginInfo* info) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  // The handle is checked before the scripted result, so a failure scripted for xrBeginSession is
  // answered only on a valid session.
  if (!ValidSession(runtime, session)) {
    return XR_ERROR_HANDLE_INVALID;
  }
  XrResult result = XR_SUCCESS;
  // Checks run in this order, and the first failing one decides the result, which is logged
  // whatever it is.
  if (const auto scripted = ScriptedResult(runtime, "xrBeginSession")) {
    result = *scripted;
  } else if (!HasType(info, XR_TYPE_SESSION_BEGIN_INFO)) {
    result = XR_ERROR_VALIDATION_FAILURE;
  } else if (runtime.running) {
    result = XR_ERROR_SESSION_RUNNING;
  } else if (runtime.state != XR_SESSION_STATE_READY) {
    result = XR_ERROR_SESSION_NOT_READY;
  } else if (!runtime.headless && info->primaryViewConfigurationType != XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO) {
    result = XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED;
  }
  if (LoggedResult(runtime, "xrBeginSession", result) != XR_SUCCESS) {
    return result;
  }
  runtime.running = true;
  // Three events are queued in one go; because QueueState moves runtime.state, the session counts
  // as FOCUSED straight away.
  if (runtime.automaticStates) {
    QueueState(runtime, XR_SESSION_STATE_SYNCHRONIZED);
    QueueState(runtime, XR_SESSION_STATE_VISIBLE);
    QueueState(runtime, XR_SESSION_STATE_FOCUSED);
  }
  return XR_SUCCESS;
}

// No scripted failure applies. The session must be running and already at STOPPING, which in
// automatic mode only RequestExitSession queues.
XrResult XRAPI_CALL EndSession(XrSession session) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (!ValidSession(runtime, session)) {
    return XR_ERROR_HANDLE_INVALID;
  }
  XrResult result = XR_SUCCESS;
  if (!runtime.running) {
    result = XR_ERROR_SESSION_NOT_RUNNING;
  } else if (runtime.state != XR_SESSION_STATE_STOPPING) {
    result = XR_ERROR_SESSION_NOT_STOPPING;
  }
  if (LoggedResult(runtime, "xrEndSession", result) != XR_SUCCESS) {
    return result;
  }
  runtime.running = false;
  if (runtime.automaticStates) {
    // Without an exit request the session stays IDLE. With one, EXITING follows IDLE, so the
    // application polls both in that order.
    QueueState(runtime, XR_SESSION_STATE_IDLE);
    if (runtime.exitRequested) {
      QueueState(runtime, XR_SESSION_STATE_EXITING);
    }
  }
  return XR_SUCCESS;
}

// As a runtime does, the session steps down from where it is to STOPPING, where the application may end it.
XrResult XRAPI_CALL RequestExitSession(XrSession session) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (!ValidSession(runtime, session)) {
    return XR_ERROR_HANDLE_INVALID;
  }
  XrResult result = XR_SUCCESS;
  if (const auto scripted = ScriptedResult(runtime, "xrRequestExitSession")) {
    result = *scripted;
  } else if (!runtime.running) {
    result = XR_ERROR_SESSION_NOT_RUNNING;
  } else if (runtime.state == XR_SESSION_STATE_LOSS_PENDING) {
    result = XR_ERROR_SESSION_LOST;
  }
  if (LoggedResult(runtime, "xrRequestExitSession", result) != XR_SUCCESS) {
    return result;
  }
  // Recorded in either mode, because EndSession reads it in automatic mode to decide on EXITING.
  runtime.exitRequested = true;
  if (!runtime.automaticStates) {
    return XR_SUCCESS;
  }
  // Each QueueState moves runtime.state before the next test reads it. From FOCUSED this queues
  // VISIBLE, SYNCHRONIZED and STOPPING; from VISIBLE it queues SYNCHRONIZED and STOPPING; from any
  // other state only STOPPING.
  if (runtime.state == XR_SESSION_STATE_FOCUSED) {
    QueueState(runtime, XR_SESSION_STATE_VISIBLE);
  }
  if (runtime.state == XR_SESSION_STATE_VISIBLE) {
    QueueState(runtime, XR_SESSION_STATE_SYNCHRONIZED);
  }
  QueueState(runtime, XR_SESSION_STATE_STOPPING);
  return XR_SUCCESS;
}

XrResult XRAPI_CALL PollEvent(XrInstance instance, XrEventDataBuffer* buffer) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrPollEvent")) {
    return *scripted;
  }
  if (!ValidInstance(runtime, instance)) {
    return XR_ERROR_HANDLE_INVALID;
  }
  // A chained structure on the event buffer is refused.
  if (!HasType(buffer, XR_TYPE_EVENT_DATA_BUFFER) || buffer->next != nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (runtime.events.empty()) {
    return XR_EVENT_UNAVAILABLE;
  }
  // Events come out first in, first out, as QueueState and the presence queue put them in.
  const QueuedEvent event = runtime.events.front();
  runtime.events.pop_front();
  // The varying area is zeroed, so bytes past the event structure read 0 whatever the buffer held
  // before.
  std::memset(buffer->varying, 0, sizeof(buffer->varying));
  if (event.presence) {
    auto* changed = reinterpret_cast<EventUserPresenceChanged*>(buffer);
    *changed = {kEventUserPresenceChanged, nullptr, Make<XrSession>(runtime.session), event.value != 0};
  } else {
    auto* changed = reinterpret_cast<XrEventDataSessionStateChanged*>(buffer);
    *changed = {XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED, nullptr, Make<XrSession>(runtime.session),
                static_cast<XrSessionState>(event.value), NowTime()};
    Log(runtime, "xrPollEvent " + SessionStateName(changed->state));
  }
  return XR_SUCCESS;
}

// Same two-call idiom as the extension enumeration. LOCAL_FLOOR appears here whenever the script
// lists it, even though CreatableSpace refuses it without the extension.
XrResult XRAPI_CALL EnumerateReferenceSpaces(XrSession session, uint32_t capacity, uint32_t* count,
                                             XrReferenceSpaceType* spaces) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrEnumerateReferenceSpaces")) {
    return *scripted;
  }
  if (!ValidSession(runtime, session)) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (count == nullptr || (capacity > 0 && spaces == nullptr)) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  const std::vector<XrReferenceSpaceType>& listed = runtime.referenceSpaces;
  *count = static_cast<uint32_t>(listed.size());
  if (capacity == 0) {
    return XR_SUCCESS;
  }
  if (capacity < listed.size()) {
    return XR_ERROR_SIZE_INSUFFICIENT;
  }
  std::copy(listed.begin(), listed.end(), spaces);
  return XR_SUCCESS;
}

XrResult XRAPI_CALL CreateReferenceSpace(XrSession session, const XrReferenceSpaceCreateInfo* info, XrSpace* space) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrCreateReferenceSpace")) {
    return *scripted;
  }
  if (!ValidSession(runtime, session)) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (!HasType(info, XR_TYPE_REFERENCE_SPACE_CREATE_INFO) || space == nullptr) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (!CreatableSpace(runtime, info->referenceSpaceType)) {
    return XR_ERROR_REFERENCE_SPACE_UNSUPPORTED;
  }
  // The pose offset is not stored; it only has to pass ValidPose.
  if (!ValidPose(info->poseInReferenceSpace)) {
    return XR_ERROR_POSE_INVALID;
  }
  // The space records its session as its parent and is labelled with its type name.
  HandleRecord record{HandleKind::Space, Raw(session), ReferenceSpaceName(info->referenceSpaceType)};
  // Only VIEW is keyed to the "view" location that nxrt_SetSpaceLocation scripts. Every other
  // reference space uses the empty key, so it is located from whatever is scripted under "" or
  // from a default ScriptedLocation.
  record.locationKey = info->referenceSpaceType == XR_REFERENCE_SPACE_TYPE_VIEW ? "view" : "";
  Log(runtime, "xrCreateReferenceSpace " + record.label);
  *space = Make<XrSpace>(AddHandle(runtime, record));
  return XR_SUCCESS;
}

XrResult XRAPI_CALL DestroySpace(XrSpace space) {
  // DestroyLogged does the work; it is given the Space kind and the name xrDestroySpace.
  return DestroyLogged(Raw(space), HandleKind::Space, "xrDestroySpace");
}

// Where a space is: unlocated while the pose action behind an action space is inactive.
ScriptedLocation LocationOf(const Runtime& runtime, const HandleRecord& space) {
  // Action spaces carry an inputKey. Such a space is unlocated when its scripted input is
  // inactive, or whenever the session is not FOCUSED. An input with no entry in runtime.inputs is
  // treated as active.
  if (!space.inputKey.empty()) {
    const auto input = runtime.inputs.find(space.inputKey);
    if ((input != runtime.inputs.end() && !input->second.active) || runtime.state != XR_SESSION_STATE_FOCUSED) {
      return {};
    }
  }
  const auto found = runtime.locations.find(space.locationKey);
  // A space with no scripted location gets a default ScriptedLocation.
  return found != runtime.locations.end() ? found->second : ScriptedLocation{};
}

XrResult XRAPI_CALL LocateSpace(XrSpace space, XrSpace baseSpace, XrTime time, XrSpaceLocation* location) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrLocateSpace")) {
    return *scripted;
  }
  const HandleRecord* located = FindHandle(runtime, Raw(space), HandleKind::Space);
  // Both spaces must be live Space handles. The base space and the time are only validated; the
  // scripted location is returned regardless of them.
  if (located == nullptr || FindHandle(runtime, Raw(baseSpace), HandleKind::Space) == nullptr) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (time <= 0) {
    return XR_ERROR_TIME_INVALID;
  }
  if (!HasType(location, XR_TYPE_SPACE_LOCATION)) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  XrSpaceVelocity* velocity = nullptr;
  // The chain may hold at most one XrSpaceVelocity and nothing else.
  for (auto* next = static_cast<XrBaseOutStructure*>(location->next); next != nullptr; next = next->next) {
    if (next->type != XR_TYPE_SPACE_VELOCITY || velocity != nullptr) {
      return XR_ERROR_VALIDATION_FAILURE;
    }
    velocity = reinterpret_cast<XrSpaceVelocity*>(next);
  }
  const ScriptedLocation scripted = LocationOf(runtime, *located);
  location->locationFlags = scripted.flags;
  location->pose = scripted.pose;
  if (velocity != nullptr) {
    velocity->velocityFlags = scripted.velocityFlags;
    velocity->linearVelocity = scripted.linearVelocity;
    velocity->angularVelocity = scripted.angularVelocity;
  }
  return XR_SUCCESS;
}

XrResult XRAPI_CALL WaitFrame(XrSession session, const XrFrameWaitInfo* info, XrFrameState* frameState) {
  Runtime& runtime = TheRuntime();
  // This lock is not const because the condition variable waits below release it and take it back.
  Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrWaitFrame")) {
    return *scripted;
  }
  if (!ValidSession(runtime, session)) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if ((info != nullptr && info->type != XR_TYPE_FRAME_WAIT_INFO) || !HasType(frameState, XR_TYPE_FRAME_STATE)) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (!runtime.running) {
    return XR_ERROR_SESSION_NOT_RUNNING;
  }
  const std::int64_t period = runtime.framePeriodNanoseconds;
  const XrTime now = NowTime();
  // Rounds up to the next whole period. At a period of 11111111 ns and now = 1000000000, now /
  // period is 90, so next is 1011111101. An exact multiple still advances a full period.
  const XrTime next = (now / period + 1) * period;
  // This turns the target back into a steady_clock instant, the clock on which the header says
  // periods are counted.
  const auto wakeAt = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next));
  // Measured before the first wait, so the 30 s limit includes the sleep to the period boundary.
  const auto holdLimit = std::chrono::steady_clock::now() + kLongestFrameHold;
  // Counts callers inside either wait, which is what nxrt_FrameWaiters reports.
  ++runtime.frameWaiters;
  // The predicate is never true, so this sleeps until wakeAt even if notified. The mutex is
  // released meanwhile, so other runtime calls proceed.
  runtime.frameReleased.wait_until(lock, wakeAt, [&] { return false; });
  // While frames are held, this waits for the hold to be lifted or for holdLimit. A timeout
  // returns as if released, with no error.
  runtime.frameReleased.wait_until(lock, holdLimit, [&] { return !runtime.holdFrames; });
  --runtime.frameWaiters;
  // Display is predicted one period after the wake-up; with the numbers above that is 1022222212.
  frameState->predictedDisplayTime = next + period;
  // Only the most recent wait's prediction is kept, so a second WaitFrame before EndFrame changes
  // the displayTime that EndFrame expects.
  runtime.predictedDisplayTime = frameState->predictedDisplayTime;
  frameState->predictedDisplayPeriod = period;
  frameState->shouldRender = !runtime.headless && (runtime.state == XR_SESSION_STATE_VISIBLE ||
                                                   runtime.state == XR_SESSION_STATE_FOCUSED);
  runtime.frameWaited = true;
  return XR_SUCCESS;
}

XrResult XRAPI_CALL BeginFrame(XrSession session, const XrFrameBeginInfo* info) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrBeginFrame")) {
    return *scripted;
  }
  if (!ValidSession(runtime, session)) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (info != nullptr && info->type != XR_TYPE_FRAME_BEGIN_INFO) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (!runtime.running) {
    return XR_ERROR_SESSION_NOT_RUNNING;
  }
  // Each BeginFrame consumes one WaitFrame; two BeginFrame calls in a row without a wait between
  // them give XR_ERROR_CALL_ORDER_INVALID.
  if (!runtime.frameWaited) {
    return XR_ERROR_CALL_ORDER_INVALID;
  }
  runtime.frameWaited = false;
  // Beginning while a begun frame was never ended returns XR_FRAME_DISCARDED, a success code, and
  // the frame stays begun.
  const bool discarded = runtime.frameBegun;
  runtime.frameBegun = true;
  return discarded ? XR_FRAME_DISCARDED : XR_SUCCESS;
}

XrResult XRAPI_CALL EndFrame(XrSession session, const XrFrameEndInfo* info) {
  Runtime& runtime = TheRuntime();
  const Lock lock(runtime.mutex);
  if (const auto scripted = ScriptedResult(runtime, "xrEndFrame")) {
    return *scripted;
  }
  if (!ValidSession(runtime, session)) {
    return XR_ERROR_HANDLE_INVALID;
  }
  if (!HasType(info, XR_TYPE_FRAME_END_INFO) || (info->layerCount > 0 && info->layers == nullptr)) {
    return XR_ERROR_VALIDATION_FAILURE;
  }
  if (!runtime.running) {
    return XR_ERROR_SESSION_NOT_RUNNING;
  }
  if (!runtime.frameBegun) {
    return XR_ERROR_CALL_ORDER_INVALID;
  }
  // Strict where a runtime may be lenient: the frame is displayed at the time its wait predicted.
  if (info->displayTime != runtime.predictedDisplayTime) {
    return XR_ERROR_TIME_INVALID;
  }
  // Only the opaque blend mode is accepted.
  if (info->environmentBlendMode != XR_ENVIRONMENT_BLEND_MODE_OPAQUE) {
    return XR_ERROR_ENVIRONMENT_BLEND_MODE_UNSUPPORTED;
  }
  if (info->layerCount > 0) {
    return XR_ERROR_LAYER_INVALID;  // nothing here could have made a swapchain for a layer
  }
  // Ending clears the begun frame, so the next BeginFrame returns XR_SUCCESS again; framesEnded
  // counts each frame that passed every check.
  runtime.frameBegun = false;
  ++runtime.framesEnded;
  return XR_SUCCESS;
}

}  // namespace

// Registers each entry point under its OpenXR name, together with an extension name. The extension
// is empty for core functions and XR_KHR_D3D11_enable for the D3D11 requirements query.
void AddInstanceFunctions(FunctionTable& table) {
  table["xrEnumerateInstanceExtensionProperties"] = {AsVoidFunction(EnumerateInstanceExtensionProperties), ""};
  table["xrCreateInstance"] = {AsVoidFunction(CreateInstance), ""};
  table["xrDestroyInstance"] = {AsVoidFunction(DestroyInstance), ""};
  table["xrGetInstanceProperties"] = {AsVoidFunction(GetInstanceProperties), ""};
  table["xrResultToString"] = {AsVoidFunction(ResultToString), ""};
  table["xrGetSystem"] = {AsVoidFunction(GetSystem), ""};
  table["xrGetSystemProperties"] = {AsVoidFunction(GetSystemProperties), ""};
  table["xrGetD3D11GraphicsRequirementsKHR"] = {AsVoidFunction(GetD3D11GraphicsRequirements), "XR_KHR_D3D11_enable"};
  table["xrCreateSession"] = {AsVoidFunction(CreateSession), ""};
  table["xrDestroySession"] = {AsVoidFunction(DestroySession), ""};
  table["xrBeginSession"] = {AsVoidFunction(BeginSession), ""};
  table["xrEndSession"] = {AsVoidFunction(EndSession), ""};
  table["xrRequestExitSession"] = {AsVoidFunction(RequestExitSession), ""};
  table["xrPollEvent"] = {AsVoidFunction(PollEvent), ""};
  table["xrEnumerateReferenceSpaces"] = {AsVoidFunction(EnumerateReferenceSpaces), ""};
  table["xrCreateReferenceSpace"] = {AsVoidFunction(CreateReferenceSpace), ""};
  table["xrDestroySpace"] = {AsVoidFunction(DestroySpace), ""};
  table["xrLocateSpace"] = {AsVoidFunction(LocateSpace), ""};
  table["xrWaitFrame"] = {AsVoidFunction(WaitFrame), ""};
  table["xrBeginFrame"] = {AsVoidFunction(BeginFrame), ""};
  table["xrEndFrame"] = {AsVoidFunction(EndFrame), ""};
}

}  // namespace nuvesta::distributed::openxr_test_runtime
