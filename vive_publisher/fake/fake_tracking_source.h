#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "contracts/stream_envelope.h"
#include "platform/clock.h"
#include "vive_publisher/tracking/poll_pacer.h"
#include "vive_publisher/tracking/tracking_source.h"

namespace nuvesta::distributed::vive_publisher {

struct FakePose {
  contracts::Vector3 position;
  contracts::Quaternion orientation;
  // Per frame, not per second: the derivatives of the position formulas by the frame number.
  contracts::Vector3 linearVelocity;
  contracts::Vector3 angularVelocity;
};

struct FakePoseSet {
  FakePose head;
  FakePose left;
  FakePose right;
};

// The backend "fake": a headset, two controllers, one head camera, eye gaze, face and lip expressions, every
// value a closed formula of the frame number, paced at the configured rate.
class FakeTrackingSourceAdapter final : public ITrackingSource {
 public:
  FakeTrackingSourceAdapter(double rateHz, bool aimPose,
                            const platform::ISteadyClock& clock = platform::SystemSteadyClock());

  std::string DescribeRuntime() override;
  // Lists the aim poses whatever aimPose says.
  std::vector<contracts::SourceDeviceDescriptor> BuildSourceDescriptor() override;
  TrackingSnapshot PollSnapshot() override;
  bool ApplyHapticCommand(const std::string& sinkPath, const example_openxr::HapticCommandValue& command) override;
  void StopPolling() override;

  std::int64_t PeriodNanoseconds() const { return pacer_.PeriodNanoseconds(); }

 private:
  PollPacer pacer_;
  const bool aimPose_;
  std::int64_t frameCounter_ = 0;
};

FakePoseSet MakeFakePoses(std::int64_t frameNumber);
ControllerFrameSet MakeFakeControllerFrames(std::int64_t frameNumber, const std::string& deviceRole,
                                            const FakePose& pose, bool aimPose, double phase);
// The 21 extra envelopes: headset values, head camera 0, eye gaze, face and lips.
std::vector<contracts::StreamEnvelope> MakeFakeHeadsetExtras(std::int64_t frameNumber);

// A 1x1 PNG of one opaque red pixel.
const std::vector<std::uint8_t>& FakeCameraImage();

}  // namespace nuvesta::distributed::vive_publisher
