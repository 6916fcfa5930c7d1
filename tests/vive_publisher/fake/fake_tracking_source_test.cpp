#include "vive_publisher/fake/fake_tracking_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "contracts/json_helpers.h"
#include "tests/support/manual_clock.h"
#include "vive_publisher/tracking/stream_mapping.h"
#include "vive_publisher/tracking/vive_source_descriptor.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

using namespace std::chrono_literals;
using contracts::StreamEnvelope;
using test_support::ManualClock;
using ::testing::ElementsAre;

constexpr auto kDeadline = 10s;

std::vector<std::string> Names(const std::vector<StreamEnvelope>& envelopes) {
  std::vector<std::string> names;
  for (const auto& envelope : envelopes) {
    names.push_back(envelope.streamName);
  }
  return names;
}

TEST(FakeTrackingSource, FirstSnapshotAtOnceThenPacedFromIt) {
  ManualClock clock;
  FakeTrackingSourceAdapter source(90.0, true, clock);
  EXPECT_EQ(source.PeriodNanoseconds(), 11111111);
  EXPECT_EQ(source.DescribeRuntime(), "deterministic fake generator");

  const TrackingSnapshot first = source.PollSnapshot();
  EXPECT_EQ(first.head.frameId, 1);

  auto second = std::async(std::launch::async, [&source] { return source.PollSnapshot(); });
  clock.Advance(std::chrono::nanoseconds(11111111));
  ASSERT_EQ(second.wait_for(kDeadline), std::future_status::ready);
  const TrackingSnapshot snapshot = second.get();
  EXPECT_EQ(snapshot.head.frameId, 2);
  for (const auto& envelope : SnapshotToEnvelopes(snapshot)) {
    const Json::Value& frameId =
        envelope.binaryPayload ? envelope.binaryPayload->metadata["frameId"] : envelope.payload["frameId"];
    EXPECT_EQ(frameId.asInt64(), 2) << envelope.streamName;
  }
}

TEST(FakeTrackingSource, StopPollingWakesAWaitingPoll) {
  FakeTrackingSourceAdapter source(0.001, true);
  source.PollSnapshot();
  auto waiting = std::async(std::launch::async, [&source] { return source.PollSnapshot(); });
  source.StopPolling();
  ASSERT_EQ(waiting.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(waiting.get().head.frameId, 2);
}

TEST(FakeTrackingSource, TinyPeriodBecomesOneNanosecond) {
  EXPECT_EQ(FakeTrackingSourceAdapter(1e10, true).PeriodNanoseconds(), 1);
}

TEST(FakeTrackingSource, FirstFrameValues) {
  ManualClock clock;
  FakeTrackingSourceAdapter source(90.0, true, clock);
  const TrackingSnapshot snapshot = source.PollSnapshot();

  const auto& head = snapshot.head;
  EXPECT_EQ(head.backend, "fake");
  EXPECT_EQ(head.deviceRole, "headset");
  EXPECT_EQ(head.poseKind, "head");
  EXPECT_EQ(head.referenceSpace, "floor");
  EXPECT_TRUE(head.isTracked && head.positionValid && head.orientationValid && head.linearVelocityValid &&
              head.angularVelocityValid);
  ASSERT_TRUE(head.position.has_value());
  EXPECT_DOUBLE_EQ(head.position->x, 0.08 * std::sin(0.05));
  EXPECT_DOUBLE_EQ(head.position->y, 1.55 + 0.02 * std::sin(0.025));
  EXPECT_DOUBLE_EQ(head.position->z, 0.05 * std::cos(0.05));
  EXPECT_DOUBLE_EQ(head.orientation->y, std::sin(0.5 * std::sin(0.025)));
  EXPECT_DOUBLE_EQ(head.angularVelocity->y, 0.02);

  EXPECT_EQ(snapshot.left.grip.deviceRole, "controller-left");
  EXPECT_EQ(snapshot.right.grip.deviceRole, "controller-right");
  EXPECT_TRUE(snapshot.left.menuClick.value);    // fmod(1, 72) = 1
  EXPECT_FALSE(snapshot.right.menuClick.value);  // fmod(7 * 1.3 + 1, 72) = 10.1
  EXPECT_TRUE(snapshot.left.menuClick.isActive);

  // The aim pose is the grip moved 2 cm up and 12 cm forward.
  ASSERT_TRUE(snapshot.left.aim.has_value());
  EXPECT_EQ(snapshot.left.aim->poseKind, "aim");
  EXPECT_DOUBLE_EQ(snapshot.left.aim->position->y, snapshot.left.grip.position->y + 0.02);
  EXPECT_DOUBLE_EQ(snapshot.left.aim->position->z, snapshot.left.grip.position->z + 0.12);
  EXPECT_DOUBLE_EQ(snapshot.left.aim->position->x, snapshot.left.grip.position->x);
  EXPECT_EQ(SnapshotToEnvelopes(snapshot).size(), 42U);
}

TEST(FakeTrackingSource, WithoutAimPosesTheDescriptorStillListsThem) {
  ManualClock clock;
  FakeTrackingSourceAdapter source(90.0, false, clock);
  const TrackingSnapshot snapshot = source.PollSnapshot();
  EXPECT_FALSE(snapshot.left.aim.has_value());
  EXPECT_FALSE(snapshot.right.aim.has_value());
  EXPECT_EQ(SnapshotToEnvelopes(snapshot).size(), 40U);
  const auto devices = source.BuildSourceDescriptor();
  EXPECT_EQ(devices[1].values[1].streamName, "vive-left-aim-pose");
  EXPECT_EQ(FlattenSourceBindings(devices).size(), 42U);
}

TEST(FakeTrackingSource, ControllerInputsKeepTheirInvariantsOverManyFrames) {
  int triggerClicks = 0;
  int trackpadClicks = 0;
  for (std::int64_t frame = 1; frame <= 2000; ++frame) {
    const FakePoseSet poses = MakeFakePoses(frame);
    for (const double phase : {0.0, 1.3}) {
      const ControllerFrameSet frames = MakeFakeControllerFrames(frame, "controller-left", poses.left, true, phase);
      const double trigger = frames.triggerValue.value;
      ASSERT_GE(trigger, 0.0);
      ASSERT_LE(trigger, 1.0);
      ASSERT_EQ(frames.triggerClick.value, trigger > 0.72) << frame;
      ASSERT_TRUE(!frames.trackpadClick.value || frames.trackpadTouch.value) << frame;
      ASSERT_EQ(frames.trackpadTouch.value, std::abs(frames.trackpadX.value) + std::abs(frames.trackpadY.value) > 0.55);
      triggerClicks += frames.triggerClick.value ? 1 : 0;
      trackpadClicks += frames.trackpadClick.value ? 1 : 0;
    }
  }
  // Both kinds of click do happen.
  EXPECT_GT(triggerClicks, 0);
  EXPECT_GT(trackpadClicks, 0);
}

TEST(FakeTrackingSource, HapticCommandsAlwaysSucceed) {
  FakeTrackingSourceAdapter source(90.0, true);
  for (const char* path : {"/user/hand/left/output/haptic", "/user/hand/right/output/haptic", "/nowhere"}) {
    EXPECT_TRUE(source.ApplyHapticCommand(path, {0.5, 20, 160.0}));
  }
}

TEST(FakeTrackingSource, ExtrasInOrder) {
  const auto extras = MakeFakeHeadsetExtras(1);
  EXPECT_THAT(Names(extras),
              ElementsAre("vive-head-presence", "vive-head-battery-value", "vive-head-battery-charging",
                          "vive-head-display-frequency", "vive-head-display-time-since-vsync",
                          "vive-head-display-vsync-to-photons", "vive-head-ipd-value", "vive-head-camera-0-image",
                          "vive-head-camera-0-pose", "vive-head-camera-0-state", "vive-head-camera-0-exposure-time",
                          "vive-head-camera-0-global-gain", "vive-head-camera-0-stream-format",
                          "vive-head-camera-0-frame-layout", "vive-head-camera-0-compatibility-mode",
                          "vive-head-camera-0-calibration", "vive-eyes-left-gaze-pose", "vive-eyes-right-gaze-pose",
                          "vive-eyes-combined-gaze-pose", "vive-face-expressions", "vive-lips-expressions"));
  // Every extra stream is one the descriptor lists, with the same payload type.
  std::map<std::string, std::string> described;
  for (const auto& binding : FlattenSourceBindings(BuildSourceDescriptor(CapabilitiesForBackend(BackendMode::Fake)))) {
    described[binding.streamName] = binding.payloadType;
  }
  for (const auto& extra : extras) {
    EXPECT_EQ(described[extra.streamName], extra.payloadType) << extra.streamName;
  }
}

TEST(FakeTrackingSource, ExtraValues) {
  const double b = 7 * 0.05;
  const auto extras = MakeFakeHeadsetExtras(7);
  EXPECT_DOUBLE_EQ(extras[1].payload["value"].asDouble(), 0.55 + 0.15 * std::sin(0.2 * b));
  EXPECT_DOUBLE_EQ(extras[3].payload["value"].asDouble(), 90.0);
  EXPECT_EQ(extras[9].payload["value"].asString(), "streaming");
  EXPECT_EQ(extras[9].payload["deviceRole"].asString(), "head-camera-0");
  EXPECT_EQ(extras[13].payload["value"].asString(), "mono");
  EXPECT_EQ(extras[15].payload["values"]["focalLengthX"].asDouble(), 640.0);
  EXPECT_TRUE(extras[15].payload["confidences"].empty());
  EXPECT_DOUBLE_EQ(extras[16].payload["orientation"]["y"].asDouble(), 0.03 * std::sin(0.4 * b));
  EXPECT_DOUBLE_EQ(extras[16].payload["orientation"]["w"].asDouble(), 0.99955);
  EXPECT_DOUBLE_EQ(extras[17].payload["orientation"]["y"].asDouble(), 0.03 * std::sin(0.4 * b + 0.2));
  EXPECT_EQ(extras[18].payload["deviceRole"].asString(), "eyes-combined");
  EXPECT_EQ(extras[18].payload["linearVelocity"]["x"].asDouble(), 0.0);
  EXPECT_DOUBLE_EQ(extras[19].payload["values"]["jawDrop"].asDouble(), 0.15 + 0.1 * std::sin(0.7 * b));
  EXPECT_DOUBLE_EQ(extras[19].payload["confidences"]["lower"].asDouble(), 0.88);
  EXPECT_DOUBLE_EQ(extras[20].payload["values"]["mouthSmileRight"].asDouble(), 0.28 + 0.08 * std::sin(0.33 * b));
}

TEST(FakeTrackingSource, PresenceAndChargingCycles) {
  const auto presence = [](std::int64_t frame) { return MakeFakeHeadsetExtras(frame)[0].payload["value"].asBool(); };
  const auto charging = [](std::int64_t frame) { return MakeFakeHeadsetExtras(frame)[2].payload["value"].asBool(); };
  // 160 frames per presence cycle, absent for the last tenth; 1200 per charging cycle, charging the first third.
  EXPECT_TRUE(presence(143));
  EXPECT_FALSE(presence(145));
  EXPECT_FALSE(presence(159));
  EXPECT_TRUE(presence(161));
  EXPECT_EQ(presence(10), presence(170));
  EXPECT_TRUE(charging(399));
  EXPECT_FALSE(charging(401));
  EXPECT_TRUE(charging(1201));
}

// The CRC-32 of PNG chunks (reflected polynomial 0xEDB88320).
std::uint32_t Crc32(const std::uint8_t* data, std::size_t length) {
  std::uint32_t crc = 0xFFFFFFFFU;
  for (std::size_t index = 0; index < length; ++index) {
    crc ^= data[index];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ ((crc & 1U) != 0 ? 0xEDB88320U : 0U);
    }
  }
  return ~crc;
}

// PNG stores chunk lengths and CRCs as big-endian 32-bit numbers.
std::uint32_t ReadBigEndian32(const std::vector<std::uint8_t>& image, std::size_t offset) {
  return (std::uint32_t{image[offset]} << 24) | (std::uint32_t{image[offset + 1]} << 16) |
         (std::uint32_t{image[offset + 2]} << 8) | std::uint32_t{image[offset + 3]};
}

TEST(FakeTrackingSource, CameraImageIsOneRedPixel) {
  const StreamEnvelope image = MakeFakeHeadsetExtras(3)[7];
  ASSERT_TRUE(image.binaryPayload.has_value());
  EXPECT_EQ(image.payloadType, "ViveCameraFrame");
  EXPECT_EQ(image.binaryPayload->contentType, "image/png");
  EXPECT_EQ(contracts::WriteJson(image.binaryPayload->metadata),
            R"({"backend":"fake","cameraIndex":0,"deviceRole":"headset","frameId":3,"frameSequence":3,)"
            R"("height":1,"streamFormat":"png-rgba","width":1})");

  const std::vector<std::uint8_t>& bytes = image.binaryPayload->bytes;
  ASSERT_EQ(bytes.size(), 70U);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8),
            (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}));
  // Chunks at 8 (IHDR, 13 bytes), 33 (IDAT, 13 bytes) and 58 (IEND, empty): each CRC covers type and data.
  for (const auto& [offset, length] : {std::pair<std::size_t, std::size_t>{8, 13}, {33, 13}, {58, 0}}) {
    EXPECT_EQ(ReadBigEndian32(bytes, offset), length);
    EXPECT_EQ(ReadBigEndian32(bytes, offset + 8 + length), Crc32(bytes.data() + offset + 4, 4 + length))
        << "chunk at " << offset;
  }
  EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16), "IHDR");
  // Width 1, height 1, 8 bits, RGBA, then compression, filter and interlace 0.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 16, bytes.begin() + 29),
            (std::vector<std::uint8_t>{0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0}));
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 41, bytes.begin() + 54),
            (std::vector<std::uint8_t>{0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF}));
  EXPECT_EQ(std::string(bytes.begin() + 62, bytes.begin() + 66), "IEND");
}

TEST(FakeTrackingSource, SameFrameSamePayloads) {
  ManualClock clockA;
  ManualClock clockB;
  FakeTrackingSourceAdapter a(90.0, true, clockA);
  FakeTrackingSourceAdapter b(90.0, true, clockB);
  const auto first = SnapshotToEnvelopes(a.PollSnapshot());
  const auto second = SnapshotToEnvelopes(b.PollSnapshot());
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t index = 0; index < first.size(); ++index) {
    EXPECT_EQ(first[index].payload, second[index].payload);
  }
}

}  // namespace
}  // namespace nuvesta::distributed::vive_publisher
