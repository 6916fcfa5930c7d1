#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/graphics_device.h"
#include "vive_publisher/openxr/openxr_compat.h"
#include "vive_publisher/tracking/tracking_source.h"

namespace nuvesta::distributed::vive_publisher {

// Where the source reads time, how it pauses, and the graphics system it makes its Direct3D 11 device on.
struct OpenXrSourceEnvironment {
  const platform::ISteadyClock* clock = &platform::SystemSteadyClock();
  std::function<void(std::chrono::nanoseconds)> sleep = [](std::chrono::nanoseconds pause) {
    std::this_thread::sleep_for(pause);
  };
  std::shared_ptr<platform::IGraphicsSystem> graphics = platform::DefaultGraphicsSystem();
};

// An OpenXR structure with its type set and every other member zero.
template <typename Structure>
Structure MakeXrStruct(XrStructureType type) {
  Structure structure{};
  structure.type = type;
  return structure;
}

// One pose as a space location gives it; a value is present exactly when its flag is set.
struct PoseSample {
  bool isTracked = false;
  bool positionValid = false;
  bool orientationValid = false;
  bool linearVelocityValid = false;
  bool angularVelocityValid = false;
  std::optional<contracts::Vector3> position;
  std::optional<contracts::Quaternion> orientation;
  std::optional<contracts::Vector3> linearVelocity;
  std::optional<contracts::Vector3> angularVelocity;
};

// A value that is not finite counts as not valid.
PoseSample PoseFromXrLocation(const XrSpaceLocation& location, const XrSpaceVelocity& velocity, bool located);
contracts::TrackedPoseFrame MakeOpenXrHeadFrame(std::int64_t frameId, const std::string& deviceRole,
                                                const std::string& poseKind, const XrSpaceLocation& location,
                                                const XrSpaceVelocity& velocity, bool located);
// A valid gaze is tracked with its position and orientation; the runtime gives no gaze velocities, so none are
// published.
contracts::TrackedPoseFrame MakeGazePoseFrame(std::int64_t frameId, const std::string& deviceRole,
                                              const XrEyeGazeFB& gaze);
// The mean rotation of both eyes. q and -q are one rotation, so the right eye's quaternion joins the left's
// hemisphere before the two are summed and normalised; nothing when the sum has no length.
std::optional<contracts::Quaternion> CombineGazeOrientation(const contracts::TrackedPoseFrame& left,
                                                            const contracts::TrackedPoseFrame& right);
contracts::TrackedPoseFrame CombineGazeFrames(std::int64_t frameId, const contracts::TrackedPoseFrame& left,
                                              const contracts::TrackedPoseFrame& right);

// The name xrResultToString gives when an instance exists and answers, else "XR result " and the number.
std::string XrResultText(XrInstance instance, XrResult result);
// A negative result throws std::runtime_error: call text, " failed: ", XrResultText.
void ThrowIfXrFailed(XrInstance instance, XrResult result, const std::string& callText);
// "HRESULT 0x" and the value in upper-case hexadecimal.
std::string HresultText(platform::HResult result);
void ThrowIfFailedHresult(platform::HResult result, const std::string& callText);

// The backend "openxr": the active OpenXR runtime through the OpenXR loader, in a session that renders nothing.
// Every failure of construction throws std::runtime_error and leaves nothing of the runtime behind.
class OpenXrTrackingSource final : public ITrackingSource {
 public:
  explicit OpenXrTrackingSource(OpenXrSourceEnvironment environment = {});
  ~OpenXrTrackingSource() override;
  OpenXrTrackingSource(const OpenXrTrackingSource&) = delete;
  OpenXrTrackingSource& operator=(const OpenXrTrackingSource&) = delete;

  // Runtime name and version, "<name> <major>.<minor>.<patch>".
  std::string DescribeRuntime() override;
  std::vector<contracts::SourceDeviceDescriptor> BuildSourceDescriptor() override;
  // Waits for the runtime's next frame and reads it; throws once the runtime ended the session.
  TrackingSnapshot PollSnapshot() override;
  bool ApplyHapticCommand(const std::string& sinkPath, const example_openxr::HapticCommandValue& command) override;
  void StopPolling() override;

  const TrackingCapabilities& Capabilities() const { return capabilities_; }

 private:
  enum ActionIndex : std::size_t {
    kGripPose,
    kAimPose,
    kControllerHaptic,
    kSqueezeClick,
    kMenuClick,
    kTriggerClick,
    kTriggerValue,
    kTrackpad,
    kTrackpadClick,
    kTrackpadTouch,
    kActionCount
  };
  enum class WaitOutcome { Ready, Stopped, TimedOut };

  template <typename Create, typename Destroy, typename Read>
  struct TrackerFunctions {
    Create create = nullptr;
    Destroy destroy = nullptr;
    Read read = nullptr;
  };
  using EyeFunctions = TrackerFunctions<PFN_xrCreateEyeTrackerFB, PFN_xrDestroyEyeTrackerFB, PFN_xrGetEyeGazesFB>;
  using FaceFunctions =
      TrackerFunctions<PFN_xrCreateFaceTrackerFB, PFN_xrDestroyFaceTrackerFB, PFN_xrGetFaceExpressionWeightsFB>;
  using Face2Functions =
      TrackerFunctions<PFN_xrCreateFaceTracker2FB, PFN_xrDestroyFaceTracker2FB, PFN_xrGetFaceExpressionWeights2FB>;
  using FacialFunctions =
      TrackerFunctions<PFN_xrCreateFacialTrackerHTC, PFN_xrDestroyFacialTrackerHTC, PFN_xrGetFacialExpressionsHTC>;

  // Set-up, events, waits and teardown (openxr_tracking_source.cpp).
  void Construct();
  void CreateInstance();
  void GetSystem();
  void CreateD3D11Device();
  void CreateSession();
  void CreateReferenceSpaces();
  void PumpEvents();
  void HandleSessionState(XrSessionState state);
  void BeginSession();
  WaitOutcome WaitUntilFrameLoopCanRun(std::int64_t budgetMs, std::chrono::milliseconds pause,
                                       const char* stopText);
  void WaitForRenderableSession(std::int64_t budgetMs);
  // False when polling was stopped first.
  bool WaitForFrameLoop(std::int64_t budgetMs);
  // Asks the runtime to exit the running session and pumps its events until the session has ended, for at most
  // one second.
  void EndRunningSession();
  void Shutdown();

  // Actions, trackers, reading and haptics (openxr_input.cpp).
  template <typename Function>
  Function LoadFunction(const char* name);
  void LoadExtensionFunctions();
  void CreateActions();
  void SuggestBindings(const char* profile, const std::vector<std::pair<ActionIndex, const char*>>& bindings,
                       const char* callText);
  void CreateTrackers();
  void DestroyTrackers();
  void SyncActions();
  TrackingSnapshot ReadSnapshot(XrTime displayTime);
  ControllerFrameSet ReadController(std::int64_t frameId, XrTime displayTime, std::size_t hand,
                                    std::pair<contracts::ScalarInputFrame, contracts::ScalarInputFrame> trackpad);
  contracts::TrackedPoseFrame LocateActionPose(std::int64_t frameId, XrTime displayTime, XrAction action,
                                               XrPath subactionPath, XrSpace actionSpace,
                                               const std::string& deviceRole, const std::string& poseKind);
  contracts::ButtonInputFrame ReadBooleanAction(std::int64_t frameId, XrAction action, XrPath subactionPath,
                                                const std::string& deviceRole);
  contracts::ScalarInputFrame ReadFloatAction(std::int64_t frameId, XrAction action, XrPath subactionPath,
                                              const std::string& deviceRole);
  std::pair<contracts::ScalarInputFrame, contracts::ScalarInputFrame> ReadTrackpadAction(
      std::int64_t frameId, XrAction action, XrPath subactionPath, const std::string& deviceRole);
  std::vector<contracts::StreamEnvelope> CollectHeadsetExtras(std::int64_t frameId, XrTime displayTime);
  void AppendEyeGazes(std::vector<contracts::StreamEnvelope>& extras, std::int64_t frameId, XrTime displayTime);
  std::optional<contracts::ScalarSetFrame> ReadFaceTracker2(std::int64_t frameId, XrTime displayTime,
                                                            XrFaceTracker2FB tracker, const std::string& deviceRole,
                                                            const std::string& prefix);
  std::optional<contracts::ScalarSetFrame> ReadFaceTracker(std::int64_t frameId, XrTime displayTime);
  std::optional<contracts::ScalarSetFrame> ReadLipTracker(std::int64_t frameId);

  const OpenXrSourceEnvironment environment_;
  TrackingCapabilities capabilities_;
  std::int64_t frameCounter_ = 0;
  std::string runtimeName_;
  XrVersion runtimeVersion_ = 0;
  std::mutex mutex_;
  std::atomic<bool> stopPolling_{false};
  XrInstance instance_ = XR_NULL_HANDLE;
  XrSystemId systemId_ = XR_NULL_SYSTEM_ID;
  XrSession session_ = XR_NULL_HANDLE;
  XrActionSet actionSet_ = XR_NULL_HANDLE;
  std::array<XrAction, kActionCount> actions_{};
  // Left, then right.
  std::array<XrPath, 2> handPaths_{};
  XrSpace worldSpace_ = XR_NULL_HANDLE;
  XrSpace viewSpace_ = XR_NULL_HANDLE;
  std::array<XrSpace, 2> gripSpaces_{};
  std::array<XrSpace, 2> aimSpaces_{};
  std::int32_t sessionState_ = 0;
  bool running_ = false;
  bool shutdownRequested_ = false;
  // Without XR_KHR_D3D11_enable a runtime that offers XR_MND_headless gets a session without graphics.
  bool headless_ = false;
  bool localFloorOffered_ = false;
  bool userPresenceOffered_ = false;
  bool userPresent_ = false;
  bool eyeTrackingOffered_ = false;
  bool faceTrackingOffered_ = false;
  bool faceTracking2Offered_ = false;
  bool facialTrackingOffered_ = false;
  EyeFunctions eyeFunctions_;
  FaceFunctions faceFunctions_;
  Face2Functions face2Functions_;
  FacialFunctions facialFunctions_;
  XrEyeTrackerFB eyeTracker_ = XR_NULL_HANDLE;
  XrFaceTrackerFB faceTracker_ = XR_NULL_HANDLE;
  XrFaceTracker2FB visualFaceTracker_ = XR_NULL_HANDLE;
  XrFaceTracker2FB audioFaceTracker_ = XR_NULL_HANDLE;
  XrFacialTrackerHTC lipTracker_ = XR_NULL_HANDLE;
  platform::GraphicsDevice device_;
};

}  // namespace nuvesta::distributed::vive_publisher
