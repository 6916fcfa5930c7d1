#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contracts/descriptors.h"
#include "contracts/haptic_command.h"
#include "contracts/stream_envelope.h"
#include "contracts/tracking_frames.h"

namespace nuvesta::distributed::tracked_pose_example {

enum class BackendMode : std::int32_t {
  OpenVr = 0,
  OpenXr = 1,
  Fake = 2,
};

}  // namespace nuvesta::distributed::tracked_pose_example

namespace nuvesta::distributed::vive_publisher {

using tracked_pose_example::BackendMode;

// The command-line name of a backend: "openvr", "openxr" or "fake".
std::string BackendModeName(BackendMode backend);

// What a backend can deliver; it decides which devices and values the source "vive" lists.
struct TrackingCapabilities {
  BackendMode backend = BackendMode::Fake;
  bool aimPose = false;
  bool headPresence = false;
  bool batteryValue = false;
  bool batteryCharging = false;
  bool displayFrequency = false;
  bool displayTimeSinceVsync = false;
  bool displayVsyncToPhotons = false;
  bool ipd = false;
  // Indices of the head cameras, in publishing order.
  std::vector<std::int32_t> cameras;
  bool eyes = false;
  bool face = false;
  bool lips = false;
};

// The frames of one controller in one snapshot.
struct ControllerFrameSet {
  contracts::TrackedPoseFrame grip;
  std::optional<contracts::TrackedPoseFrame> aim;
  contracts::ButtonInputFrame squeezeClick;
  contracts::ButtonInputFrame menuClick;
  contracts::ButtonInputFrame triggerClick;
  contracts::ScalarInputFrame triggerValue;
  contracts::ScalarInputFrame trackpadX;
  contracts::ScalarInputFrame trackpadY;
  contracts::ButtonInputFrame trackpadClick;
  contracts::ButtonInputFrame trackpadTouch;
};

// The result of one poll; owns everything it holds.
struct TrackingSnapshot {
  contracts::TrackedPoseFrame head;
  ControllerFrameSet left;
  ControllerFrameSet right;
  // Everything else the backend delivers, as ready envelopes in the backend's own order (JSON or binary).
  std::vector<contracts::StreamEnvelope> extras;
};

// A tracking backend. PollSnapshot runs on the session's publish thread only; ApplyHapticCommand runs on the
// server's delivery threads, possibly at the same time, so a backend guards what both touch.
class ITrackingSource {
 public:
  // Releases the backend's runtime.
  virtual ~ITrackingSource() = default;
  virtual std::string DescribeRuntime() = 0;
  // The devices and values of the source "vive" for this backend's capabilities.
  virtual std::vector<contracts::SourceDeviceDescriptor> BuildSourceDescriptor() = 0;
  // Blocks until the next sample is due and returns it; every frame carries the new frame counter as its id.
  // Returns without waiting once StopPolling has been called.
  virtual TrackingSnapshot PollSnapshot() = 0;
  // True when the pulse was handed to the runtime.
  virtual bool ApplyHapticCommand(const std::string& sinkPath, const example_openxr::HapticCommandValue& command) = 0;
  // Wakes a PollSnapshot that waits for its sample, so that a session stops promptly at any rate. Called from
  // another thread than the poller's, once the session is stopping.
  virtual void StopPolling() = 0;
};

// The capabilities a backend starts from, before its runtime is asked what it offers.
TrackingCapabilities CapabilitiesForBackend(BackendMode backend);

}  // namespace nuvesta::distributed::vive_publisher
