/*
 * Drives an OpenXR runtime as a tracking source. Construction creates the instance, picks D3D11 or
 * headless mode from the offered extensions, records which optional tracking features the system
 * reports, opens the session and reference spaces, then waits until the session reaches a
 * frame-loop state. Each PollSnapshot pumps runtime events and then runs one empty frame (wait,
 * begin, read, end with no layers) to sample tracking at the predicted display time. Event
 * handling, the wait loops and polling share the session state and the running_,
 * shutdownRequested_ and stopPolling_ flags. Shutdown asks the runtime to exit and then destroys
 * trackers, spaces, actions, the action set, the session, the device and the instance, in that
 * order; it runs on a failed construction and in the destructor.
 */
#include "vive_publisher/openxr/openxr_tracking_source.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "vive_publisher/tracking/vive_source_descriptor.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

using platform::GraphicsFeatureLevel;

// Budget for construction to reach a frame-loop state; running out of it makes construction throw.
constexpr std::int64_t kRenderableBudgetMs = 5000;
// Budget each PollSnapshot gives the session to be in a frame-loop state before it throws.
constexpr std::int64_t kFrameLoopBudgetMs = 2000;
// How long teardown waits for the runtime to move the session to STOPPING after asking it to exit; a second stop
// signal ends the process sooner.
constexpr std::int64_t kSessionExitBudgetMs = 1000;
// Pause between event pumps while teardown waits, so the 1000 ms budget allows about 100 pumps.
constexpr std::chrono::milliseconds kSessionExitPause{10};

// Compares at most XR_MAX_EXTENSION_NAME_SIZE characters, so a name without a terminator cannot
// run past its field; an empty list yields false.
bool Offered(const std::vector<XrExtensionProperties>& offered, const char* name) {
  for (const XrExtensionProperties& extension : offered) {
    if (std::strncmp(extension.extensionName, name, XR_MAX_EXTENSION_NAME_SIZE) == 0) {
      return true;
    }
  }
  return false;
}

// The three states in which the session may run frames; it takes an int32 so the stored
// sessionState_ can be passed directly.
bool FrameLoopState(std::int32_t state) {
  return state == XR_SESSION_STATE_SYNCHRONIZED || state == XR_SESSION_STATE_VISIBLE ||
         state == XR_SESSION_STATE_FOCUSED;
}

// snprintf truncates to capacity - 1 characters and always terminates; passing the name through
// "%s" keeps it from being read as a format.
void CopyName(char* field, std::size_t capacity, const char* name) { std::snprintf(field, capacity, "%s", name); }

}  // namespace

// Uses the runtime's own name for the code when an instance exists and the lookup succeeds;
// otherwise falls back to the number, e.g. "XR result -2".
std::string XrResultText(XrInstance instance, XrResult result) {
  if (instance != XR_NULL_HANDLE) {
    char name[XR_MAX_RESULT_STRING_SIZE] = {};
    if (XR_SUCCEEDED(xrResultToString(instance, result, name))) {
      return std::string(name, strnlen(name, sizeof(name)));
    }
  }
  return "XR result " + std::to_string(result);
}

// Only negative results throw, so success codes such as XR_EVENT_UNAVAILABLE pass through.
void ThrowIfXrFailed(XrInstance instance, XrResult result, const std::string& callText) {
  if (XR_FAILED(result)) {
    throw std::runtime_error(callText + " failed: " + XrResultText(instance, result));
  }
}

// The cast through uint32 prints a negative HRESULT as its bit pattern: -2147024809 becomes
// "HRESULT 0x80070057". Sixteen bytes hold all eight hex digits.
std::string HresultText(platform::HResult result) {
  char digits[16];
  std::snprintf(digits, sizeof(digits), "%X", static_cast<unsigned int>(static_cast<std::uint32_t>(result)));
  return std::string("HRESULT 0x") + digits;
}

// Any negative value is a failure; zero and positive codes pass.
void ThrowIfFailedHresult(platform::HResult result, const std::string& callText) {
  if (result < 0) {
    throw std::runtime_error(callText + " failed: " + HresultText(result));
  }
}

// capabilities_ starts at the backend defaults and is narrowed later by GetSystem.
OpenXrTrackingSource::OpenXrTrackingSource(OpenXrSourceEnvironment environment)
    : environment_(std::move(environment)), capabilities_(CapabilitiesForBackend(BackendMode::OpenXr)) {
  try {
    Construct();
  } catch (...) {
    // The loader allows one instance per process: a failed start must not keep it from the next one.
    Shutdown();
    // Rethrows the original error once the partial state is released.
    throw;
  }
}

OpenXrTrackingSource::~OpenXrTrackingSource() {
  try {
    Shutdown();
  } catch (...) {
    // A destructor reports nothing; the runtime is released as far as it lets itself be.
  }
}

// Order matters: system properties need the instance, the D3D11 requirements need systemId_, the
// session needs the device for its binding, and later steps need the session.
void OpenXrTrackingSource::Construct() {
  CreateInstance();
  auto properties = MakeXrStruct<XrInstanceProperties>(XR_TYPE_INSTANCE_PROPERTIES);
  ThrowIfXrFailed(instance_, xrGetInstanceProperties(instance_, &properties), "xrGetInstanceProperties");
  // strnlen bounds the copy in case the runtime fills the whole field without a terminator.
  runtimeName_ = std::string(properties.runtimeName, strnlen(properties.runtimeName, XR_MAX_RUNTIME_NAME_SIZE));
  runtimeVersion_ = properties.runtimeVersion;
  GetSystem();
  // In headless mode no graphics device is made, and the session gets no binding.
  if (!headless_) {
    CreateD3D11Device();
  }
  CreateSession();
  LoadExtensionFunctions();
  CreateActions();
  CreateReferenceSpaces();
  CreateTrackers();
  // Throws if the session stops or does not become renderable within 5000 ms.
  WaitForRenderableSession(kRenderableBudgetMs);
}

void OpenXrTrackingSource::CreateInstance() {
  // Two-call idiom: the first call only asks for the count.
  std::uint32_t count = 0;
  ThrowIfXrFailed(XR_NULL_HANDLE, xrEnumerateInstanceExtensionProperties(nullptr, 0, &count, nullptr),
                  "xrEnumerateInstanceExtensionProperties(count)");
  // Each element carries its type tag, as the runtime requires for the list it fills.
  std::vector<XrExtensionProperties> offered(count, MakeXrStruct<XrExtensionProperties>(XR_TYPE_EXTENSION_PROPERTIES));
  ThrowIfXrFailed(XR_NULL_HANDLE, xrEnumerateInstanceExtensionProperties(nullptr, count, &count, offered.data()),
                  "xrEnumerateInstanceExtensionProperties(list)");
  // The second call may report fewer entries than the first; the vector is trimmed to that count.
  offered.resize(count);

  const bool d3d11Offered = Offered(offered, XR_KHR_D3D11_ENABLE_EXTENSION_NAME);
  localFloorOffered_ = Offered(offered, XR_EXT_LOCAL_FLOOR_EXTENSION_NAME);
  userPresenceOffered_ = Offered(offered, XR_EXT_USER_PRESENCE_EXTENSION_NAME);
  eyeTrackingOffered_ = Offered(offered, XR_FB_EYE_TRACKING_SOCIAL_EXTENSION_NAME);
  faceTrackingOffered_ = Offered(offered, XR_FB_FACE_TRACKING_EXTENSION_NAME);
  faceTracking2Offered_ = Offered(offered, XR_FB_FACE_TRACKING2_EXTENSION_NAME);
  facialTrackingOffered_ = Offered(offered, XR_HTC_FACIAL_TRACKING_EXTENSION_NAME);
  // Headless is chosen only when D3D11 is absent, so D3D11 wins when a runtime offers both.
  headless_ = !d3d11Offered && Offered(offered, XR_MND_HEADLESS_EXTENSION_NAME);
  if (!d3d11Offered && !headless_) {
    throw std::runtime_error("Active OpenXR runtime does not expose XR_KHR_D3D11_enable (or XR_MND_headless)");
  }

  // Exactly one of the graphics or headless extensions is enabled, followed only by optional
  // extensions the runtime listed.
  std::vector<const char*> enabled = {headless_ ? XR_MND_HEADLESS_EXTENSION_NAME : XR_KHR_D3D11_ENABLE_EXTENSION_NAME};
  const std::pair<bool, const char*> optional[] = {
      {localFloorOffered_, XR_EXT_LOCAL_FLOOR_EXTENSION_NAME},
      {userPresenceOffered_, XR_EXT_USER_PRESENCE_EXTENSION_NAME},
      {eyeTrackingOffered_, XR_FB_EYE_TRACKING_SOCIAL_EXTENSION_NAME},
      {faceTrackingOffered_, XR_FB_FACE_TRACKING_EXTENSION_NAME},
      {faceTracking2Offered_, XR_FB_FACE_TRACKING2_EXTENSION_NAME},
      {facialTrackingOffered_, XR_HTC_FACIAL_TRACKING_EXTENSION_NAME}};
  for (const auto& [isOffered, name] : optional) {
    if (isOffered) {
      enabled.push_back(name);
    }
  }

  auto info = MakeXrStruct<XrInstanceCreateInfo>(XR_TYPE_INSTANCE_CREATE_INFO);
  CopyName(info.applicationInfo.applicationName, XR_MAX_APPLICATION_NAME_SIZE, "NuvestaTrackedPoseExample");
  CopyName(info.applicationInfo.engineName, XR_MAX_ENGINE_NAME_SIZE, "nuvesta-distributed");
  info.applicationInfo.applicationVersion = 0;
  info.applicationInfo.engineVersion = 0;
  // The instance asks for the API version the project targets.
  info.applicationInfo.apiVersion = kNuvestaOpenXrApiVersion;
  info.enabledExtensionCount = static_cast<std::uint32_t>(enabled.size());
  info.enabledExtensionNames = enabled.data();
  ThrowIfXrFailed(XR_NULL_HANDLE, xrCreateInstance(&info, &instance_), "xrCreateInstance");
}

void OpenXrTrackingSource::GetSystem() {
  auto getInfo = MakeXrStruct<XrSystemGetInfo>(XR_TYPE_SYSTEM_GET_INFO);
  getInfo.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
  ThrowIfXrFailed(instance_, xrGetSystem(instance_, &getInfo, &systemId_), "xrGetSystem");

  // Resets to defaults, then clears the four optional flags so each is true only if the system
  // below reports support.
  capabilities_ = CapabilitiesForBackend(BackendMode::OpenXr);
  capabilities_.headPresence = false;
  capabilities_.eyes = false;
  capabilities_.face = false;
  capabilities_.lips = false;

  auto properties = MakeXrStruct<XrSystemProperties>(XR_TYPE_SYSTEM_PROPERTIES);
  auto presence = MakeXrStruct<XrSystemUserPresencePropertiesEXT>(XR_TYPE_SYSTEM_USER_PRESENCE_PROPERTIES_EXT);
  auto eyes = MakeXrStruct<XrSystemEyeTrackingPropertiesFB>(XR_TYPE_SYSTEM_EYE_TRACKING_PROPERTIES_FB);
  auto face = MakeXrStruct<XrSystemFaceTrackingPropertiesFB>(XR_TYPE_SYSTEM_FACE_TRACKING_PROPERTIES_FB);
  auto face2 = MakeXrStruct<XrSystemFaceTrackingProperties2FB>(XR_TYPE_SYSTEM_FACE_TRACKING_PROPERTIES2_FB);
  auto facial = MakeXrStruct<XrSystemFacialTrackingPropertiesHTC>(XR_TYPE_SYSTEM_FACIAL_TRACKING_PROPERTIES_HTC);
  // tail always points at the last next pointer in the chain. If only presence and face2 are
  // offered, properties.next points to presence and presence.next to face2. Structures for
  // extensions that are not enabled stay out of the chain.
  void** tail = &properties.next;
  const auto chain = [&tail](bool offered, auto& structure) {
    if (offered) {
      *tail = &structure;
      tail = &structure.next;
    }
  };
  chain(userPresenceOffered_, presence);
  chain(eyeTrackingOffered_, eyes);
  chain(faceTrackingOffered_, face);
  chain(faceTracking2Offered_, face2);
  chain(facialTrackingOffered_, facial);
  ThrowIfXrFailed(instance_, xrGetSystemProperties(instance_, systemId_, &properties), "xrGetSystemProperties");

  // The offered check is needed because an unchained structure is never filled in by the runtime.
  capabilities_.headPresence = userPresenceOffered_ && presence.supportsUserPresence == XR_TRUE;
  capabilities_.eyes = eyeTrackingOffered_ && eyes.supportsEyeTracking == XR_TRUE;
  // Face comes from either FB extension's visual tracking; lips come from FB face tracking 2's
  // audio mode or HTC lip tracking.
  capabilities_.face = (faceTrackingOffered_ && face.supportsFaceTracking == XR_TRUE) ||
                       (faceTracking2Offered_ && face2.supportsVisualFaceTracking == XR_TRUE);
  capabilities_.lips = (faceTracking2Offered_ && face2.supportsAudioFaceTracking == XR_TRUE) ||
                       (facialTrackingOffered_ && facial.supportLipFacialTracking == XR_TRUE);
}

void OpenXrTrackingSource::CreateD3D11Device() {
  PFN_xrVoidFunction function = nullptr;
  // The requirements function is looked up by name; a null pointer is rejected even when the call
  // succeeded.
  ThrowIfXrFailed(instance_, xrGetInstanceProcAddr(instance_, "xrGetD3D11GraphicsRequirementsKHR", &function),
                  "xrGetInstanceProcAddr(xrGetD3D11GraphicsRequirementsKHR)");
  if (function == nullptr) {
    throw std::runtime_error("Active OpenXR runtime did not provide xrGetD3D11GraphicsRequirementsKHR");
  }
  const auto getRequirements = reinterpret_cast<PFN_xrGetD3D11GraphicsRequirementsKHR>(function);
  auto requirements = MakeXrStruct<XrGraphicsRequirementsD3D11KHR>(XR_TYPE_GRAPHICS_REQUIREMENTS_D3D11_KHR);
  ThrowIfXrFailed(instance_, getRequirements(instance_, systemId_, &requirements),
                  "xrGetD3D11GraphicsRequirementsKHR");
  // The runtime's adapter LUID is split into low and high parts so it can be compared with each
  // adapter description.
  const platform::AdapterLuid wanted{static_cast<std::uint32_t>(requirements.adapterLuid.LowPart),
                                     static_cast<std::int32_t>(requirements.adapterLuid.HighPart)};

  platform::IGraphicsSystem& graphics = *environment_.graphics;
  ThrowIfFailedHresult(graphics.OpenAdapterList(), "CreateDXGIFactory1");
  std::optional<std::uint32_t> adapter;
  // Stops at the first matching adapter or when enumeration reports no adapter at that index; any
  // other failure throws. A match at index 1 checks indices 0 and 1 and stops with adapter = 1.
  for (std::uint32_t index = 0; !adapter; ++index) {
    const platform::HResult listed = graphics.EnumAdapter(index);
    if (listed == platform::kHResultAdapterNotFound) {
      break;
    }
    ThrowIfFailedHresult(listed, "IDXGIFactory1::EnumAdapters1");
    platform::GraphicsAdapterDescription description;
    ThrowIfFailedHresult(graphics.DescribeAdapter(index, description), "IDXGIAdapter1::GetDesc1");
    if (description.luid == wanted) {
      adapter = index;
    }
  }
  if (!adapter) {
    throw std::runtime_error("Unable to find a D3D11 adapter that matches the OpenXR runtime requirements");
  }

  // Releases any earlier device before creating a new one.
  device_.context.reset();
  device_.device.reset();
  // Feature levels are listed from most to least preferred; device_.featureLevel receives the
  // level actually obtained.
  ThrowIfFailedHresult(graphics.CreateDevice(*adapter,
                                             {GraphicsFeatureLevel::Level11_1, GraphicsFeatureLevel::Level11_0,
                                              GraphicsFeatureLevel::Level10_1, GraphicsFeatureLevel::Level10_0},
                                             device_),
                       "D3D11CreateDevice");
  // Both levels are compared as integers. A device that only reached a level below the runtime's
  // minimum makes construction fail.
  if (static_cast<std::int32_t>(device_.featureLevel) < static_cast<std::int32_t>(requirements.minFeatureLevel)) {
    throw std::runtime_error("D3D11 device feature level does not satisfy the OpenXR runtime requirements");
  }
}

void OpenXrTrackingSource::CreateSession() {
  auto binding = MakeXrStruct<XrGraphicsBindingD3D11KHR>(XR_TYPE_GRAPHICS_BINDING_D3D11_KHR);
  // The binding is built always, but it is attached only when not headless.
  binding.device = static_cast<decltype(binding.device)>(device_.device.get());
  auto info = MakeXrStruct<XrSessionCreateInfo>(XR_TYPE_SESSION_CREATE_INFO);
  info.next = headless_ ? nullptr : &binding;
  info.createFlags = 0;
  info.systemId = systemId_;
  ThrowIfXrFailed(instance_, xrCreateSession(instance_, &info, &session_), "xrCreateSession");
}

void OpenXrTrackingSource::CreateReferenceSpaces() {
  std::uint32_t count = 0;
  ThrowIfXrFailed(instance_, xrEnumerateReferenceSpaces(session_, 0, &count, nullptr),
                  "xrEnumerateReferenceSpaces(count)");
  std::vector<XrReferenceSpaceType> listed(count);
  ThrowIfXrFailed(instance_, xrEnumerateReferenceSpaces(session_, count, &count, listed.data()),
                  "xrEnumerateReferenceSpaces(list)");
  listed.resize(count);
  // Used to check that a space type is listed before it is requested.
  const auto isListed = [&listed](XrReferenceSpaceType type) {
    return std::find(listed.begin(), listed.end(), type) != listed.end();
  };

  auto info = MakeXrStruct<XrReferenceSpaceCreateInfo>(XR_TYPE_REFERENCE_SPACE_CREATE_INFO);
  info.poseInReferenceSpace.orientation.w = 1.0F;
  // Prefers local floor when the extension is enabled and the session lists it, then stage;
  // without either there is no floor-aligned world space, and construction fails.
  if (localFloorOffered_ && isListed(XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR_EXT)) {
    info.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR_EXT;
  } else if (isListed(XR_REFERENCE_SPACE_TYPE_STAGE)) {
    info.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_STAGE;
  } else {
    throw std::runtime_error("Active OpenXR runtime does not expose a floor-aligned reference space");
  }
  ThrowIfXrFailed(instance_, xrCreateReferenceSpace(session_, &info, &worldSpace_), "xrCreateReferenceSpace(world)");
  // The same create info serves both spaces; only the type changes.
  info.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_VIEW;
  ThrowIfXrFailed(instance_, xrCreateReferenceSpace(session_, &info, &viewSpace_), "xrCreateReferenceSpace(view)");
}

// Drains the event queue until the runtime reports none are left; only session-state and
// user-presence events are acted on.
void OpenXrTrackingSource::PumpEvents() {
  while (true) {
    // A fresh header for every call: the runtime checks it, and the last event has overwritten it.
    auto event = MakeXrStruct<XrEventDataBuffer>(XR_TYPE_EVENT_DATA_BUFFER);
    const XrResult result = xrPollEvent(instance_, &event);
    if (result == XR_EVENT_UNAVAILABLE) {
      return;
    }
    ThrowIfXrFailed(instance_, result, "xrPollEvent");
    if (event.type == XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED) {
      // The generic buffer is read as the event type that its type field names.
      HandleSessionState(reinterpret_cast<const XrEventDataSessionStateChanged&>(event).state);
    } else if (event.type == XR_TYPE_EVENT_DATA_USER_PRESENCE_CHANGED_EXT) {
      userPresent_ = reinterpret_cast<const XrEventDataUserPresenceChangedEXT&>(event).isUserPresent == XR_TRUE;
    }
  }
}

// Records every state, and acts only on READY, STOPPING, LOSS_PENDING and EXITING.
void OpenXrTrackingSource::HandleSessionState(XrSessionState state) {
  sessionState_ = state;
  switch (state) {
    case XR_SESSION_STATE_READY:
      // The guard keeps a repeated READY from beginning a session that is already running.
      if (!running_) {
        BeginSession();
      }
      break;
    case XR_SESSION_STATE_STOPPING:
      if (running_) {
        // The session is ended only if it was begun; STOPPING always flags shutdown.
        ThrowIfXrFailed(instance_, xrEndSession(session_), "xrEndSession");
        running_ = false;
      }
      shutdownRequested_ = true;
      break;
    // These states do not end the session here; they only flag shutdown.
    case XR_SESSION_STATE_LOSS_PENDING:
    case XR_SESSION_STATE_EXITING:
      shutdownRequested_ = true;
      break;
    default:
      break;
  }
}

// XR_ERROR_SESSION_NOT_READY leaves running_ false without throwing, so the wait loop can try
// again on its next pass.
void OpenXrTrackingSource::BeginSession() {
  auto info = MakeXrStruct<XrSessionBeginInfo>(XR_TYPE_SESSION_BEGIN_INFO);
  info.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  const XrResult result = xrBeginSession(session_, &info);
  if (result == XR_SUCCESS) {
    running_ = true;
  } else if (result != XR_ERROR_SESSION_NOT_READY) {
    ThrowIfXrFailed(instance_, result, "xrBeginSession");
  }
}

// Each pass pumps events, retries beginning the session, and then checks in order for ready,
// shutdown (throws stopText) and stop request. With a 2000 ms budget and a 5 ms pause that is
// about 400 passes.
OpenXrTrackingSource::WaitOutcome OpenXrTrackingSource::WaitUntilFrameLoopCanRun(std::int64_t budgetMs,
                                                                                 std::chrono::milliseconds pause,
                                                                                 const char* stopText) {
  const platform::ISteadyClock& clock = *environment_.clock;
  const auto end = clock.Now() + std::chrono::milliseconds(budgetMs);
  while (clock.Now() < end) {
    PumpEvents();
    // Retries a session whose READY event came before the runtime would accept the begin.
    if (!running_ && session_ != XR_NULL_HANDLE) {
      BeginSession();
    }
    if (running_ && FrameLoopState(sessionState_)) {
      return WaitOutcome::Ready;
    }
    if (shutdownRequested_) {
      throw std::runtime_error(stopText);
    }
    if (stopPolling_) {
      return WaitOutcome::Stopped;
    }
    environment_.sleep(pause);
  }
  return WaitOutcome::TimedOut;
}

// A stop request during construction counts as success; only a timeout throws here.
void OpenXrTrackingSource::WaitForRenderableSession(std::int64_t budgetMs) {
  if (WaitUntilFrameLoopCanRun(budgetMs, std::chrono::milliseconds(10),
                               "OpenXR session stopped before entering a renderable frame-loop state") ==
      WaitOutcome::TimedOut) {
    throw std::runtime_error("Timed out waiting for the OpenXR session to enter a renderable frame-loop state");
  }
}

// Returns false only when polling was stopped; a shutdown request or a timeout throws.
bool OpenXrTrackingSource::WaitForFrameLoop(std::int64_t budgetMs) {
  const WaitOutcome outcome = WaitUntilFrameLoopCanRun(budgetMs, std::chrono::milliseconds(5),
                                                       "OpenXR session requested shutdown before frame processing");
  if (outcome == WaitOutcome::TimedOut) {
    throw std::runtime_error("Timed out waiting for the OpenXR frame loop to become ready sessionState=" +
                             std::to_string(sessionState_));
  }
  return outcome == WaitOutcome::Ready;
}

// A runtimeVersion made from 1.0.34 turns into "<name> 1.0.34".
std::string OpenXrTrackingSource::DescribeRuntime() {
  return runtimeName_ + " " + std::to_string(XR_VERSION_MAJOR(runtimeVersion_)) + "." +
         std::to_string(XR_VERSION_MINOR(runtimeVersion_)) + "." + std::to_string(XR_VERSION_PATCH(runtimeVersion_));
}

std::vector<contracts::SourceDeviceDescriptor> OpenXrTrackingSource::BuildSourceDescriptor() {
  return vive_publisher::BuildSourceDescriptor(capabilities_);
}

// Sets a flag that the wait loop and PollSnapshot check before running a frame.
void OpenXrTrackingSource::StopPolling() { stopPolling_ = true; }

TrackingSnapshot OpenXrTrackingSource::PollSnapshot() {
  // The lock keeps concurrent pollers from interleaving the event pump and the frame calls.
  const std::lock_guard<std::mutex> lock(mutex_);
  PumpEvents();
  if (shutdownRequested_) {
    throw std::runtime_error("OpenXR session requested shutdown");
  }
  if (!running_) {
    throw std::runtime_error("OpenXR session is not running");
  }
  // An empty snapshot is returned when polling stops, either during the wait or just after it.
  if (!WaitForFrameLoop(kFrameLoopBudgetMs) || stopPolling_) {
    return {};  // the session is stopping and drops this sample
  }
  auto waitInfo = MakeXrStruct<XrFrameWaitInfo>(XR_TYPE_FRAME_WAIT_INFO);
  auto frameState = MakeXrStruct<XrFrameState>(XR_TYPE_FRAME_STATE);
  // Wait, begin and end must come as a set for every frame. The tracking read uses the predicted
  // display time of this frame.
  ThrowIfXrFailed(instance_, xrWaitFrame(session_, &waitInfo, &frameState), "xrWaitFrame");
  auto beginInfo = MakeXrStruct<XrFrameBeginInfo>(XR_TYPE_FRAME_BEGIN_INFO);
  ThrowIfXrFailed(instance_, xrBeginFrame(session_, &beginInfo), "xrBeginFrame");
  TrackingSnapshot snapshot = ReadSnapshot(frameState.predictedDisplayTime);
  auto endInfo = MakeXrStruct<XrFrameEndInfo>(XR_TYPE_FRAME_END_INFO);
  endInfo.displayTime = frameState.predictedDisplayTime;
  // Ends the frame with zero layers, so nothing is drawn.
  endInfo.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
  endInfo.layerCount = 0;
  endInfo.layers = nullptr;
  ThrowIfXrFailed(instance_, xrEndFrame(session_, &endInfo), "xrEndFrame");
  return snapshot;
}

// If the exit request fails, returns at once. Otherwise pumps events until handling STOPPING
// clears running_ or the budget runs out.
void OpenXrTrackingSource::EndRunningSession() {
  // A runtime ends a session only from STOPPING, which it enters once asked to: the event's handling ends it.
  if (XR_FAILED(xrRequestExitSession(session_))) {
    return;
  }
  const platform::ISteadyClock& clock = *environment_.clock;
  const auto end = clock.Now() + std::chrono::milliseconds(kSessionExitBudgetMs);
  while (true) {
    PumpEvents();
    if (!running_ || clock.Now() >= end) {
      return;
    }
    environment_.sleep(kSessionExitPause);
  }
}

void OpenXrTrackingSource::Shutdown() {
  // Errors on the way to STOPPING are swallowed, and running_ is forced false so destruction
  // continues.
  if (session_ != XR_NULL_HANDLE && running_) {
    try {
      EndRunningSession();
    } catch (const std::exception&) {
      // The runtime failed on the way to STOPPING; everything is destroyed all the same.
    }
    running_ = false;
  }
  DestroyTrackers();
  // Each handle is set to null once destroyed, so a second Shutdown skips it.
  for (XrSpace* space : {&aimSpaces_[0], &aimSpaces_[1], &gripSpaces_[0], &gripSpaces_[1], &viewSpace_, &worldSpace_}) {
    if (*space != XR_NULL_HANDLE) {
      xrDestroySpace(*space);
      *space = XR_NULL_HANDLE;
    }
  }
  for (XrAction& action : actions_) {
    if (action != XR_NULL_HANDLE) {
      xrDestroyAction(action);
      action = XR_NULL_HANDLE;
    }
  }
  if (actionSet_ != XR_NULL_HANDLE) {
    xrDestroyActionSet(actionSet_);
    actionSet_ = XR_NULL_HANDLE;
  }
  if (session_ != XR_NULL_HANDLE) {
    xrDestroySession(session_);
    session_ = XR_NULL_HANDLE;
  }
  // The device is released only after the session that was bound to it, and the instance goes
  // last.
  device_.context.reset();
  device_.device.reset();
  if (instance_ != XR_NULL_HANDLE) {
    xrDestroyInstance(instance_);
    instance_ = XR_NULL_HANDLE;
  }
}

}  // namespace nuvesta::distributed::vive_publisher
