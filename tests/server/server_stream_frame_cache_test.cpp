#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "contracts/json_helpers.h"
#include "contracts/stream_envelope.h"
#include "contracts/stream_envelope_codec.h"
#include "server/streams/stream_frame_cache.h"

namespace nuvesta::distributed::runtime::server {
namespace {

PublishedEnvelopePtr Published(contracts::StreamEnvelope envelope) {
  return std::make_shared<const PublishedEnvelope>(PublishedEnvelope{std::move(envelope)});
}

PublishedEnvelopePtr Pose(int sample) {
  Json::Value payload(Json::objectValue);
  payload["sample"] = sample;
  return Published(contracts::MakeJsonStreamEnvelope("pose", "TrackedPoseFrame", payload, "", "2026-01-01T00:00:00Z"));
}

PublishedEnvelopePtr Image(std::vector<std::uint8_t> bytes) {
  return Published(contracts::MakeBinaryStreamEnvelope(
      "camera", "ViveCameraFrame",
      contracts::BinaryStreamPayload(std::move(bytes), "image/png", Json::Value(Json::objectValue)), "",
      "2026-01-01T00:00:00Z"));
}

TEST(StreamFrameCacheTest, EncodesJsonEnvelopesAsTextWithTheDefaultSource) {
  StreamFrameCache cache("node");
  const std::shared_ptr<const std::string> text = cache.Encode(Pose(1));
  const Json::Value json = contracts::ParseJson(*text);
  EXPECT_EQ(json["source"].asString(), "node");
  EXPECT_EQ(json["payload"]["sample"].asInt(), 1);
}

TEST(StreamFrameCacheTest, EncodesBinaryEnvelopesAsFrames) {
  StreamFrameCache cache("node");
  const std::vector<std::uint8_t> bytes = {0, 1, 2, 255};
  const std::shared_ptr<const std::string> frame = cache.Encode(Image(bytes));
  const contracts::StreamEnvelope decoded = contracts::DecodeStreamFrame(frame->data(), frame->size());
  EXPECT_EQ(decoded.binaryPayload->bytes, bytes);
  EXPECT_EQ(decoded.source, "node");
}

TEST(StreamFrameCacheTest, OneEnvelopeIsEncodedOnceForAllItsSockets) {
  StreamFrameCache cache("node");
  const PublishedEnvelopePtr image = Image(std::vector<std::uint8_t>(1024, 7));
  const std::shared_ptr<const std::string> first = cache.Encode(image);
  const std::shared_ptr<const std::string> second = cache.Encode(image);
  EXPECT_EQ(first.get(), second.get());

  // A newer envelope of the stream gets bytes of its own, even when its content is equal.
  const PublishedEnvelopePtr equalImage = Image(std::vector<std::uint8_t>(1024, 7));
  EXPECT_NE(cache.Encode(equalImage).get(), first.get());
}

TEST(StreamFrameCacheTest, BytesThatNoSocketHoldsAnyMoreAreMadeAgain) {
  StreamFrameCache cache("node");
  const PublishedEnvelopePtr pose = Pose(3);
  std::weak_ptr<const std::string> released = cache.Encode(pose);
  EXPECT_TRUE(released.expired());  // the cache keeps no bytes alive
  const std::shared_ptr<const std::string> again = cache.Encode(pose);
  EXPECT_EQ(contracts::ParseJson(*again)["payload"]["sample"].asInt(), 3);
}

// Subscribers deliver at their own pace, so the sockets of a stream are sent several of its envelopes at once.
TEST(StreamFrameCacheTest, AnOlderEnvelopeKeepsItsBytesWhileNewerOnesAreSent) {
  StreamFrameCache cache("node");
  const PublishedEnvelopePtr older = Pose(1);
  const PublishedEnvelopePtr newer = Pose(2);
  const std::shared_ptr<const std::string> olderBytes = cache.Encode(older);
  const std::shared_ptr<const std::string> newerBytes = cache.Encode(newer);
  EXPECT_EQ(cache.Encode(older).get(), olderBytes.get());
  EXPECT_EQ(cache.Encode(newer).get(), newerBytes.get());
}

TEST(StreamFrameCacheTest, SocketsThatAskAtOnceShareOneEncoding) {
  StreamFrameCache cache("node");
  const PublishedEnvelopePtr image = Image(std::vector<std::uint8_t>(256 * 1024, 7));
  constexpr int kSockets = 8;
  std::latch start(kSockets);
  std::vector<std::shared_ptr<const std::string>> frames(kSockets);
  std::vector<std::thread> sockets;
  for (int index = 0; index < kSockets; ++index) {
    sockets.emplace_back([&, index] {
      start.arrive_and_wait();
      frames[index] = cache.Encode(image);
    });
  }
  for (std::thread& socket : sockets) {
    socket.join();
  }
  for (const std::shared_ptr<const std::string>& frame : frames) {
    EXPECT_EQ(frame.get(), frames.front().get());
  }
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::server
