#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "contracts/stream_envelope.h"
#include "contracts/tracking_frames.h"
#include "vive_publisher/openvr/openvr_runtime.h"
#include "vive_publisher/openvr/steamvr_startup.h"
#include "vive_publisher/tracking/poll_pacer.h"
#include "vive_publisher/tracking/tracking_source.h"

namespace nuvesta::distributed::vive_publisher {

using OpenVrPoseArray = std::array<openvr::TrackedDevicePose_t, openvr::kMaxTrackedDeviceCount>;

// The largest camera frame buffer the backend allocates; far above any head camera, it keeps a broken runtime
// from making us allocate gigabytes per probe and per poll.
inline constexpr std::uint32_t kMaxCameraFrameBufferBytes = 64u * 1024u * 1024u;

// The size of one camera frame type, as probed.
struct CameraFrameSize {
  std::int32_t frameType = 0;
  bool usable = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bufferSize = 0;
};

struct CameraFrameTypeProbe {
  std::int32_t frameType = 0;
  bool usable = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bufferSize = 0;
  openvr::EVRTrackedCameraError frameSizeResult = 0;
  std::optional<openvr::EVRTrackedCameraError> textureSizeResult;
  // The buffer a size answered without error would have needed, when kMaxCameraFrameBufferBytes refused it; else 0.
  std::uint64_t frameSizeRefusedBytes = 0;
  std::uint64_t textureSizeRefusedBytes = 0;
  std::string sizeSource = "frame-size";
  std::string firstFrameStatus = "not-attempted";
  bool gotFrame = false;
};

// What the camera probe found, for its report line.
struct CameraProbeReport {
  std::int32_t applicationType = 3;
  std::optional<bool> hasCameraProperty;
  std::optional<std::int32_t> numCameras;
  std::optional<bool> hasCameraComponent;
  bool cameraInterfacePresent = false;
  bool hasCameraCallSucceeded = false;
  std::optional<bool> trackedCameraPresent;
  openvr::EVRTrackedCameraError hasCameraCallResult = 0;
  std::vector<CameraFrameTypeProbe> frameTypeProbes;
  std::optional<CameraFrameSize> selected;
  std::optional<openvr::EVRTrackedCameraError> acquireResult;
  bool acquired = false;
  bool firstFrame = false;
  bool advertised = false;
  std::string warmupStatus = "not-attempted";
  std::string firstFrameStatus = "not-attempted";
};

struct PresenceProbeResult {
  bool proximityValue = false;
  bool proximityKnown = false;
  bool controllerStateRead = false;
  bool presenceAdvertised = false;
};

// The first camera frame caught while probing, published by the next poll.
struct CapturedCameraFrame {
  CameraFrameSize size;
  openvr::CameraVideoStreamFrameHeader_t header{};
  std::vector<std::uint8_t> bytes;
};

// The backend "openvr": the SteamVR runtime through libopenvr_api.so, started as a background application (and
// SteamVR with it when needed), with the headset's extra values and head camera 0 when the runtime offers them.
// One exists per process: the runtime's interfaces are per process.
class OpenVrTrackingSource final : public ITrackingSource {
 public:
  // Throws std::runtime_error when OpenVR cannot be brought up. The waits pace the polls and bound start-up.
  OpenVrTrackingSource(double rateHz, bool diagnoseCamera, const StartupWaits& waits = {},
                       const SteamVrPlatformNames& steamVrNames = DefaultSteamVrPlatformNames());
  ~OpenVrTrackingSource() override;

  OpenVrTrackingSource(const OpenVrTrackingSource&) = delete;
  OpenVrTrackingSource& operator=(const OpenVrTrackingSource&) = delete;

  std::string DescribeRuntime() override;
  std::vector<contracts::SourceDeviceDescriptor> BuildSourceDescriptor() override;
  TrackingSnapshot PollSnapshot() override;
  bool ApplyHapticCommand(const std::string& sinkPath, const example_openxr::HapticCommandValue& command) override;
  void StopPolling() override;

  std::int64_t PeriodNanoseconds() const { return pacer_.PeriodNanoseconds(); }
  std::int32_t ApplicationType() const { return applicationType_; }
  const TrackingCapabilities& Capabilities() const { return capabilities_; }

 private:
  void Initialize(std::int32_t applicationType);
  openvr::EVRInitError InitOpenVr();
  void ShutdownOpenVr();
  void Shutdown();
  void RetryAsSceneApplication(const CameraProbeReport& backgroundReport);
  [[noreturn]] void FailInitialization(openvr::EVRInitError error, const std::string& hint);

  // Headset extras and head camera.
  CameraProbeReport ProbeCapabilities();
  void ProbeHeadsetFlags();
  void ProbeCamera(CameraProbeReport& report);
  void WarmUpCamera(CameraProbeReport& report, std::vector<CameraFrameTypeProbe*>& candidates);
  std::vector<contracts::StreamEnvelope> CollectHeadsetExtras(
      std::int64_t frameId, const OpenVrPoseArray& poses,
      const std::optional<openvr::VRControllerState_t>& headsetState);
  void AppendHeadsetValues(std::vector<contracts::StreamEnvelope>& extras, std::int64_t frameId,
                           const std::optional<openvr::VRControllerState_t>& headsetState);
  void AppendCameraEnvelopes(std::vector<contracts::StreamEnvelope>& extras, std::int64_t frameId,
                             const openvr::TrackedDevicePose_t& headsetPose);

  openvr::IVRSystem_026* system_ = nullptr;
  openvr::IVRTrackedCamera_006* camera_ = nullptr;
  openvr::TrackedCameraHandle_t cameraHandle_ = 0;
  std::int32_t selectedFrameType_ = 0;
  std::int32_t applicationType_ = 3;
  std::uint32_t selectedWidth_ = 0;
  std::uint32_t selectedHeight_ = 0;
  std::uint32_t selectedBufferSize_ = 0;
  const bool diagnoseCamera_;
  TrackingCapabilities capabilities_;
  std::optional<CapturedCameraFrame> capturedFrame_;
  // Reused by every poll's frame fetch.
  std::vector<std::uint8_t> frameBuffer_;
  std::mutex mutex_;
  const StartupWaits waits_;
  const SteamVrPlatformNames steamVrNames_;
  PollPacer pacer_;
  std::int64_t frameCounter_ = 0;
};

std::string ApplicationTypeName(std::int32_t applicationType);

// A present, connected and valid pose with finite numbers gives a tracked frame; anything else an untracked one.
contracts::TrackedPoseFrame MakeOpenVrHeadFrame(std::int64_t frameId, const std::string& deviceRole,
                                                const std::string& poseKind,
                                                const std::optional<openvr::TrackedDevicePose_t>& pose);
ControllerFrameSet MakeOpenVrControllerFrames(std::int64_t frameId, const std::string& deviceRole,
                                              const std::optional<openvr::TrackedDevicePose_t>& pose,
                                              const std::optional<openvr::VRControllerState_t>& state);
contracts::Quaternion QuaternionFromRotation(const openvr::HmdMatrix34_t& matrix);
bool IsButtonPressed(const openvr::VRControllerState_t& state, std::uint32_t buttonId);
// Haptic pulse length in microseconds for a command's duration: durationMs × 1000 clamped to [1, 3999].
std::uint16_t HapticPulseMicroseconds(std::int64_t durationMs);

// Head camera helpers.
contracts::TrackedPoseFrame MakeHeadCameraPoseFrame(std::int64_t frameId,
                                                    const std::optional<openvr::TrackedDevicePose_t>& headsetPose,
                                                    const std::optional<openvr::HmdMatrix34_t>& cameraToHead);
// A camera property, the camera count or the camera interface's HasCamera says there is one.
bool IsCameraCandidate(const CameraProbeReport& report);
// width > 0, height > 0, 4 bytes per pixel, and width × height × 4 (in 64 bits) within the buffer.
bool FitsRgbaFrame(const openvr::CameraVideoStreamFrameHeader_t& header, std::uint64_t bufferSize);
std::int32_t ValidateCameraFrameType(std::int32_t frameType);
std::string FrameTypeName(std::int32_t frameType);
std::string TrackedCameraErrorName(openvr::EVRTrackedCameraError error);
std::string FrameLayoutName(std::int32_t layoutBits);
std::string StreamingStateName(openvr::EVRTrackedCameraError error);
std::string TriStateName(const std::optional<bool>& value);
std::string SummarizeCameraProbe(const std::vector<CameraFrameTypeProbe>& probes);
// The report line, then with diagnoseCamera one line per frame type, each ended by a line feed.
std::string FormatCameraProbeReport(const CameraProbeReport& report, bool diagnoseCamera);
void PrintCameraProbeReport(const CameraProbeReport& report, bool diagnoseCamera);
std::string PrintPresenceDiagnostics(const std::string& applicationTypeName, const PresenceProbeResult& result);

}  // namespace nuvesta::distributed::vive_publisher
