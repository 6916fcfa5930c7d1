#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contracts/stream_envelope_codec.h"
#include "server/relays/stream_relay_worker.h"
#include "tests/server/relays/relay_test_support.h"
#include "tests/support/fake_http_server.h"
#include "web/limits.h"

namespace nuvesta::distributed::runtime::server {
namespace {

using namespace std::chrono_literals;
using relay_testing::EnvelopeCollector;
using relay_testing::WaitUntil;
using test_support::CannedResponse;
using test_support::FakeHttpServer;
using test_support::FakeWebSocketPeer;

// This server's relay id, as the relay announces it.
constexpr const char* kServerId = "0123456789abcdef0123456789abcdef";

StreamRelayOptions Relay(const std::string& sourceBaseUri, const std::string& source = "a",
                         const std::string& destination = "a") {
  return {"r", sourceBaseUri, source, destination};
}

bool HasStatus(const StreamRelayWorker& worker, StreamRelayStatus status, const std::string& lastError) {
  const StreamRelayInfo info = worker.Describe(StreamRelayOrigin::Ephemeral);
  return info.status == status && info.lastError == lastError;
}

// A relay worker on a fake source server whose stream WebSocket is "/ws/a".
class RelayWorkerTest : public ::testing::Test {
 protected:
  void StartWorker(const std::string& destination, FakeWebSocketPeer::Options peerOptions = {},
                   StreamRelayWorkerTimings timings = {}) {
    peer_ = &source_.AcceptWebSockets("/ws/a", peerOptions);
    worker_ = std::make_unique<StreamRelayWorker>(
        Relay(source_.BaseUrl(), "a", destination), kServerId,
        [this, collect = collector_.Handler()](contracts::StreamEnvelope envelope, RelayHistory history) {
          {
            std::lock_guard lock(tracesMutex_);
            traces_.push_back(std::move(history.trace));
            sequences_.push_back(history.sequence);
          }
          collect(envelope);
        },
        timings);
    worker_->Start();
    ASSERT_TRUE(peer_->WaitForConnectionCount(1, 20s));
  }

  std::vector<RelayTrace> Traces() {
    std::lock_guard lock(tracesMutex_);
    return traces_;
  }

  std::vector<std::optional<std::uint64_t>> Sequences() {
    std::lock_guard lock(tracesMutex_);
    return sequences_;
  }

  FakeHttpServer source_;
  FakeWebSocketPeer* peer_ = nullptr;
  EnvelopeCollector collector_;
  std::mutex tracesMutex_;
  std::vector<RelayTrace> traces_;  // of each published envelope, in order
  std::vector<std::optional<std::uint64_t>> sequences_;  // the same
  std::unique_ptr<StreamRelayWorker> worker_;
};

TEST_F(RelayWorkerTest, RepublishesTextAndNvsfEnvelopesUnderTheDestinationName) {
  StartWorker("b");
  ASSERT_TRUE(WaitUntil([&] { return HasStatus(*worker_, StreamRelayStatus::Running, ""); }));
  EXPECT_EQ(source_.Requests().front().target, "/ws/a");

  const contracts::StreamEnvelope pose = relay_testing::PoseEnvelope("a", "2026-03-05T07:04:09Z");
  const contracts::StreamEnvelope image = relay_testing::ImageEnvelope("a");
  peer_->SendText(relay_testing::EnvelopeText(pose));
  peer_->SendBinary(contracts::EncodeStreamFrame(image, "default-source"));
  const std::vector<contracts::StreamEnvelope> received = collector_.WaitFor(2);
  ASSERT_EQ(received.size(), 2u);

  EXPECT_EQ(received[0].streamName, "b");
  EXPECT_EQ(received[0].payloadKind, contracts::StreamPayloadKind::Json);
  EXPECT_EQ(received[0].payloadType, pose.payloadType);
  EXPECT_EQ(received[0].payload, pose.payload);
  EXPECT_EQ(received[0].source, pose.source);
  EXPECT_EQ(received[0].timestamp, pose.timestamp);

  EXPECT_EQ(received[1].streamName, "b");
  EXPECT_EQ(received[1].payloadKind, contracts::StreamPayloadKind::Binary);
  EXPECT_EQ(received[1].payloadType, image.payloadType);
  ASSERT_TRUE(received[1].binaryPayload.has_value());
  EXPECT_EQ(received[1].binaryPayload->bytes, image.binaryPayload->bytes);
  EXPECT_EQ(received[1].binaryPayload->contentType, "image/png");
  EXPECT_EQ(received[1].binaryPayload->metadata, image.binaryPayload->metadata);
  EXPECT_EQ(received[1].source, "camera");
  EXPECT_EQ(received[1].timestamp, image.timestamp);

  const StreamRelayInfo info = worker_->Describe(StreamRelayOrigin::Persistent);
  EXPECT_EQ(info.relayName, "r");
  EXPECT_EQ(info.sourceStreamName, "a");
  EXPECT_EQ(info.destinationStreamName, "b");
  EXPECT_EQ(info.origin, StreamRelayOrigin::Persistent);
  EXPECT_EQ(info.connectedAtUtc.size(), 20u);
  EXPECT_EQ(info.lastMessageAtUtc.size(), 20u);
}

// The relay tells its source that it is a relay of this server and where it publishes, and passes on the trace and
// the sequence that the source sends with each envelope, in either transport; an envelope without them has none.
TEST_F(RelayWorkerTest, AnnouncesItselfAndPassesTheSourcesTraceOn) {
  StartWorker("b c");
  const test_support::RecordedRequest upgrade = source_.Requests().front();
  EXPECT_EQ(upgrade.Header("Nuvesta-Relay-Server"), kServerId);
  EXPECT_EQ(upgrade.Header("Nuvesta-Relay-Stream"), "b%20c");

  const RelayTrace trace = {{"1111", "x"}, {"2222", "a"}};
  Json::Value pose = contracts::StreamEnvelopeToJson(relay_testing::PoseEnvelope("a"), "s");
  pose["relayTrace"] = RelayTraceToJson(trace);
  pose["relaySequence"] = 7;
  peer_->SendText(contracts::WriteJson(pose));
  constexpr std::uint64_t kPastInt64 = (std::uint64_t{1} << 63) + 5;
  Json::Value image = contracts::StreamEnvelopeToJson(relay_testing::ImageEnvelope("a"), "s");
  image["relayTrace"] = RelayTraceToJson({trace.back()});
  image["relaySequence"] = Json::UInt64{kPastInt64};
  peer_->SendBinary(
      contracts::EncodeStreamFrameWithMetadata(relay_testing::ImageEnvelope("a"), contracts::WriteJson(image)));
  peer_->SendText(relay_testing::EnvelopeText(relay_testing::PoseEnvelope("a")));

  const std::vector<contracts::StreamEnvelope> received = collector_.WaitFor(3);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[1].binaryPayload->bytes, relay_testing::ImageEnvelope("a").binaryPayload->bytes);
  EXPECT_EQ(Traces(), (std::vector<RelayTrace>{trace, {trace.back()}, {}}));
  EXPECT_EQ(Sequences(), (std::vector<std::optional<std::uint64_t>>{7, kPastInt64, std::nullopt}));
}

TEST_F(RelayWorkerTest, SameDestinationPublishesTheEnvelopeUnchanged) {
  StartWorker("a");
  const std::string text = R"({"payload":{"v":2},"payloadType":"ButtonInputFrame","streamName":"a"})";
  peer_->SendText(text);
  const std::vector<contracts::StreamEnvelope> received = collector_.WaitFor(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].streamName, "a");
  EXPECT_EQ(received[0].payload["v"].asInt(), 2);
  // The publisher stamps what the source left empty.
  EXPECT_EQ(received[0].timestamp, "");
  EXPECT_EQ(received[0].source, "");
}

// The text of an envelope of stream "a" with this trace member, and this sequence member when it is given.
std::string WithTrace(const Json::Value& trace, const Json::Value& sequence = Json::Value()) {
  Json::Value envelope = contracts::StreamEnvelopeToJson(relay_testing::PoseEnvelope("a"), "s");
  envelope["relayTrace"] = trace;
  if (!sequence.isNull()) {
    envelope["relaySequence"] = sequence;
  }
  return contracts::WriteJson(envelope);
}

// Each rejected message is recorded as the relay's error while the connection closes; nothing is published.
TEST_F(RelayWorkerTest, RejectedMessagesAreRecordedAndNotPublished) {
  FakeWebSocketPeer::Options silentPeer;
  silentPeer.readMessages = false;  // our close is never answered, so the error stays visible a while
  StreamRelayWorkerTimings timings;
  timings.connectTimeout = 500ms;
  timings.firstRetryDelay = 100ms;
  timings.longestRetryDelay = 200ms;
  StartWorker("a", silentPeer, timings);

  const std::string binaryAsText =
      R"({"streamName":"a","payloadType":"T","payloadKind":"binary","contentType":"image/png","payloadMetadata":{}})";
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { peer_->SendText(relay_testing::EnvelopeText(relay_testing::PoseEnvelope("other"))); },
       "relay received stream 'other' for expected stream 'a'"},
      {[&] { peer_->SendText(binaryAsText); }, "binary stream envelopes must use NVSF transport"},
      {[&] { peer_->SendBinary(contracts::EncodeStreamFrame(relay_testing::PoseEnvelope("a"), "s")); },
       "JSON stream envelopes must use JSON transport"},
      {[&] { peer_->SendText("[1]"); }, "JSON root must be an object"},
      {[&] { peer_->SendText(WithTrace(Json::Value("far"))); }, "relayTrace must be an array of at most 32 hops"},
      {[&] { peer_->SendText(WithTrace(RelayTraceToJson(RelayTrace(33, {"1111", "x"})))); },
       "relayTrace must be an array of at most 32 hops"},
      {[&] { peer_->SendText(WithTrace(RelayTraceToJson({{"", "x"}}))); }, "serverId must be a non-empty string"},
      {[&] { peer_->SendText(WithTrace(RelayTraceToJson({{"1111", "x"}}), -1)); },
       "relaySequence must be a non-negative integer"},
      {[&] { peer_->SendText(WithTrace(RelayTraceToJson({{"1111", "x"}}), "7")); },
       "relaySequence must be a non-negative integer"},
  };
  std::size_t connections = 1;
  for (const auto& [send, error] : cases) {
    SCOPED_TRACE(error);
    ASSERT_TRUE(WaitUntil([&] { return HasStatus(*worker_, StreamRelayStatus::Running, ""); }));
    send();
    EXPECT_TRUE(WaitUntil([&] { return HasStatus(*worker_, StreamRelayStatus::Faulted, error); }));
    ++connections;
    ASSERT_TRUE(peer_->WaitForConnectionCount(connections, 20s));
  }
  EXPECT_EQ(collector_.Count(), 0u);
}

TEST_F(RelayWorkerTest, WrongStreamClosesWithPolicyViolationAndReconnects) {
  StartWorker("a");
  peer_->SendText(relay_testing::EnvelopeText(relay_testing::PoseEnvelope("other")));
  ASSERT_TRUE(peer_->WaitForReceivedCloseFrameCount(1, 20s));
  const FakeWebSocketPeer::CloseFrame close = peer_->ReceivedCloseFrames().front();
  EXPECT_EQ(close.code, 1008);
  EXPECT_EQ(close.reason, "relay error");
  ASSERT_TRUE(peer_->WaitForConnectionCount(2, 20s));

  peer_->SendText(relay_testing::EnvelopeText(relay_testing::PoseEnvelope("a")));
  EXPECT_EQ(collector_.WaitFor(1).size(), 1u);
}

// A source that answers the upgrade and then says nothing, not even pongs, is dropped and connected afresh.
TEST_F(RelayWorkerTest, SilentSourceIsNoticedAndReconnected) {
  FakeWebSocketPeer::Options silentPeer;
  silentPeer.readMessages = false;
  StreamRelayWorkerTimings timings;
  timings.idleTimeout = 600ms;
  timings.firstRetryDelay = 1s;
  StartWorker("a", silentPeer, timings);
  EXPECT_TRUE(WaitUntil([&] {
    const StreamRelayInfo info = worker_->Describe(StreamRelayOrigin::Ephemeral);
    return info.status == StreamRelayStatus::Faulted && info.lastError.starts_with("source websocket closed: 1006 ");
  }));
  EXPECT_TRUE(peer_->WaitForConnectionCount(2, 20s));
}

// A source that closed the relay's connection left only "source websocket closed", hiding why.
TEST_F(RelayWorkerTest, ASourceCloseShowsItsCodeAndReason) {
  StreamRelayWorkerTimings timings;
  timings.firstRetryDelay = 20s;
  StartWorker("a", {}, timings);
  ASSERT_TRUE(WaitUntil([&] { return HasStatus(*worker_, StreamRelayStatus::Running, ""); }));
  peer_->Close(1008, "overload");
  EXPECT_TRUE(
      WaitUntil([&] { return HasStatus(*worker_, StreamRelayStatus::Faulted, "source websocket closed: 1008 overload"); }));
}

// A connection that delivered starts the retry delay afresh. A relay that had failed a few times, then ran and
// delivered, used to wait the grown delay (up to the longest) when its source dropped: a gap in the relayed stream.
TEST_F(RelayWorkerTest, ADeliveringConnectionStartsTheRetryDelayAfresh) {
  StreamRelayWorkerTimings timings;
  timings.firstRetryDelay = 50ms;
  timings.longestRetryDelay = 60s;
  StartWorker("a", {}, timings);
  std::size_t connections = 1;
  // The source drops the connection; the relay is running on its next one.
  const auto dropAndReconnect = [&] {
    peer_->Drop();
    ++connections;
    return peer_->WaitForConnectionCount(connections, 20s) &&
           WaitUntil([&] { return HasStatus(*worker_, StreamRelayStatus::Running, ""); });
  };
  EXPECT_EQ(worker_->NextRetryDelay(), 50ms);
  for (int failure = 0; failure < 3; ++failure) {
    ASSERT_TRUE(dropAndReconnect());
  }
  EXPECT_EQ(worker_->NextRetryDelay(), 400ms) << "connections that delivered nothing count as failures";

  peer_->SendText(relay_testing::EnvelopeText(relay_testing::PoseEnvelope("a")));
  ASSERT_EQ(collector_.WaitFor(1).size(), 1u);
  ASSERT_TRUE(dropAndReconnect());
  EXPECT_EQ(worker_->NextRetryDelay(), 100ms) << "the first delay was waited, and has doubled since";

  ASSERT_TRUE(dropAndReconnect());
  EXPECT_EQ(worker_->NextRetryDelay(), 200ms) << "the delivery counts for its own connection only";
}

// A source that sent unfinished giant messages left the relay "running" with no error while they piled up. A message
// over the size limit now ends the connection with an error that says so, and the relay connects again.
TEST_F(RelayWorkerTest, AMessageOverTheSizeLimitFaultsTheRelayWhichReconnects) {
  StreamRelayWorkerTimings timings;
  timings.firstRetryDelay = 1s;
  StartWorker("a", {}, timings);
  ASSERT_TRUE(WaitUntil([&] { return HasStatus(*worker_, StreamRelayStatus::Running, ""); }));
  peer_->SendBinary(std::string(web::limits::kMaxWebSocketMessageBytes + 1, 'x'));
  EXPECT_TRUE(WaitUntil([&] {
    return HasStatus(*worker_, StreamRelayStatus::Faulted,
                     "source websocket closed: 1009 refused a message over the limit of 67108864 bytes");
  }));
  EXPECT_TRUE(peer_->WaitForConnectionCount(2, 20s));
  EXPECT_EQ(collector_.Count(), 0u);
}

TEST(RelayWorkerSourcePathTest, EncodesTheStreamNameBehindThePathPrefix) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"http://h:1", "head pose", "/ws/head%20pose"},
      {"http://h:1/", "a/b", "/ws/a%2Fb"},
      {"https://h/p/?x=1#f", "vive-head_pose.~1", "/p/ws/vive-head_pose.~1"},
      {"ws://h:1/p/q", "\xC3\xBC", "/p/q/ws/%C3%BC"},
  };
  for (const auto& [base, stream, path] : cases) {
    EXPECT_EQ(StreamRelayWorker(Relay(base, stream), kServerId, {}).SourcePath(), path) << base << " " << stream;
  }
}

TEST(RelayWorkerConnectTest, RequestsThePrefixedPathOnTheSourceHost) {
  FakeHttpServer source;
  FakeWebSocketPeer& peer = source.AcceptWebSockets("/p/ws/head%20pose");
  StreamRelayWorker worker(Relay(source.BaseUrl() + "/p/", "head pose"), kServerId, {});
  worker.Start();
  EXPECT_TRUE(peer.WaitForConnectionCount(1, 20s));
}

TEST(RelayWorkerConnectTest, ClosedPortFaultsWithTheNetworkFailureResult) {
  StreamRelayWorker worker(Relay(relay_testing::LoopbackUrl(relay_testing::ClosedLoopbackPort())), kServerId, {});
  worker.Start();
  EXPECT_TRUE(WaitUntil(
      [&] { return HasStatus(worker, StreamRelayStatus::Faulted, "relay websocket connect failed with result 2 (network failure)"); }));
  EXPECT_EQ(worker.Describe(StreamRelayOrigin::Config).connectedAtUtc, "");
}

TEST(RelayWorkerConnectTest, UnansweredUpgradeTimesOut) {
  test_support::SilentTcpListener listener;
  StreamRelayWorkerTimings timings;
  timings.connectTimeout = 300ms;
  StreamRelayWorker worker(Relay(relay_testing::LoopbackUrl(listener.Port())), kServerId, {}, timings);
  worker.Start();
  EXPECT_TRUE(
      WaitUntil([&] { return HasStatus(worker, StreamRelayStatus::Faulted, "relay websocket connect timed out"); }));
}

// Each failed attempt waits twice as long as the one before, up to the longest delay.
TEST(RelayWorkerConnectTest, RetryDelayGrowsAfterEachFailure) {
  FakeHttpServer source;
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> attempts;
  source.SetHandler([&](const test_support::RecordedRequest&) {
    std::lock_guard lock(mutex);
    attempts.push_back(std::chrono::steady_clock::now());
    return CannedResponse{404};
  });
  StreamRelayWorkerTimings timings;
  timings.firstRetryDelay = 100ms;
  timings.longestRetryDelay = 400ms;
  StreamRelayWorker worker(Relay(source.BaseUrl()), kServerId, {}, timings);
  worker.Start();
  ASSERT_TRUE(source.WaitForRequestCount(6, 30s));
  EXPECT_TRUE(WaitUntil(
      [&] { return HasStatus(worker, StreamRelayStatus::Faulted, "relay websocket connect failed with result 1 (bad response)"); }));
  worker.Stop();

  const std::vector<std::chrono::milliseconds> delays = {100ms, 200ms, 400ms, 400ms, 400ms};
  std::lock_guard lock(mutex);
  for (std::size_t i = 0; i < delays.size(); ++i) {
    EXPECT_GE(attempts[i + 1] - attempts[i], delays[i]) << "after attempt " << i + 1;
  }
}

// Stop ends every wait at once: the connect result's, the open connection's and the retry's.
TEST(RelayWorkerStopTest, StopDuringEachWaitReturnsPromptly) {
  struct Scenario {
    std::string name;
    std::function<void(FakeHttpServer&)> prepareSource;
    std::function<bool(FakeHttpServer&, StreamRelayWorker&)> waiting;
    bool closedPort = false;
  };
  const std::vector<Scenario> scenarios = {
      {"connect result",
       [](FakeHttpServer& source) {
         source.SetHandler([](const test_support::RecordedRequest&) {
           return CannedResponse{200, {}, {}, 0ms, CannedResponse::Action::NeverAnswer};
         });
       },
       [](FakeHttpServer& source, StreamRelayWorker&) { return source.WaitForRequestCount(1, 20s); }},
      {"open connection", [](FakeHttpServer& source) { source.AcceptWebSockets("/ws/a"); },
       [](FakeHttpServer&, StreamRelayWorker& worker) {
         return WaitUntil([&] { return HasStatus(worker, StreamRelayStatus::Running, ""); });
       }},
      {"retry", [](FakeHttpServer&) {},
       [](FakeHttpServer&, StreamRelayWorker& worker) {
         return WaitUntil(
             [&] { return worker.Describe(StreamRelayOrigin::Config).status == StreamRelayStatus::Faulted; });
       },
       true},
  };
  StreamRelayWorkerTimings patient;
  patient.connectTimeout = 120s;
  patient.firstRetryDelay = 120s;
  patient.idleTimeout = 120s;
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    FakeHttpServer source;
    scenario.prepareSource(source);
    const std::string base =
        scenario.closedPort ? relay_testing::LoopbackUrl(relay_testing::ClosedLoopbackPort()) : source.BaseUrl();
    StreamRelayWorker worker(Relay(base), kServerId, {}, patient);
    worker.Start();
    ASSERT_TRUE(scenario.waiting(source, worker));
    const auto before = std::chrono::steady_clock::now();
    worker.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  }
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::server
