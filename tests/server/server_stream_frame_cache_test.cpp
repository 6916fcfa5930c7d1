#include <cstdint>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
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
  const web::ServerWebSocketFramePtr text = cache.Encode(Pose(1));
  EXPECT_EQ(text->Type(), web::WebSocketMessageType::Text);
  const Json::Value json = contracts::ParseJson(text->Payload());
  EXPECT_EQ(json["source"].asString(), "node");
  EXPECT_EQ(json["payload"]["sample"].asInt(), 1);
}

TEST(StreamFrameCacheTest, EncodesBinaryEnvelopesAsFrames) {
  StreamFrameCache cache("node");
  const std::vector<std::uint8_t> bytes = {0, 1, 2, 255};
  const web::ServerWebSocketFramePtr frame = cache.Encode(Image(bytes));
  EXPECT_EQ(frame->Type(), web::WebSocketMessageType::Binary);
  const contracts::StreamEnvelope decoded =
      contracts::DecodeStreamFrame(frame->Payload().data(), frame->Payload().size());
  EXPECT_EQ(decoded.binaryPayload->bytes, bytes);
  EXPECT_EQ(decoded.source, "node");
}

// The relay members taken out of an envelope's JSON form, as an object of their own.
Json::Value TakeRelayMembers(Json::Value& json) {
  Json::Value members(Json::objectValue);
  for (const char* name : {"relayTrace", "relaySequence"}) {
    Json::Value member;
    if (json.removeMember(name, &member)) {
      members[name] = member;
    }
  }
  return members;
}

// As they read from a message: a number that fits an int reads as one.
Json::Value RelayMembers(const RelayTrace& trace, std::optional<std::uint64_t> sequence) {
  Json::Value members(Json::objectValue);
  members["relayTrace"] = RelayTraceToJson(trace);
  if (sequence) {
    members["relaySequence"] = Json::UInt64{*sequence};
  }
  return contracts::ParseJson(contracts::WriteJson(members));
}

Json::Value RelayMembersOf(const web::ServerWebSocketFramePtr& frame) {
  Json::Value json = frame->Type() == web::WebSocketMessageType::Text
                         ? contracts::ParseJson(frame->Payload())
                         : contracts::SplitStreamFrame(frame->Payload().data(), frame->Payload().size()).metadata;
  return TakeRelayMembers(json);
}

// A relay reader's message is the envelope's with its trace besides, this server's stream last, and the sequence it
// came with; made once per envelope, apart from the ordinary readers' message, which carries neither.
TEST(StreamFrameCacheTest, ARelayReadersMessageCarriesTheTraceWithThisServerLast) {
  StreamFrameCache cache("node");
  const RelayTrace trace = {{"far", "up"}};
  const PublishedEnvelopePtr pose =
      std::make_shared<const PublishedEnvelope>(Pose(1)->envelope, RelayHistory{trace, 41});
  const web::ServerWebSocketFramePtr relayText = cache.EncodeForRelay(pose, "near");
  EXPECT_EQ(relayText.get(), cache.EncodeForRelay(pose, "near").get());
  EXPECT_EQ(relayText->Type(), web::WebSocketMessageType::Text);
  Json::Value json = contracts::ParseJson(relayText->Payload());
  EXPECT_EQ(TakeRelayMembers(json), RelayMembers({{"far", "up"}, {"near", "pose"}}, 41));
  EXPECT_EQ(json, contracts::ParseJson(cache.Encode(pose)->Payload())) << "the envelope as every reader gets it";
  EXPECT_EQ(pose->relayHistory.trace, trace);

  const std::vector<std::uint8_t> bytes = {0, 1, 2, 255};
  const PublishedEnvelopePtr image =
      std::make_shared<const PublishedEnvelope>(Image(bytes)->envelope, RelayHistory{trace, 41});
  const web::ServerWebSocketFramePtr relayFrame = cache.EncodeForRelay(image, "near");
  EXPECT_EQ(relayFrame->Type(), web::WebSocketMessageType::Binary);
  contracts::StreamFrameParts parts =
      contracts::SplitStreamFrame(relayFrame->Payload().data(), relayFrame->Payload().size());
  EXPECT_EQ(parts.payload, bytes);
  EXPECT_EQ(TakeRelayMembers(parts.metadata), RelayMembers({{"far", "up"}, {"near", "camera"}}, 41));
  const std::string& plain = cache.Encode(image)->Payload();
  EXPECT_EQ(parts.metadata, contracts::SplitStreamFrame(plain.data(), plain.size()).metadata);
}

// An envelope that starts its way through relays here takes the cache's next number, once: every relay reader of it
// gets the same, the next envelope another, even with equal content. One that came with a trace and no number
// (from a source that numbers nothing) goes on without one.
TEST(StreamFrameCacheTest, AnEnvelopePublishedHereIsNumberedOnceForAllItsRelayReaders) {
  StreamFrameCache cache("node");
  const PublishedEnvelopePtr first = Pose(1);
  const PublishedEnvelopePtr second = Pose(1);
  const Json::Value firstMembers = RelayMembersOf(cache.EncodeForRelay(first, "near"));
  EXPECT_EQ(RelayMembersOf(cache.EncodeForRelay(first, "near")), firstMembers);
  const Json::Value secondMembers = RelayMembersOf(cache.EncodeForRelay(second, "near"));
  EXPECT_EQ(firstMembers["relayTrace"], RelayTraceToJson({{"near", "pose"}}));
  EXPECT_EQ(secondMembers["relayTrace"], firstMembers["relayTrace"]);
  ASSERT_TRUE(firstMembers["relaySequence"].isUInt64());
  ASSERT_TRUE(secondMembers["relaySequence"].isUInt64());
  EXPECT_NE(secondMembers["relaySequence"], firstMembers["relaySequence"]);

  const PublishedEnvelopePtr unnumbered =
      std::make_shared<const PublishedEnvelope>(Image({1})->envelope, RelayHistory{{{"far", "up"}}, std::nullopt});
  EXPECT_EQ(RelayMembersOf(cache.EncodeForRelay(unnumbered, "near")),
            RelayMembers({{"far", "up"}, {"near", "camera"}}, std::nullopt));
}

TEST(StreamFrameCacheTest, OneEnvelopeIsEncodedOnceForAllItsSockets) {
  StreamFrameCache cache("node");
  const PublishedEnvelopePtr image = Image(std::vector<std::uint8_t>(1024, 7));
  const web::ServerWebSocketFramePtr first = cache.Encode(image);
  const web::ServerWebSocketFramePtr second = cache.Encode(image);
  EXPECT_EQ(first.get(), second.get());

  // A newer envelope of the stream gets bytes of its own, even when its content is equal.
  const PublishedEnvelopePtr equalImage = Image(std::vector<std::uint8_t>(1024, 7));
  EXPECT_NE(cache.Encode(equalImage).get(), first.get());
}

// The message is kept with its envelope: it goes once the envelope and the last socket that sends it have let go.
TEST(StreamFrameCacheTest, TheMessageGoesOnceItsEnvelopeAndEverySocketHaveLetGo) {
  StreamFrameCache cache("node");
  PublishedEnvelopePtr pose = Pose(3);
  web::ServerWebSocketFramePtr socketHolds = cache.Encode(pose);
  const std::weak_ptr<const web::ServerWebSocketFrame> message = socketHolds;
  pose.reset();
  EXPECT_FALSE(message.expired());  // a socket still sends it
  socketHolds.reset();
  EXPECT_TRUE(message.expired());
}

// Subscribers deliver at their own pace, so the sockets of a stream are sent several of its envelopes at once.
TEST(StreamFrameCacheTest, AnOlderEnvelopeKeepsItsBytesWhileNewerOnesAreSent) {
  StreamFrameCache cache("node");
  const PublishedEnvelopePtr older = Pose(1);
  const PublishedEnvelopePtr newer = Pose(2);
  const web::ServerWebSocketFramePtr olderBytes = cache.Encode(older);
  const web::ServerWebSocketFramePtr newerBytes = cache.Encode(newer);
  EXPECT_EQ(cache.Encode(older).get(), olderBytes.get());
  EXPECT_EQ(cache.Encode(newer).get(), newerBytes.get());
}

TEST(StreamFrameCacheTest, SocketsThatAskAtOnceShareOneEncoding) {
  StreamFrameCache cache("node");
  const PublishedEnvelopePtr image = Image(std::vector<std::uint8_t>(256 * 1024, 7));
  constexpr int kSockets = 8;
  std::latch start(kSockets);
  std::vector<web::ServerWebSocketFramePtr> frames(kSockets);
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
  for (const web::ServerWebSocketFramePtr& frame : frames) {
    EXPECT_EQ(frame.get(), frames.front().get());
  }
}

// An encoding that fails leaves nothing behind: the next socket tries again, and what it makes is shared.
TEST(StreamSocketFrameTest, AFailedMakeIsTriedAgain) {
  const StreamSocketFrame frame;
  int makes = 0;
  const auto failing = [&]() -> web::ServerWebSocketFramePtr {
    ++makes;
    throw std::runtime_error("cannot encode");
  };
  EXPECT_THROW(frame.Get(failing), std::runtime_error);
  const auto making = [&] {
    ++makes;
    return std::make_shared<const web::ServerWebSocketFrame>(web::WebSocketMessageType::Text, std::string("x"));
  };
  const web::ServerWebSocketFramePtr made = frame.Get(making);
  EXPECT_EQ(frame.Get(making).get(), made.get());
  EXPECT_EQ(makes, 2);
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::server
