/*
 * Produces a deterministic imitation of the tracking backend without hardware. Each PollSnapshot
 * waits on the pacer, increments a frame counter and derives every pose and input value from that
 * frame number through sine and cosine formulas or constants, so a given frame number always
 * yields the same values. MakeFakePoses supplies the head and controller poses.
 * MakeFakeControllerFrames turns a controller pose into grip and optional aim frames plus button
 * and trackpad inputs. MakeFakeHeadsetExtras adds headset values, head camera 0 streams carrying a
 * fixed 1x1 PNG, gaze poses and face and lip scalar sets; haptic commands are accepted and
 * ignored.
 */
#include "vive_publisher/fake/fake_tracking_source.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "vive_publisher/tracking/vive_source_descriptor.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

using contracts::Quaternion;
using contracts::StreamEnvelope;
using contracts::TrackedPoseFrame;
using contracts::Vector3;

// Every frame built in this file carries this backend name.
constexpr const char* kBackend = "fake";
// Offsets the two controllers' yaw in opposite directions: the left yaws by a + π/10 and the right
// by a − π/10.
constexpr double kTenthOfPi = 0.3141592653589793;
constexpr std::int32_t kCameraIndex = 0;
constexpr const char* kCameraRole = "head-camera-0";

// Copies all four parts of a FakePose, velocities included, into a tracked pose frame for the
// given role and pose kind.
TrackedPoseFrame MakePoseFrame(std::int64_t frameId, const std::string& deviceRole, const std::string& poseKind,
                               const FakePose& pose) {
  return contracts::MakeTrackedPoseFrame(frameId, kBackend, deviceRole, poseKind, pose.position, pose.orientation,
                                         pose.linearVelocity, pose.angularVelocity);
}

// A pose that does not move.
TrackedPoseFrame MakeStillPoseFrame(std::int64_t frameId, const std::string& deviceRole, const std::string& poseKind,
                                    const Vector3& position, const Quaternion& orientation) {
  // The empty braces give zero linear and angular velocity, so gaze and camera poses report no
  // motion.
  return MakePoseFrame(frameId, deviceRole, poseKind, FakePose{position, orientation, {}, {}});
}

// isActive is always true: every fake value is treated as read successfully, unlike the OpenVR
// source, which can mark a value inactive.
contracts::ButtonInputFrame Button(std::int64_t frameId, const std::string& deviceRole, bool value) {
  return contracts::ButtonInputFrame(frameId, kBackend, deviceRole, true, value);
}

contracts::ScalarInputFrame Scalar(std::int64_t frameId, const std::string& deviceRole, double value) {
  return contracts::ScalarInputFrame(frameId, kBackend, deviceRole, true, value);
}

contracts::EnumInputFrame Enum(std::int64_t frameId, const std::string& deviceRole, std::string value) {
  return contracts::EnumInputFrame(frameId, kBackend, deviceRole, true, std::move(value));
}

contracts::ScalarSetFrame ScalarSet(std::int64_t frameId, const std::string& deviceRole,
                                    std::vector<contracts::ScalarSetEntry> values,
                                    std::vector<contracts::ScalarSetEntry> confidences = {}) {
  return contracts::ScalarSetFrame(frameId, kBackend, deviceRole, true, std::move(values), std::move(confidences));
}

// Components are in x, y, z, w order, as the identity {0, 0, 0, 1} used below shows, so this is a
// rotation about the y axis by twice halfAngle.
Quaternion YawQuaternion(double halfAngle) { return {0.0, std::sin(halfAngle), 0.0, std::cos(halfAngle)}; }

// Only the y component moves, by at most ±0.03, while w stays fixed; offset separates the two eyes
// and the combined gaze.
Quaternion GazeOrientation(double b, double offset) { return {0.0, 0.03 * std::sin(0.4 * b + offset), 0.0, 0.99955}; }

// The 1x1 size in the metadata matches the single pixel of FakeCameraImage, and frameSequence
// simply mirrors the frame number.
StreamEnvelope MakeCameraImageEnvelope(std::int64_t frameNumber) {
  Json::Value metadata(Json::objectValue);
  metadata["frameId"] = Json::Int64(frameNumber);
  metadata["backend"] = kBackend;
  metadata["deviceRole"] = "headset";
  metadata["cameraIndex"] = kCameraIndex;
  metadata["width"] = 1;
  metadata["height"] = 1;
  metadata["frameSequence"] = Json::Int64(frameNumber);
  metadata["streamFormat"] = "png-rgba";
  // Each call passes the same shared image bytes; only the metadata changes from frame to frame.
  return contracts::MakeViveCameraFrameEnvelope(HeadCameraStreamName("image", kCameraIndex), FakeCameraImage(),
                                                metadata);
}

// Adds nine envelopes for head camera 0: image, pose, state, exposure, gain, stream format, frame
// layout, compatibility mode and calibration. The values are constants, and only the frame id
// changes from call to call.
void AppendCameraEnvelopes(std::vector<StreamEnvelope>& extras, std::int64_t f) {
  const auto camera = [](const char* suffix) { return HeadCameraStreamName(suffix, kCameraIndex); };
  extras.push_back(MakeCameraImageEnvelope(f));
  extras.push_back(contracts::MakeTrackedPoseFrameEnvelope(
      camera("pose"), MakeStillPoseFrame(f, kCameraRole, "head", {0.01, 0.015, 0.045}, {0.0, 0.0, 0.0, 1.0})));
  extras.push_back(contracts::MakeEnumInputFrameEnvelope(camera("state"), Enum(f, kCameraRole, "streaming")));
  extras.push_back(contracts::MakeScalarInputFrameEnvelope(camera("exposure-time"), Scalar(f, kCameraRole, 0.004)));
  extras.push_back(contracts::MakeScalarInputFrameEnvelope(camera("global-gain"), Scalar(f, kCameraRole, 0.85)));
  extras.push_back(contracts::MakeEnumInputFrameEnvelope(camera("stream-format"), Enum(f, kCameraRole, "png-rgba")));
  extras.push_back(contracts::MakeEnumInputFrameEnvelope(camera("frame-layout"), Enum(f, kCameraRole, "mono")));
  extras.push_back(contracts::MakeEnumInputFrameEnvelope(camera("compatibility-mode"), Enum(f, kCameraRole, "native")));
  extras.push_back(contracts::MakeScalarSetFrameEnvelope(
      camera("calibration"),
      ScalarSet(f, kCameraRole,
                {{"focalLengthX", 640.0}, {"focalLengthY", 640.0}, {"centerX", 0.5}, {"centerY", 0.5}})));
}

}  // namespace

// The pacer takes the rate and the clock; aimPose decides whether controller frames carry an aim
// pose as well as a grip pose.
FakeTrackingSourceAdapter::FakeTrackingSourceAdapter(double rateHz, bool aimPose, const platform::ISteadyClock& clock)
    : pacer_(rateHz, clock), aimPose_(aimPose) {}

std::string FakeTrackingSourceAdapter::DescribeRuntime() { return "deterministic fake generator"; }

std::vector<contracts::SourceDeviceDescriptor> FakeTrackingSourceAdapter::BuildSourceDescriptor() {
  return vive_publisher::BuildSourceDescriptor(CapabilitiesForBackend(BackendMode::Fake));
}

// Pacing happens before the counter moves, so each snapshot is released at the configured rate.
// Every part of one snapshot shares one frame id.
TrackingSnapshot FakeTrackingSourceAdapter::PollSnapshot() {
  pacer_.WaitForNextDeadline();
  // Pre-increment makes the first snapshot frame 1, not 0.
  const std::int64_t f = ++frameCounter_;
  const FakePoseSet poses = MakeFakePoses(f);
  TrackingSnapshot snapshot;
  snapshot.head = MakePoseFrame(f, "headset", "head", poses.head);
  // The two controllers get phases 0.0 and 1.3, so their buttons and trackpads change out of step
  // with each other.
  snapshot.left = MakeFakeControllerFrames(f, "controller-left", poses.left, aimPose_, 0.0);
  snapshot.right = MakeFakeControllerFrames(f, "controller-right", poses.right, aimPose_, 1.3);
  snapshot.extras = MakeFakeHeadsetExtras(f);
  return snapshot;
}

// Accepts every command and does nothing with it; returning true reports it as applied.
bool FakeTrackingSourceAdapter::ApplyHapticCommand(const std::string& /*sinkPath*/,
                                                   const example_openxr::HapticCommandValue& /*command*/) {
  return true;
}

void FakeTrackingSourceAdapter::StopPolling() { pacer_.Stop(); }

// a advances 0.05 per frame, so frame 20 gives a = 1.0. At that frame the head sits at x =
// 0.08·sin 1 ≈ 0.067, y = 1.55 + 0.02·sin 0.5 ≈ 1.560, z = 0.05·cos 1 ≈ 0.027.
FakePoseSet MakeFakePoses(std::int64_t frameNumber) {
  const double a = static_cast<double>(frameNumber) * 0.05;
  const double p = kTenthOfPi;
  FakePoseSet poses;
  // Each linear velocity term is the position term's derivative by the frame number. For example,
  // d/df of 0.08·sin(0.05f) is 0.08·0.05·cos(a). The angular velocities are constants.
  poses.head = {{0.08 * std::sin(a), 1.55 + 0.02 * std::sin(a / 2.0), 0.05 * std::cos(a)},
                YawQuaternion(0.5 * std::sin(a / 2.0)),
                {0.08 * 0.05 * std::cos(a), 0.02 * 0.025 * std::cos(a / 2.0), -0.05 * 0.05 * std::sin(a)},
                {0.0, 0.02, 0.0}};
  // Left-controller velocity factors follow the same rule: 1.2·0.05 = 0.06, 0.9·0.05 = 0.045,
  // 0.7·0.05 = 0.035.
  poses.left = {{-0.28 + 0.04 * std::sin(1.2 * a), 1.25 + 0.03 * std::cos(0.9 * a), 0.22 + 0.05 * std::sin(0.7 * a)},
                YawQuaternion((a + p) / 2.0),
                {0.04 * 0.06 * std::cos(1.2 * a), -0.03 * 0.045 * std::sin(0.9 * a), 0.05 * 0.035 * std::cos(0.7 * a)},
                {0.01, 0.015, -0.005}};
  // Right-controller factors: 1.1·0.05 = 0.055, 0.8·0.05 = 0.04, 0.6·0.05 = 0.03.
  poses.right = {{0.28 + 0.04 * std::cos(1.1 * a), 1.22 + 0.03 * std::sin(0.8 * a), 0.18 + 0.04 * std::cos(0.6 * a)},
                 YawQuaternion((a - p) / 2.0),
                 {-0.04 * 0.055 * std::sin(1.1 * a), 0.03 * 0.04 * std::cos(0.8 * a), -0.04 * 0.03 * std::sin(0.6 * a)},
                 {-0.01, 0.015, 0.005}};
  return poses;
}

ControllerFrameSet MakeFakeControllerFrames(std::int64_t frameNumber, const std::string& deviceRole,
                                            const FakePose& pose, bool aimPose, double phase) {
  const std::int64_t f = frameNumber;
  // The phase enters e and is also added again inside several terms below. That is why a phase of
  // 1.3 shifts the right controller's inputs by more than 1.3 in some formulas.
  const double e = static_cast<double>(f) * 0.05 + phase;
  // 0.5 + 0.5·sin lies in [0, 1]; the clamp only guards against rounding just outside that range.
  const double trigger = std::clamp(0.5 + 0.5 * std::sin(1.7 * e + phase), 0.0, 1.0);
  const double trackpadX = std::sin(0.9 * e + phase);
  const double trackpadY = std::cos(0.5 * phase + 0.7 * e);
  // Example: trackpadX = 0.3 and trackpadY = −0.2 give 0.5, so the trackpad reads untouched; a
  // click below also needs touch.
  const bool touch = std::abs(trackpadX) + std::abs(trackpadY) > 0.55;

  ControllerFrameSet frames;
  frames.grip = MakePoseFrame(f, deviceRole, "grip", pose);
  frames.squeezeClick = Button(f, deviceRole, std::cos(0.8 * e + phase) > 0.25);
  // The menu is pressed for 6 of every 72 frames. With phase 0 that is frames where f mod 72 is
  // 0–5. With phase 1.3 (offset 9.1) it is frames 63–68: frame 63 gives 72.1 mod 72 = 0.1 < 6.
  frames.menuClick = Button(f, deviceRole, std::fmod(7.0 * phase + static_cast<double>(f), 72.0) < 6.0);
  // Above 0.72, which happens for a bit under a third of the trigger's cycle, the click is
  // reported together with the analog value.
  frames.triggerClick = Button(f, deviceRole, trigger > 0.72);
  frames.triggerValue = Scalar(f, deviceRole, trigger);
  frames.trackpadX = Scalar(f, deviceRole, trackpadX);
  frames.trackpadY = Scalar(f, deviceRole, trackpadY);
  frames.trackpadTouch = Button(f, deviceRole, touch);
  frames.trackpadClick = Button(f, deviceRole, touch && std::sin(1.3 * e + phase) > 0.45);
  // The aim frame is a copy of grip with a fixed shift of +0.02 in y and +0.12 in z. The shift is
  // applied in tracking-space axes, not rotated by the orientation, and is skipped when grip has
  // no position.
  if (aimPose) {
    TrackedPoseFrame aim = frames.grip;
    aim.poseKind = "aim";
    if (aim.position) {
      aim.position->y += 0.02;
      aim.position->z += 0.12;
    }
    frames.aim = std::move(aim);
  }
  return frames;
}

std::vector<StreamEnvelope> MakeFakeHeadsetExtras(std::int64_t frameNumber) {
  const std::int64_t f = frameNumber;
  // b = 0.05 per frame, so a period of 8 in b spans 160 frames.
  const double b = static_cast<double>(f) * 0.05;
  const std::string headset = "headset";
  std::vector<StreamEnvelope> extras;
  // 7 headset values + 9 camera envelopes + 3 gaze poses + 2 expression sets = 21, so the vector
  // never reallocates.
  extras.reserve(21);
  // Presence drops for the last 0.8 of each 8-unit period: 16 of every 160 frames.
  extras.push_back(
      contracts::MakeButtonInputFrameEnvelope("vive-head-presence", Button(f, headset, std::fmod(b, 8.0) < 7.2)));
  // The battery level swings between 0.40 and 0.70.
  extras.push_back(contracts::MakeScalarInputFrameEnvelope("vive-head-battery-value",
                                                           Scalar(f, headset, 0.55 + 0.15 * std::sin(0.2 * b))));
  // Charging is reported for the first 400 frames of every 1200-frame cycle.
  extras.push_back(contracts::MakeButtonInputFrameEnvelope("vive-head-battery-charging",
                                                           Button(f, headset, std::fmod(b, 60.0) < 20.0)));
  extras.push_back(contracts::MakeScalarInputFrameEnvelope("vive-head-display-frequency", Scalar(f, headset, 90.0)));
  extras.push_back(contracts::MakeScalarInputFrameEnvelope(
      "vive-head-display-time-since-vsync",
      Scalar(f, headset, std::clamp(0.001 + 0.0002 * std::sin(1.3 * b), -1.0, 1.0))));
  extras.push_back(contracts::MakeScalarInputFrameEnvelope(
      "vive-head-display-vsync-to-photons",
      Scalar(f, headset, std::clamp(0.011 + 0.001 * std::cos(0.9 * b), -1.0, 1.0))));
  extras.push_back(contracts::MakeScalarInputFrameEnvelope("vive-head-ipd-value",
                                                           Scalar(f, headset, 0.064 + 0.002 * std::sin(0.15 * b))));
  // The camera envelopes sit between the display values and the gaze poses, so the order of extras
  // stays the same on every frame.
  AppendCameraEnvelopes(extras, f);
  extras.push_back(contracts::MakeTrackedPoseFrameEnvelope(
      "vive-eyes-left-gaze-pose",
      MakeStillPoseFrame(f, "eyes-left", "gaze", {-0.032, 1.63, 0.05}, GazeOrientation(b, 0.0))));
  extras.push_back(contracts::MakeTrackedPoseFrameEnvelope(
      "vive-eyes-right-gaze-pose",
      MakeStillPoseFrame(f, "eyes-right", "gaze", {0.032, 1.63, 0.05}, GazeOrientation(b, 0.2))));
  extras.push_back(contracts::MakeTrackedPoseFrameEnvelope(
      "vive-eyes-combined-gaze-pose",
      MakeStillPoseFrame(f, "eyes-combined", "gaze", {0.0, 1.63, 0.05}, GazeOrientation(b, 0.1))));
  // Face expressions carry a second list of confidences keyed "upper" and "lower"; lip expressions
  // carry none.
  extras.push_back(contracts::MakeScalarSetFrameEnvelope(
      "vive-face-expressions", ScalarSet(f, "face",
                                         {{"jawDrop", 0.15 + 0.1 * std::sin(0.7 * b)},
                                          {"browLowererLeft", 0.1 + 0.05 * std::cos(0.5 * b)},
                                          {"browLowererRight", 0.12 + 0.04 * std::sin(0.6 * b)}},
                                         {{"upper", 0.92}, {"lower", 0.88}})));
  extras.push_back(contracts::MakeScalarSetFrameEnvelope(
      "vive-lips-expressions", ScalarSet(f, "lips",
                                         {{"jawOpen", 0.2 + 0.1 * std::sin(0.9 * b)},
                                          {"mouthSmileLeft", 0.3 + 0.08 * std::cos(0.35 * b)},
                                          {"mouthSmileRight", 0.28 + 0.08 * std::sin(0.33 * b)}})));
  return extras;
}

const std::vector<std::uint8_t>& FakeCameraImage() {
  // Signature, IHDR (1x1, 8-bit RGBA), one IDAT holding the deflated scan line 00 FF 00 00 FF, IEND.
  static const std::vector<std::uint8_t> image = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00,
      0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF,
      0x89, 0x99, 0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  // As a function-local static, the vector is built once, and every call returns a reference to
  // the same bytes.
  return image;
}

}  // namespace nuvesta::distributed::vive_publisher
