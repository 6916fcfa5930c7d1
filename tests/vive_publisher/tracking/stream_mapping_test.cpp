#include "vive_publisher/tracking/stream_mapping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "contracts/json_helpers.h"
#include "contracts/stream_envelope.h"
#include "contracts/tracking_frames.h"
#include "server/nuvesta_server.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/free_port.h"
#include "vive_publisher/fake/fake_tracking_source.h"
#include "tests/support/loopback_server_options.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

using contracts::StreamEnvelope;
using contracts::StreamPayloadKind;
using ::testing::ElementsAreArray;

TrackingSnapshot MakeSnapshot(bool leftAim, bool rightAim, std::vector<StreamEnvelope> extras = {},
                              std::int64_t frame = 5) {
  const FakePoseSet poses = MakeFakePoses(frame);
  TrackingSnapshot snapshot;
  snapshot.head = contracts::MakeTrackedPoseFrame(frame, "test", "headset", "head", poses.head.position,
                                                  poses.head.orientation, {}, {});
  snapshot.left = MakeFakeControllerFrames(frame, "controller-left", poses.left, leftAim, 0.0);
  snapshot.right = MakeFakeControllerFrames(frame, "controller-right", poses.right, rightAim, 1.3);
  snapshot.extras = std::move(extras);
  return snapshot;
}

std::vector<std::string> Names(const std::vector<StreamEnvelope>& envelopes) {
  std::vector<std::string> names;
  for (const auto& envelope : envelopes) {
    names.push_back(envelope.streamName);
  }
  return names;
}

std::vector<std::string> ControllerNames(const std::string& side, bool aim) {
  std::vector<std::string> names = {"vive-" + side + "-grip-pose"};
  if (aim) {
    names.push_back("vive-" + side + "-aim-pose");
  }
  for (const char* suffix : {"squeeze-click", "menu-click", "trigger-click", "trigger-value", "trackpad-x",
                             "trackpad-y", "trackpad-click", "trackpad-touch"}) {
    names.push_back("vive-" + side + "-" + suffix);
  }
  return names;
}

StreamEnvelope JsonExtra(const std::string& name) {
  Json::Value payload(Json::objectValue);
  payload["n"] = name;
  return contracts::MakeJsonStreamEnvelope(name, "Extra", payload, "backend-source", "2001-01-01T00:00:00Z");
}

TEST(StreamMapping, EnvelopeOrderForEveryAimCombination) {
  struct Row {
    bool leftAim;
    bool rightAim;
    std::size_t count;
  };
  for (const Row& row : {Row{false, false, 19}, Row{true, false, 20}, Row{false, true, 20}, Row{true, true, 21}}) {
    SCOPED_TRACE(testing::Message() << "left aim " << row.leftAim << ", right aim " << row.rightAim);
    std::vector<std::string> expected = {"vive-head-pose"};
    for (const auto& name : ControllerNames("left", row.leftAim)) {
      expected.push_back(name);
    }
    for (const auto& name : ControllerNames("right", row.rightAim)) {
      expected.push_back(name);
    }
    expected.push_back("extra-1");
    expected.push_back("extra-2");

    const auto envelopes =
        SnapshotToEnvelopes(MakeSnapshot(row.leftAim, row.rightAim, {JsonExtra("extra-1"), JsonExtra("extra-2")}));
    EXPECT_EQ(envelopes.size(), row.count + 2);
    EXPECT_THAT(Names(envelopes), ElementsAreArray(expected));
  }
}

TEST(StreamMapping, PayloadTypesAreTheFrameTypes) {
  const auto envelopes = SnapshotToEnvelopes(MakeSnapshot(true, true));
  const std::vector<std::string> controllerTypes = {
      "TrackedPoseFrame", "TrackedPoseFrame", "ButtonInputFrame", "ButtonInputFrame", "ButtonInputFrame",
      "ScalarInputFrame", "ScalarInputFrame", "ScalarInputFrame", "ButtonInputFrame", "ButtonInputFrame"};
  std::vector<std::string> expected = {"TrackedPoseFrame"};
  expected.insert(expected.end(), controllerTypes.begin(), controllerTypes.end());
  expected.insert(expected.end(), controllerTypes.begin(), controllerTypes.end());
  std::vector<std::string> actual;
  for (const auto& envelope : envelopes) {
    actual.push_back(envelope.payloadType);
    EXPECT_EQ(envelope.source, "");
    EXPECT_EQ(envelope.timestamp, "");
  }
  EXPECT_EQ(actual, expected);
  // The aim frame is its own, not a second copy of the grip.
  EXPECT_EQ(envelopes[2].payload["poseKind"].asString(), "aim");
  EXPECT_EQ(envelopes[1].payload["poseKind"].asString(), "grip");
}

TEST(StreamMapping, CopyingAndMovingFormsAgree) {
  const TrackingSnapshot snapshot = MakeSnapshot(true, false, MakeFakeHeadsetExtras(5));
  const auto copied = SnapshotToEnvelopes(snapshot);
  const auto moved = SnapshotToEnvelopes(TrackingSnapshot(snapshot));
  ASSERT_EQ(copied.size(), moved.size());
  for (std::size_t index = 0; index < copied.size(); ++index) {
    EXPECT_EQ(copied[index].streamName, moved[index].streamName);
    EXPECT_EQ(copied[index].payload, moved[index].payload);
    EXPECT_EQ(copied[index].binaryPayload.has_value(), moved[index].binaryPayload.has_value());
  }
  // The copying form leaves the snapshot whole.
  EXPECT_EQ(snapshot.extras.size(), 21U);
  EXPECT_EQ(snapshot.extras.front().streamName, "vive-head-presence");
}

TEST(StreamMapping, PublishingStampsThePublisherAndLeavesTheTimestampToTheServer) {
  Json::Value metadata(Json::objectValue);
  metadata["frameId"] = 5;
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 0, 255};
  StreamEnvelope image = contracts::MakeBinaryStreamEnvelope(
      "vive-head-camera-0-image", "ViveCameraFrame", contracts::BinaryStreamPayload(bytes, "image/png", metadata),
      "backend-source", "2001-01-01T00:00:00Z");

  std::vector<StreamEnvelope> published;
  PublishSnapshotEnvelopes(MakeSnapshot(false, false, {JsonExtra("extra-1"), image}), "Vive Test",
                           [&](const StreamEnvelope& envelope) { published.push_back(envelope); });

  ASSERT_EQ(published.size(), 21U);
  for (const auto& envelope : published) {
    EXPECT_EQ(envelope.source, "Vive Test");
    EXPECT_EQ(envelope.timestamp, "");
  }
  EXPECT_EQ(published[19].payload["n"].asString(), "extra-1");
  const StreamEnvelope& binary = published[20];
  EXPECT_EQ(binary.payloadKind, StreamPayloadKind::Binary);
  EXPECT_EQ(binary.payloadType, "ViveCameraFrame");
  ASSERT_TRUE(binary.binaryPayload.has_value());
  EXPECT_EQ(binary.binaryPayload->bytes, bytes);
  EXPECT_EQ(binary.binaryPayload->contentType, "image/png");
  EXPECT_EQ(binary.binaryPayload->metadata, metadata);
}

TEST(StreamMapping, PublishingIntoTheOwnServerHandsTheImageToItsReadersWithoutACopy) {
  runtime::server::NuvestaServer server({});
  const std::uint8_t* receivedBytes = nullptr;
  std::vector<std::uint8_t> received;
  runtime::server::StreamSubscriptionOptions onThePublishingThread;
  onThePublishingThread.deliverOnPublishingThread = true;
  const auto subscription = server.SubscribeStream(
      "vive-head-camera-0-image",
      [&](const StreamEnvelope& envelope) {
        receivedBytes = envelope.binaryPayload->bytes.data();
        received = envelope.binaryPayload->bytes;
      },
      std::move(onThePublishingThread));

  std::vector<std::uint8_t> pixels(1 << 16);
  for (std::size_t index = 0; index < pixels.size(); ++index) {
    pixels[index] = static_cast<std::uint8_t>(index * 13);
  }
  const std::vector<std::uint8_t> expected = pixels;
  TrackingSnapshot snapshot = MakeSnapshot(false, false);
  snapshot.extras.push_back(contracts::MakeBinaryStreamEnvelope(
      "vive-head-camera-0-image", "ViveCameraFrame",
      contracts::BinaryStreamPayload(std::move(pixels), "image/png", Json::Value(Json::objectValue))));
  const std::uint8_t* const capturedBytes = snapshot.extras.back().binaryPayload->bytes.data();
  PublishSnapshotLocal(server, std::move(snapshot), "Vive Test");

  EXPECT_EQ(receivedBytes, capturedBytes) << "the image was copied on its way to the readers";
  EXPECT_EQ(received, expected);
}

TEST(StreamMapping, ABinaryEnvelopeWithoutBytesFailsBeforeItIsPublished) {
  StreamEnvelope broken = JsonExtra("broken");
  broken.payloadKind = StreamPayloadKind::Binary;
  std::vector<std::string> published;
  try {
    PublishSnapshotEnvelopes(MakeSnapshot(false, false, {JsonExtra("extra-1"), broken, JsonExtra("extra-3")}), "Vive",
                             [&](const StreamEnvelope& envelope) { published.push_back(envelope.streamName); });
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "stream payload is not binary");
  }
  EXPECT_EQ(published.size(), 20U);
  EXPECT_EQ(published.back(), "extra-1");
}

TEST(StreamMapping, APublishFailureStopsTheSnapshotThere) {
  std::vector<std::string> published;
  const auto failOnFifth = [&](const StreamEnvelope& envelope) {
    if (published.size() == 4) {
      throw std::runtime_error("publish refused");
    }
    published.push_back(envelope.streamName);
  };
  EXPECT_THROW(PublishSnapshotEnvelopes(MakeSnapshot(true, true), "Vive", failOnFifth), std::runtime_error);
  EXPECT_THAT(published, ElementsAreArray({"vive-head-pose", "vive-left-grip-pose", "vive-left-aim-pose",
                                           "vive-left-squeeze-click"}));
}

// As many snapshots as may be in flight go out while the server cannot answer (a wait for any would end in a
// time-out and throw); the next waits for the first, and every stream's envelopes arrive in frame order.
TEST(StreamMapping, RemotePublishingLeavesSnapshotsInFlight) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  test_support::FakeHttpServer remote;
  remote.SetHandler([released](const test_support::RecordedRequest&) {
    released.wait();
    return test_support::CannedResponse{200};
  });
  const auto client = runtime::client::NuvestaClient::Create(remote.BaseUrl(), "Vive", 2000);
  RemoteSnapshotPublisher publisher(*client, "Vive");
  constexpr std::int64_t kFirstFrame = 5;
  constexpr auto kInFlight = static_cast<std::int64_t>(RemoteSnapshotPublisher::kMaxSnapshotsInFlight);
  std::vector<std::int64_t> framesSent;
  for (std::int64_t frame = kFirstFrame; frame < kFirstFrame + kInFlight; ++frame) {
    EXPECT_NO_THROW(publisher.Publish(MakeSnapshot(false, false, {}, frame)));
    framesSent.push_back(frame);
  }
  release.set_value();
  publisher.Publish(MakeSnapshot(false, false, {}, kFirstFrame + kInFlight));
  framesSent.push_back(kFirstFrame + kInFlight);

  constexpr std::size_t kEnvelopesPerSnapshot = 19;
  ASSERT_TRUE(remote.WaitForRequestCount(framesSent.size() * kEnvelopesPerSnapshot, std::chrono::seconds(10)));
  std::vector<std::int64_t> headFrames;
  for (const test_support::RecordedRequest& request : remote.Requests()) {
    if (request.target == "/stream/vive-head-pose") {
      headFrames.push_back(contracts::ParseJsonObject(request.body)["payload"]["frameId"].asInt64());
    }
  }
  EXPECT_THAT(headFrames, ElementsAreArray(framesSent));
}

// The frame ids that each stream received, in their order, with a wait for a count on every stream.
class FramesByStream {
 public:
  void Add(const std::string& streamName, std::int64_t frame) {
    std::lock_guard lock(mutex_);
    frames_[streamName].push_back(frame);
    changed_.notify_all();
  }

  bool WaitForEach(const std::vector<std::string>& streamNames, std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const std::string& name : streamNames) {
        if (frames_[name].size() < count) {
          return false;
        }
      }
      return true;
    });
  }

  std::vector<std::int64_t> Of(const std::string& streamName) {
    std::lock_guard lock(mutex_);
    return frames_[streamName];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<std::int64_t>> frames_;
};

// Snapshots sent back to back through a real server: every stream gets every frame, in frame order, although the
// streams share two pipelined connections and several snapshots are on their way at once.
TEST(StreamMapping, RemotePublishingKeepsEveryStreamsFrameOrderThroughAServer) {
  const runtime::server::NuvestaServerOptions options = test_support::LoopbackServerOptions();
  runtime::server::NuvestaServer server(options);
  ASSERT_TRUE(server.Start());
  FramesByStream frames;
  const std::vector<std::string> streamNames = Names(SnapshotEnvelopesForPublisher(MakeSnapshot(false, false), "Vive"));
  std::vector<std::unique_ptr<runtime::server::RuntimeSubscriptionHandle>> subscriptions;
  for (const std::string& name : streamNames) {
    runtime::server::StreamSubscriptionOptions onThePublishingThread;
    onThePublishingThread.deliverOnPublishingThread = true;
    subscriptions.push_back(server.SubscribeStream(
        name,
        [&frames, name](const StreamEnvelope& envelope) { frames.Add(name, envelope.payload["frameId"].asInt64()); },
        std::move(onThePublishingThread)));
  }

  constexpr std::int64_t kFrames = 300;
  {
    const auto client = runtime::client::NuvestaClient::Create(server.BaseUrl(), "Vive", 10000);
    RemoteSnapshotPublisher publisher(*client, "Vive");
    for (std::int64_t frame = 0; frame < kFrames; ++frame) {
      publisher.Publish(MakeSnapshot(false, false, {}, frame));
    }
    EXPECT_TRUE(frames.WaitForEach(streamNames, kFrames));
  }
  std::vector<std::int64_t> expected;
  for (std::int64_t frame = 0; frame < kFrames; ++frame) {
    expected.push_back(frame);
  }
  for (const std::string& name : streamNames) {
    EXPECT_EQ(frames.Of(name), expected) << name;
  }
  subscriptions.clear();
  server.Stop();
}

}  // namespace
}  // namespace nuvesta::distributed::vive_publisher
