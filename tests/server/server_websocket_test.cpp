#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "contracts/json_helpers.h"
#include "contracts/stream_envelope.h"
#include "contracts/stream_envelope_codec.h"
#include "server/server_registry.h"
#include "server/server_websocket_endpoints.h"
#include "tests/server/server_test_fixture.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_websocket_peer.h"
#include "web/server/server_application.h"

namespace nuvesta::distributed::runtime::server::testing {
namespace {

using contracts::StreamEnvelope;
using test_support::WebSocketTestMessage;

StreamEnvelope PoseEnvelope(const std::string& streamName, int sample, std::string source = {}) {
  Json::Value payload(Json::objectValue);
  payload["sample"] = sample;
  return contracts::MakeJsonStreamEnvelope(streamName, "TrackedPoseFrame", payload, std::move(source));
}

StreamEnvelope ImageEnvelope(const std::string& streamName, std::vector<std::uint8_t> bytes) {
  return contracts::MakeBinaryStreamEnvelope(
      streamName, "ViveCameraFrame",
      contracts::BinaryStreamPayload(std::move(bytes), "image/png", Json::Value(Json::objectValue)));
}

std::string JsonText(const StreamEnvelope& envelope) {
  return contracts::WriteJson(contracts::StreamEnvelopeToJson(envelope, ""));
}

int SampleOf(const WebSocketTestMessage& message) {
  return contracts::ParseJson(message.data)["payload"]["sample"].asInt();
}

void ExpectClosedWith(WebSocketTestPeer& peer, std::uint16_t code, const std::string& reason) {
  ASSERT_TRUE(peer.WaitForClose());
  EXPECT_EQ(peer.CloseCode(), code);
  EXPECT_EQ(peer.CloseReason(), reason);
}

class ServerWebSocketTest : public StartedServerTest {
 protected:
  static std::string StreamTarget(const std::string& streamName, const std::string& query = "") {
    return "/ws/" + streamName + (query.empty() ? "" : "?" + query);
  }

  // A socket is subscribed once its own envelope comes back to it.
  static void WaitForSubscription(WebSocketTestPeer& peer, const std::string& streamName) {
    peer.SendText(JsonText(PoseEnvelope(streamName, -1, "probe")));
    std::optional<WebSocketTestMessage> echo = peer.Read();
    ASSERT_TRUE(echo.has_value());
    ASSERT_EQ(SampleOf(*echo), -1);
  }
};

TEST_F(ServerWebSocketTest, StateSocketReceivesTheCurrentSnapshotThenEveryNewVersion) {
  ASSERT_EQ(Request("POST", "/state/lamp/get-or-init", R"({"stateName":"lamp","payloadType":"Lamp","payload":{}})")
                .status,
            200);
  WebSocketTestPeer peer(kLoopback, port_, "/ws/state/lamp");
  std::optional<WebSocketTestMessage> first = peer.Read();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->text);
  Json::Value snapshot = contracts::ParseJson(first->data);
  EXPECT_EQ(snapshot["stateVersion"].asInt64(), 0);
  EXPECT_EQ(snapshot["source"].asString(), "test-node");

  for (int version = 1; version <= 2; ++version) {
    const std::string body = R"({"stateName":"lamp","payloadType":"Lamp","payload":{"level":)" +
                             std::to_string(version) + R"(},"expectedStateVersion":)" +
                             std::to_string(version - 1) + R"(,"source":"dimmer"})";
    ASSERT_EQ(Request("PUT", "/state/lamp", body).status, 200);
    std::optional<WebSocketTestMessage> next = peer.Read();
    ASSERT_TRUE(next.has_value());
    snapshot = contracts::ParseJson(next->data);
    EXPECT_EQ(snapshot["stateVersion"].asInt64(), version);
    EXPECT_EQ(snapshot["payload"]["level"].asInt(), version);
    EXPECT_EQ(snapshot["source"].asString(), "dimmer");
  }

  peer.SendText("hello");
  ExpectClosedWith(peer, 1008, "read only channel");
}

TEST_F(ServerWebSocketTest, StreamSocketDeliversJsonAsTextAndBinaryAsFrames) {
  WebSocketTestPeer peer(kLoopback, port_, StreamTarget("pose"));
  WaitForSubscription(peer, "pose");

  server_->PublishStream(PoseEnvelope("pose", 1));
  std::optional<WebSocketTestMessage> text = peer.Read();
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->text);
  const Json::Value json = contracts::ParseJson(text->data);
  EXPECT_EQ(json["payload"]["sample"].asInt(), 1);
  EXPECT_EQ(json["source"].asString(), "test-node");
  EXPECT_FALSE(json["timestamp"].asString().empty());

  const std::vector<std::uint8_t> bytes = {0x00, 0x01, 0xFE, 0xFF};
  server_->PublishStream(ImageEnvelope("pose", bytes));
  std::optional<WebSocketTestMessage> frame = peer.Read();
  ASSERT_TRUE(frame.has_value());
  EXPECT_FALSE(frame->text);
  const StreamEnvelope decoded = contracts::DecodeStreamFrame(frame->data.data(), frame->data.size());
  ASSERT_TRUE(decoded.binaryPayload.has_value());
  EXPECT_EQ(decoded.binaryPayload->bytes, bytes);
  EXPECT_EQ(decoded.source, "test-node");
}

// A relay of another server announces itself and where it publishes: it gets each envelope with the trace of where
// the envelope was published (this server's stream last), in either transport, and none that has been where it
// publishes. An ordinary reader gets the envelope alone, whatever came in through a relay.
TEST_F(ServerWebSocketTest, ARelayReaderGetsTheTraceAndNoEnvelopeThatHasBeenWhereItPublishes) {
  test_support::FakeHttpServer source;
  test_support::FakeWebSocketPeer& upstream = source.AcceptWebSockets("/ws/up");
  ASSERT_EQ(Request("PUT", "/__nuvesta/relays/in",
                    R"({"mode":"ephemeral","sourceBaseUri":")" + source.BaseUrl() +
                        R"(","sourceStreamName":"up","destinationStreamName":"pose"})")
                .status,
            200);
  ASSERT_TRUE(upstream.WaitForConnectionCount(1, std::chrono::seconds(20)));
  const auto relayReader = [&](const std::string& serverId, const std::string& encodedStream) {
    WebSocketTestPeer::Options options;
    options.headers = {{"Nuvesta-Relay-Server", serverId}, {"Nuvesta-Relay-Stream", encodedStream}};
    return std::make_unique<WebSocketTestPeer>(kLoopback, port_, StreamTarget("pose"), options);
  };
  WebSocketTestPeer ordinary(kLoopback, port_, StreamTarget("pose"));
  WaitForSubscription(ordinary, "pose");
  const std::unique_ptr<WebSocketTestPeer> elsewhere = relayReader("peer-2", "copy");
  const std::unique_ptr<WebSocketTestPeer> beenThere = relayReader("peer-1", "copy%20of%20pose");

  server_->PublishStream(PoseEnvelope("pose", 1));
  std::optional<WebSocketTestMessage> traced = elsewhere->Read();
  ASSERT_TRUE(traced.has_value());
  const Json::Value published = contracts::ParseJson(traced->data);
  ASSERT_EQ(published["relayTrace"].size(), 1u);
  const std::string thisServer = published["relayTrace"][0]["serverId"].asString();
  EXPECT_EQ(thisServer.size(), 32u);
  EXPECT_EQ(published["relayTrace"][0]["streamName"], "pose");
  EXPECT_EQ(SampleOf(*traced), 1);
  EXPECT_EQ(SampleOf(*beenThere->Read()), 1) << "it has not been where the reader publishes";

  // Relayed here from a stream that has been where beenThere publishes.
  Json::Value relayed = contracts::StreamEnvelopeToJson(PoseEnvelope("up", 2, "far"), "");
  relayed["relayTrace"] = contracts::ParseJson(R"([{"serverId":"peer-1","streamName":"copy of pose"},)"
                                               R"({"serverId":"peer-3","streamName":"up"}])");
  upstream.SendText(contracts::WriteJson(relayed));
  traced = elsewhere->Read();
  ASSERT_TRUE(traced.has_value());
  EXPECT_EQ(contracts::ParseJson(traced->data)["relayTrace"],
            contracts::ParseJson(R"([{"serverId":"peer-1","streamName":"copy of pose"},)"
                                 R"({"serverId":"peer-3","streamName":"up"},)"
                                 R"({"serverId":")" + thisServer + R"(","streamName":"pose"}])"));
  const std::vector<std::uint8_t> bytes = {0x00, 0xFF};
  server_->PublishStream(ImageEnvelope("pose", bytes));
  traced = elsewhere->Read();
  ASSERT_TRUE(traced.has_value());
  ASSERT_FALSE(traced->text);
  const contracts::StreamFrameParts frame = contracts::SplitStreamFrame(traced->data.data(), traced->data.size());
  EXPECT_EQ(frame.payload, bytes);
  EXPECT_EQ(frame.metadata["relayTrace"].size(), 1u);
  const std::optional<WebSocketTestMessage> next = beenThere->Read();
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->text) << "the envelope that had been where it publishes came: " << next->data;

  for (int sample : {1, 2}) {
    const std::optional<WebSocketTestMessage> plain = ordinary.Read();
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(SampleOf(*plain), sample);
    EXPECT_FALSE(contracts::ParseJson(plain->data).isMember("relayTrace"));
  }
  const std::optional<WebSocketTestMessage> plainFrame = ordinary.Read();
  ASSERT_TRUE(plainFrame.has_value());
  const contracts::StreamFrameParts plainParts =
      contracts::SplitStreamFrame(plainFrame->data.data(), plainFrame->data.size());
  EXPECT_FALSE(plainParts.metadata.isMember("relayTrace"));
}

// A relay announcement that names only one of the two is refused, as any subscription that does not read.
TEST_F(ServerWebSocketTest, AHalfAnnouncedRelayReaderIsClosed) {
  for (const char* field : {"Nuvesta-Relay-Server", "Nuvesta-Relay-Stream"}) {
    SCOPED_TRACE(field);
    WebSocketTestPeer::Options options;
    options.headers = {{field, "x"}};
    WebSocketTestPeer peer(kLoopback, port_, StreamTarget("pose"), options);
    ExpectClosedWith(peer, 1008, "invalid stream subscription");
  }
}

// The reader was subscribed only some time after its 101 had gone out: an envelope published as soon as the 101
// arrived, and answered 200 as queued to every reader, missed it one time in ten.
TEST_F(ServerWebSocketTest, AReaderGetsAnEnvelopePublishedAsSoonAsItsUpgradeIsAnswered) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    SCOPED_TRACE(attempt);
    WebSocketTestPeer peer(kLoopback, port_, StreamTarget("pose"));
    ASSERT_EQ(Request("POST", "/stream/pose", JsonText(PoseEnvelope("pose", attempt))).status, 200);
    const std::optional<WebSocketTestMessage> envelope = peer.Read(std::chrono::seconds(5));
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(SampleOf(*envelope), attempt);
  }
}

TEST_F(ServerWebSocketTest, StreamSocketPublishesWhatItsPeerSendsAndGetsItBack) {
  WebSocketTestPeer peer(kLoopback, port_, StreamTarget("pose"));
  EnvelopeCollector collector;
  auto subscription = server_->SubscribeStream("pose", collector.Handler(), {});

  peer.SendText(JsonText(PoseEnvelope("pose", 7, "peer")));
  std::optional<WebSocketTestMessage> echo = peer.Read();
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(SampleOf(*echo), 7);
  EXPECT_EQ(contracts::ParseJson(echo->data)["source"].asString(), "peer");

  peer.SendBinary(contracts::EncodeStreamFrame(ImageEnvelope("pose", {9, 8}), "peer"));
  std::optional<WebSocketTestMessage> frame = peer.Read();
  ASSERT_TRUE(frame.has_value());
  EXPECT_FALSE(frame->text);

  const std::vector<StreamEnvelope> received = collector.WaitFor(2);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].payload["sample"].asInt(), 7);
  EXPECT_EQ(received[1].binaryPayload->bytes, (std::vector<std::uint8_t>{9, 8}));
}

// Clients and relays send a name as one path segment, its "/" as "%2F"; the server must not split it again.
TEST_F(ServerWebSocketTest, NamesHoldingASlashArriveWholeOnEverySocketAndRoute) {
  ASSERT_EQ(Request("POST", "/state/room%2Flamp/get-or-init",
                    R"({"stateName":"room/lamp","payloadType":"Lamp","payload":{}})")
                .status,
            200);
  EXPECT_EQ(Request("GET", "/state/room%2Flamp").status, 200);
  WebSocketTestPeer statePeer(kLoopback, port_, "/ws/state/room%2Flamp");
  std::optional<WebSocketTestMessage> snapshot = statePeer.Read();
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(contracts::ParseJson(snapshot->data)["stateName"].asString(), "room/lamp");

  WebSocketTestPeer streamPeer(kLoopback, port_, StreamTarget("room%2Fpose"));
  WaitForSubscription(streamPeer, "room/pose");
  ASSERT_EQ(Request("POST", "/stream/room%2Fpose", JsonText(PoseEnvelope("room/pose", 3))).status, 200);
  std::optional<WebSocketTestMessage> posted = streamPeer.Read();
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(SampleOf(*posted), 3);

  // A literal "/" is still a separator: no route has that many segments.
  EXPECT_EQ(Request("GET", "/state/room/lamp").status, 404);
}

TEST_F(ServerWebSocketTest, StreamSocketIsClosedForAMessageItCannotPublish) {
  struct Row {
    std::string what;
    bool binary;
    std::string data;
  };
  const std::vector<Row> rows = {
      {"another stream", false, JsonText(PoseEnvelope("head", 1))},
      {"not JSON", false, "{"},
      {"a JSON envelope in a binary frame", true, contracts::EncodeStreamFrame(PoseEnvelope("pose", 1), "")},
      {"a binary envelope as text", false,
       contracts::WriteJson(contracts::StreamEnvelopeToJson(ImageEnvelope("pose", {1}), ""))},
      {"a truncated frame", true, "NVSF"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WebSocketTestPeer peer(kLoopback, port_, StreamTarget("pose"));
    if (row.binary) {
      peer.SendBinary(row.data);
    } else {
      peer.SendText(row.data);
    }
    ExpectClosedWith(peer, 1008, "invalid envelope");
  }
}

// A stream socket's subscription ends with the socket, however it ends. Readers that came and went used to leave
// their subscriptions behind: memory, and frames queued for nobody.
TEST_F(ServerWebSocketTest, StreamSubscriptionEndsWithItsSocket) {
  const auto subscriptions = [&] { return server_->StreamSubscriptionCount("pose"); };
  auto closing = std::make_unique<WebSocketTestPeer>(kLoopback, port_, StreamTarget("pose"));
  auto vanishing = std::make_unique<WebSocketTestPeer>(kLoopback, port_, StreamTarget("pose"));
  WebSocketTestPeer refused(kLoopback, port_, StreamTarget("pose"));
  WebSocketTestPeer staying(kLoopback, port_, StreamTarget("pose"));
  ASSERT_TRUE(WaitUntil([&] { return subscriptions() == 4; })) << subscriptions();

  closing->Close(1000);  // the closing handshake
  vanishing.reset();     // the TCP connection closes without a close frame
  refused.SendText("{");
  ExpectClosedWith(refused, 1008, "invalid envelope");  // closed by the server
  ASSERT_TRUE(WaitUntil([&] { return subscriptions() == 1; })) << subscriptions();

  server_->PublishStream(PoseEnvelope("pose", 5));
  std::optional<WebSocketTestMessage> delivered = staying.Read();
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(SampleOf(*delivered), 5);
  staying.Close(1000);
  EXPECT_TRUE(WaitUntil([&] { return subscriptions() == 0; })) << subscriptions();
}

// A rate that cannot be read opens the socket without a limit: a reader with a typo in its query still gets its
// stream, at the full rate.
TEST_F(ServerWebSocketTest, OnlyAPositiveMaxRateHzLimitsDelivery) {
  struct Row {
    std::string query;
    bool limited;
  };
  const std::vector<Row> rows = {{"", false},
                                 {"maxRateHz=0", false},
                                 {"maxRateHz=-5", false},
                                 {"maxRateHz=abc", false},
                                 {"maxRateHz=nan", false},
                                 {"maxRateHz=inf", false},
                                 {"maxRateHz=1", true}};
  int sample = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    const std::string streamName = "rate" + std::to_string(sample);
    WebSocketTestPeer peer(kLoopback, port_, StreamTarget(streamName, row.query));
    // The socket's own echo shows that its subscription is in place.
    peer.SendText(JsonText(PoseEnvelope(streamName, ++sample)));
    std::optional<WebSocketTestMessage> first = peer.Read();
    ASSERT_TRUE(first.has_value());
    const auto firstDelivered = std::chrono::steady_clock::now();

    const int tooSoon = ++sample;
    server_->PublishStream(PoseEnvelope(streamName, tooSoon));
    if (!row.limited) {
      std::optional<WebSocketTestMessage> next = peer.Read();
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(SampleOf(*next), tooSoon);
      continue;
    }
    // At 1 Hz the frame that followed at once was dropped; one a second later goes out.
    std::this_thread::sleep_until(firstDelivered + std::chrono::milliseconds(1100));
    const int later = ++sample;
    server_->PublishStream(PoseEnvelope(streamName, later));
    std::optional<WebSocketTestMessage> next = peer.Read();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(SampleOf(*next), later);
  }
}

// The value handed on is a usable rate or nothing: NaN passes "0 >= rate", and infinity limits nothing.
TEST(ReadMaxRateHz, ReadsAWholeNumberAndLimitsOnlyAboveZero) {
  struct Row {
    std::string target;
    std::optional<double> rate;
  };
  const std::vector<Row> rows = {{"/ws/s", std::nullopt},
                                 {"/ws/s?maxRateHz=0", std::nullopt},
                                 {"/ws/s?maxRateHz=-5", std::nullopt},
                                 {"/ws/s?maxRateHz=2.5", 2.5},
                                 {"/ws/s?maxRateHz=1e1", 10.0},
                                 {"/ws/s?maxRateHz=0x10", 16.0},
                                 {"/ws/s?maxRateHz=5x", std::nullopt},
                                 {"/ws/s?maxRateHz=abc", std::nullopt},
                                 {"/ws/s?maxRateHz=", std::nullopt},
                                 {"/ws/s?maxRateHz=1e999", std::nullopt},
                                 {"/ws/s?maxRateHz=nan", std::nullopt},
                                 {"/ws/s?maxRateHz=-nan", std::nullopt},
                                 {"/ws/s?maxRateHz=inf", std::nullopt}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    EXPECT_EQ(ReadMaxRateHz(web::HttpServerRequest(web::HttpMethod::Get, row.target, {}, "")), row.rate);
  }
}

// A peer that reads nothing until told to, so that the server's sends back up.
class StalledPeer {
 public:
  StalledPeer(std::uint16_t port, const std::string& target) : socket_(io_) {
    namespace net = boost::asio;
    socket_.next_layer().open(net::ip::tcp::v4());
    socket_.next_layer().set_option(net::socket_base::receive_buffer_size(4096));
    socket_.next_layer().connect({net::ip::make_address(kLoopback), port});
    socket_.handshake(std::string(kLoopback) + ":" + std::to_string(port), target);
  }

  void Send(const std::string& text) {
    socket_.text(true);
    socket_.write(boost::asio::buffer(text));
  }

  // Reads until the server closes, for at most the deadline; the close code and reason (0 and "" without a close).
  std::pair<std::uint16_t, std::string> DrainUntilClosed(std::chrono::seconds deadline = std::chrono::seconds(30)) {
    boost::beast::flat_buffer buffer;
    bool closed = false;
    std::function<void()> readNext = [&] {
      socket_.async_read(buffer, [&](boost::beast::error_code error, std::size_t) {
        buffer.clear();
        if (error) {
          closed = error == boost::beast::websocket::error::closed;
          return;
        }
        ++messagesDrained_;
        readNext();
      });
    };
    readNext();
    io_.restart();
    io_.run_for(deadline);
    if (!io_.stopped()) {
      boost::beast::error_code ignored;
      socket_.next_layer().close(ignored);  // ends the read that is still waiting
      io_.restart();
      io_.run();
    }
    if (!closed) {
      return {0, ""};
    }
    return {socket_.reason().code, std::string(socket_.reason().reason.c_str())};
  }

  // The messages that DrainUntilClosed read before the close.
  int MessagesDrained() const { return messagesDrained_; }

 private:
  int messagesDrained_ = 0;
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> socket_;
};

TEST_F(ServerWebSocketTest, SlowStreamSocketIsClosedAsOverloaded) {
  WebSocketTestPeer watcher(kLoopback, port_, "/ws/camera");
  WaitForSubscription(watcher, "camera");
  StalledPeer stalled(port_, "/ws/camera");
  // The stalled socket publishes once it is subscribed, and the watcher sees it.
  stalled.Send(JsonText(PoseEnvelope("camera", 1)));
  std::optional<WebSocketTestMessage> fromStalled = watcher.Read();
  ASSERT_TRUE(fromStalled.has_value());
  EXPECT_EQ(SampleOf(*fromStalled), 1);
  watcher.Close();

  // Far more than the socket buffers and the server's send queue of one connection hold.
  const std::vector<std::uint8_t> image(2048, 0x5A);
  for (int i = 0; i < 10000; ++i) {
    server_->PublishStream(ImageEnvelope("camera", image));
  }

  const auto [code, reason] = stalled.DrainUntilClosed();
  EXPECT_EQ(code, 1008);
  EXPECT_EQ(reason, "overload");
  EXPECT_TRUE(WaitUntil([&] { return server_->StreamSubscriptionCount("camera") == 0; }));
}

// The server's sockets get small send buffers, so that its own send queue fills after a few thousand versions and
// the queued versions drain well within the close time-out.
class SmallSendBufferTest : public ServerWebSocketTest {
 protected:
  SmallSendBufferTest() {
    ProcessHttpHost().SetSocketOptionCallback([](int socket) {
      const int bytes = 4096;
      ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    });
  }
};

TEST_F(SmallSendBufferTest, SlowStateSocketIsClosedAsOverloadedInsteadOfMissingVersions) {
  ASSERT_EQ(Request("POST", "/state/lamp/get-or-init", R"({"stateName":"lamp","payloadType":"Lamp","payload":{}})")
                .status,
            200);
  StalledPeer stalled(port_, "/ws/state/lamp");

  // More versions than the socket buffers and the server's send queue of one connection (4096 messages) hold.
  for (int version = 1; version <= 5000; ++version) {
    const std::string body = R"({"stateName":"lamp","payloadType":"Lamp","payload":{"level":)" +
                             std::to_string(version) + R"(},"expectedStateVersion":)" +
                             std::to_string(version - 1) + "}";
    ASSERT_EQ(Request("PUT", "/state/lamp", body).status, 200);
  }

  const auto [code, reason] = stalled.DrainUntilClosed();
  EXPECT_EQ(code, 1008);
  EXPECT_EQ(reason, "overload");
  EXPECT_TRUE(WaitUntil([&] { return server_->StreamSubscriptionCount("camera") == 0; }));
}

// Two state sockets share a budget of 256 KiB: 128 KiB each.
class StateSendBudgetTest : public SmallSendBufferTest {
 protected:
  StateSendBudgetTest() { options_.runtime.stateSocketSendBudgetBytes = 256 * 1024; }

  static std::string MapBody(int version, std::size_t tileBytes = 60 * 1024) {
    return R"({"stateName":"map","payloadType":"Map","payload":{"version":)" + std::to_string(version) +
           R"(,"tiles":")" + std::string(tileBytes, 't') + R"("},"expectedStateVersion":)" +
           std::to_string(version - 1) + "}";
  }

  void InitMap() {
    ASSERT_EQ(Request("POST", "/state/map/get-or-init", R"({"stateName":"map","payloadType":"Map","payload":{}})")
                  .status,
              200);
  }
};

TEST_F(StateSendBudgetTest, StateSocketPastItsShareIsClosedAsOverloadedWhileAReaderThatKeepsUpGetsEveryVersion) {
  InitMap();
  WebSocketTestPeer reader(kLoopback, port_, "/ws/state/map");
  ASSERT_TRUE(reader.Read().has_value());
  StalledPeer stalled(port_, "/ws/state/map");

  // The stalled socket holds a version of 60 KiB, then two, then would pass its share with the third: far below
  // the send queue's own bounds of 32 MiB and 4096 messages.
  for (int version = 1; version <= 8; ++version) {
    SCOPED_TRACE(version);
    ASSERT_EQ(Request("PUT", "/state/map", MapBody(version)).status, 200);
    const std::optional<WebSocketTestMessage> message = reader.Read();
    ASSERT_TRUE(message.has_value()) << reader.CloseCode().value_or(0) << " " << reader.CloseReason();
    EXPECT_EQ(contracts::ParseJson(message->data)["stateVersion"].asInt64(), version);
  }

  const auto [code, reason] = stalled.DrainUntilClosed(std::chrono::seconds(10));
  EXPECT_EQ(code, 1008);
  EXPECT_EQ(reason, "overload");
}

// A reader that keeps up takes every version of a state larger than the whole budget: with nothing queued, its
// share does not apply.
TEST_F(StateSendBudgetTest, AReaderThatKeepsUpGetsEveryVersionOfAStateLargerThanItsShare) {
  InitMap();
  WebSocketTestPeer reader(kLoopback, port_, "/ws/state/map");
  ASSERT_TRUE(reader.Read().has_value());
  for (int version = 1; version <= 4; ++version) {
    SCOPED_TRACE(version);
    ASSERT_EQ(Request("PUT", "/state/map", MapBody(version, 300 * 1024)).status, 200);
    const std::optional<WebSocketTestMessage> message = reader.Read();
    ASSERT_TRUE(message.has_value()) << reader.CloseCode().value_or(0) << " " << reader.CloseReason();
    EXPECT_EQ(contracts::ParseJson(message->data)["stateVersion"].asInt64(), version);
  }
}

// The sockets that remain share the budget once one closes: the stalled socket, alone again, holds four versions of
// 60 KiB (its whole budget) and is closed only with the fifth, where half of it would have closed it at the third.
TEST_F(StateSendBudgetTest, ASocketThatClosesLeavesItsShareToTheOthers) {
  InitMap();
  StalledPeer stalled(port_, "/ws/state/map");
  {
    WebSocketTestPeer leaving(kLoopback, port_, "/ws/state/map");
    ASSERT_TRUE(leaving.Read().has_value());
    ASSERT_TRUE(WaitUntil([&] { return server_->StateSocketCount() == 2; }));
    leaving.Close();
  }
  EXPECT_TRUE(WaitUntil([&] { return server_->StateSocketCount() == 1; }));
  for (int version = 1; version <= 5; ++version) {
    ASSERT_EQ(Request("PUT", "/state/map", MapBody(version)).status, 200);
  }
  const auto [code, reason] = stalled.DrainUntilClosed(std::chrono::seconds(10));
  EXPECT_EQ(code, 1008);
  EXPECT_EQ(reason, "overload");
  EXPECT_EQ(stalled.MessagesDrained(), 5) << "the first snapshot and versions 1 to 4, then the close";
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::server::testing
