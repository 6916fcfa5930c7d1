#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/plain_http_client.h"
#include "tests/support/raw_websocket.h"
#include "tests/support/wait_until.h"
#include "tests/web/server/server_test_fixture.h"
#include "web/limits.h"

namespace nuvesta::distributed::web {
namespace {

using namespace std::chrono_literals;
using test_support::PlainHttpRequest;
using test_support::WaitUntil;
using test_support::WebSocketTestMessage;
using test_support::WebSocketTestPeer;
using test_support::WebSocketUpgradeRefused;
using testing::RunningServer;

constexpr auto kGenerous = 10s;

thread_local bool insideShutdownCall = false;

// Records the events of its connections and checks the promises the server makes about its callbacks.
class RecordingController : public IWebSocketController {
 public:
  using OpenBehaviour = std::function<void(const HttpServerRequestPtr&, const ServerWebSocketConnectionPtr&)>;

  explicit RecordingController(OpenBehaviour onOpen = {}) : onOpen_(std::move(onOpen)) {}

  void HandleNewConnection(const HttpServerRequestPtr& request,
                           const ServerWebSocketConnectionPtr& connection) override {
    Enter(connection);
    if (onOpen_) {
      onOpen_(request, connection);
    }
    Leave(connection, "open " + request->Path(), [&] { connections_.push_back(connection); });
  }

  void HandleNewMessage(const ServerWebSocketConnectionPtr& connection, std::string message,
                        WebSocketMessageType type) override {
    Enter(connection);
    Leave(connection, (type == WebSocketMessageType::Text ? "text " : "binary ") + message, [] {});
  }

  void HandleConnectionClosed(const ServerWebSocketConnectionPtr& connection) override {
    Enter(connection);
    if (insideShutdownCall) {
      closedInsideShutdown_ = true;
    }
    Leave(connection, "closed", [&] { ++closedCount_[connection.get()]; });
  }

  bool WaitForEventCount(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGenerous, [&] { return events_.size() >= count; });
  }
  bool WaitForClosedCount(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGenerous, [&] { return TotalClosed() >= count; });
  }
  ServerWebSocketConnectionPtr WaitForConnection(std::size_t index = 0) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kGenerous, [&] { return connections_.size() > index; });
    return connections_.size() > index ? connections_[index] : nullptr;
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Every connection that opened was closed exactly once, no callbacks of one connection overlapped, and
  // none ran from inside a shutdown call.
  void ExpectCallbackPromisesKept() {
    std::lock_guard lock(mutex_);
    for (const ServerWebSocketConnectionPtr& connection : connections_) {
      EXPECT_EQ(closedCount_[connection.get()], 1);
    }
    EXPECT_EQ(TotalClosed(), connections_.size());
    EXPECT_FALSE(overlapped_);
    EXPECT_FALSE(closedInsideShutdown_);
  }

 private:
  void Enter(const ServerWebSocketConnectionPtr& connection) {
    std::lock_guard lock(mutex_);
    if (active_[connection.get()]++ > 0) {
      overlapped_ = true;
    }
  }
  template <typename Update>
  void Leave(const ServerWebSocketConnectionPtr& connection, std::string event, Update update) {
    std::lock_guard lock(mutex_);
    --active_[connection.get()];
    events_.push_back(std::move(event));
    update();
    changed_.notify_all();
  }
  std::size_t TotalClosed() const {
    std::size_t total = 0;
    for (const auto& [connection, count] : closedCount_) total += static_cast<std::size_t>(count);
    return total;
  }

  const OpenBehaviour onOpen_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<ServerWebSocketConnectionPtr> connections_;
  std::map<const ServerWebSocketConnection*, int> active_;
  std::map<const ServerWebSocketConnection*, int> closedCount_;
  bool overlapped_ = false;
  bool closedInsideShutdown_ = false;
};

// Greets each connection with the controller's name and the path it was opened on.
RecordingController::OpenBehaviour Greet(const std::string& name) {
  return [name](const HttpServerRequestPtr& request, const ServerWebSocketConnectionPtr& connection) {
    connection->SendText(name + " " + request->Path());
  };
}

std::string ReadText(WebSocketTestPeer& peer) {
  const std::optional<WebSocketTestMessage> message = peer.Read();
  return message ? message->data : "(nothing)";
}

TEST(ServerWebSocketTest, RoutesOnWholePathExpressionsFirstMatchWins) {
  auto state = std::make_shared<RecordingController>(Greet("state"));
  auto stream = std::make_shared<RecordingController>(Greet("stream"));
  RunningServer server([&](ServerApplication& app) {
    app.RegisterWebSocketController("/ws/state/([^/]+)", state);
    app.RegisterWebSocketController("/ws/([^/]+)", stream);
    // A plain route on a WebSocket path: plain requests are its own, upgrades the controller's.
    app.RegisterHandler("/ws/both", {HttpMethod::Get},
                        [](const HttpServerRequestPtr&, HttpResponseCallback respond, std::vector<std::string>) {
                          respond(HttpServerResponse::Text(200, "plain route"));
                        });
  });
  struct Case {
    std::string target;
    std::string greeting;
  };
  const Case routed[] = {
      {"/ws/both", "stream /ws/both"},
      {"/ws/state/abc", "state /ws/state/abc"},
      {"/ws/state", "stream /ws/state"},
      {"/ws/a%20b?maxRateHz=5", "stream /ws/a b"},
      // Matched on the encoded path: "%2F" stays inside the one segment.
      {"/ws/a%2Fb", "stream /ws/a/b"},
      {"/ws/state%2Fabc", "stream /ws/state/abc"},
      {"http://t/ws/state/abc", "state /ws/state/abc"},
  };
  for (const Case& test : routed) {
    WebSocketTestPeer peer(server.Host(), server.Port(), test.target);
    EXPECT_EQ(ReadText(peer), test.greeting) << test.target;
  }
  for (const std::string target : {"/ws/a/b", "/x/ws/abc", "/ws/", "/ws/state/"}) {
    try {
      WebSocketTestPeer peer(server.Host(), server.Port(), target);
      ADD_FAILURE() << target << " was upgraded";
    } catch (const WebSocketUpgradeRefused& refused) {
      EXPECT_EQ(refused.status, 404) << target;
    }
  }
  // A plain request on a WebSocket path is not an upgrade: the route asks for one.
  EXPECT_EQ(PlainHttpRequest(server.Host(), server.Port(), "GET", "/ws/abc").status, 426);
  // Unless a plain route serves the path too: then the plain request is that route's.
  const test_support::PlainHttpResponse plain = PlainHttpRequest(server.Host(), server.Port(), "GET", "/ws/both");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "plain route");
  EXPECT_EQ(PlainHttpRequest(server.Host(), server.Port(), "GET", "/x/ws/abc").status, 404);
}

// A backtracking matcher needs stack in proportion to the path; a path near the header limit must not crash.
TEST(ServerWebSocketTest, LongPathsAreMatchedWithoutExhaustingTheStack) {
  auto stream = std::make_shared<RecordingController>(Greet("stream"));
  RunningServer server([&](ServerApplication& app) { app.RegisterWebSocketController("/ws/([^/]+)", stream); });
  const std::string name(60000, 'a');
  WebSocketTestPeer peer(server.Host(), server.Port(), "/ws/" + name);
  EXPECT_EQ(ReadText(peer), "stream /ws/" + name);
  try {
    WebSocketTestPeer refused(server.Host(), server.Port(), "/ws/" + name + "/b");
    ADD_FAILURE() << "a two-segment path was upgraded";
  } catch (const WebSocketUpgradeRefused& refusal) {
    EXPECT_EQ(refusal.status, 404);
  }
}

TEST(ServerWebSocketTest, PreRoutingAdviceRunsBeforeTheUpgradeAndTheControllerSeesTheRequest) {
  std::atomic<int> adviceRuns{0};
  auto controller = std::make_shared<RecordingController>(
      [&](const HttpServerRequestPtr& request, const ServerWebSocketConnectionPtr& connection) {
        connection->SendText("advice ran " + std::to_string(adviceRuns.load()) + " rate " +
                             std::to_string(request->QueryParameterAs<double>("maxRateHz").value_or(-1)) + " header " +
                             request->Header("x-client").value_or("none"));
      });
  RunningServer server([&](ServerApplication& app) {
    app.RegisterWebSocketController("/ws/([^/]+)", controller);
    app.SetPreRoutingAdvice([&](const HttpServerRequest& request) -> std::optional<HttpServerResponse> {
      ++adviceRuns;
      if (request.Path() == "/ws/missing") {
        return HttpServerResponse::Text(404, "no such stream");
      }
      return std::nullopt;
    });
  });
  try {
    WebSocketTestPeer peer(server.Host(), server.Port(), "/ws/missing");
    ADD_FAILURE() << "the advice's refusal was ignored";
  } catch (const WebSocketUpgradeRefused& refused) {
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body, "no such stream");
  }
  WebSocketTestPeer::Options options;
  options.headers = {{"X-Client", "test"}};
  WebSocketTestPeer peer(server.Host(), server.Port(), "/ws/pose?maxRateHz=30", options);
  EXPECT_EQ(ReadText(peer), "advice ran 2 rate 30.000000 header test");
}

TEST(ServerWebSocketTest, CallbacksComeInOrderOneAtATimeAndClosedOnce) {
  auto controller = std::make_shared<RecordingController>(Greet("welcome"));
  RunningServer server([&](ServerApplication& app) {
    app.SetThreadCount(4);
    app.RegisterWebSocketController("/ws/([^/]+)", controller);
  });
  {
    WebSocketTestPeer peer(server.Host(), server.Port(), "/ws/order");
    EXPECT_EQ(ReadText(peer), "welcome /ws/order");  // sent from inside the open callback, after the upgrade
    peer.SendText("a");
    peer.SendBinary(std::string("b\0c", 3));
    for (int i = 0; i < 100; ++i) {
      peer.SendText(std::to_string(i));
    }
    peer.Close(1000);
  }
  ASSERT_TRUE(controller->WaitForClosedCount(1));
  std::vector<std::string> expected = {"open /ws/order", "text a", "binary " + std::string("b\0c", 3)};
  for (int i = 0; i < 100; ++i) {
    expected.push_back("text " + std::to_string(i));
  }
  expected.push_back("closed");
  EXPECT_EQ(controller->Events(), expected);
  server.Stop();
  controller->ExpectCallbackPromisesKept();
}

// The 101 went out while the controller was still taking the connection: a client that published as soon as its
// upgrade returned was not yet among a stream's readers and missed the envelope. A controller that takes its time
// makes that order show every time.
TEST(ServerWebSocketTest, TheControllerHasTheConnectionBeforeItsClientSeesTheUpgrade) {
  auto controller = std::make_shared<RecordingController>(
      [](const HttpServerRequestPtr&, const ServerWebSocketConnectionPtr&) { std::this_thread::sleep_for(300ms); });
  RunningServer server([&](ServerApplication& app) { app.RegisterWebSocketController("/ws/([^/]+)", controller); });
  WebSocketTestPeer peer(server.Host(), server.Port(), "/ws/slow");
  EXPECT_EQ(controller->Events(), std::vector<std::string>{"open /ws/slow"});
}

// Browsers answer pings but never send one, and a reader of a quiet stream sends nothing at all: without the server's
// pings such a reader was dropped after the idle time-out, with no close frame. A peer that does not answer is still
// dropped.
TEST(ServerWebSocketTest, APeerThatOnlyAnswersPingsOutlastsTheIdleTimeOutAndASilentOneDoesNot) {
  auto controller = std::make_shared<RecordingController>();
  RunningServer server([&](ServerApplication& app) {
    app.SetCapacity({.webSocketIdleTimeout = 1s});
    app.RegisterWebSocketController("/ws/([^/]+)", controller);
  });
  WebSocketTestPeer answering(server.Host(), server.Port(), "/ws/answering");
  const ServerWebSocketConnectionPtr connection = controller->WaitForConnection();
  ASSERT_NE(connection, nullptr);
  // A ping goes out after each half of the time-out without traffic: the third comes after a whole time-out.
  ASSERT_TRUE(answering.WaitForPingCount(3));
  connection->SendText("still here");
  EXPECT_EQ(ReadText(answering), "still here");

  WebSocketTestPeer::Options silent;
  silent.readMessages = false;
  WebSocketTestPeer unanswering(server.Host(), server.Port(), "/ws/unanswering", silent);
  ASSERT_TRUE(controller->WaitForClosedCount(1));
  EXPECT_TRUE(connection->Connected());
  EXPECT_EQ(controller->Events(), (std::vector<std::string>{"open /ws/answering", "open /ws/unanswering", "closed"}));
}

TEST(ServerWebSocketTest, SendsFromEightThreadsKeepEachThreadsOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  auto controller = std::make_shared<RecordingController>();
  RunningServer server([&](ServerApplication& app) {
    app.SetThreadCount(2);
    app.RegisterWebSocketController("/ws/([^/]+)", controller);
  });
  WebSocketTestPeer peer(server.Host(), server.Port(), "/ws/many");
  const ServerWebSocketConnectionPtr connection = controller->WaitForConnection();
  ASSERT_NE(connection, nullptr);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&connection, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string text = std::to_string(t) + ":" + std::to_string(i);
        if (i % 2 == 0) {
          connection->SendText(text);
        } else {
          connection->SendBinary(std::make_shared<const std::string>(text));
        }
      }
    });
  }
  for (std::thread& sender : senders) {
    sender.join();
  }
  std::vector<int> next(kThreads, 0);
  for (int received = 0; received < kThreads * kPerThread; ++received) {
    const std::optional<WebSocketTestMessage> message = peer.Read();
    ASSERT_TRUE(message.has_value()) << "after " << received << " messages";
    const std::size_t colon = message->data.find(':');
    const int thread = std::stoi(message->data.substr(0, colon));
    const int index = std::stoi(message->data.substr(colon + 1));
    ASSERT_EQ(index, next[thread]) << "thread " << thread;
    EXPECT_EQ(message->text, index % 2 == 0);
    ++next[thread];
  }
}

// Messages that queue up leave in gathered writes; each must still arrive whole, in order and with its type, whether
// it is small (gathered), large (written from its own bytes behind what was gathered) or followed by the pongs the
// server answers meanwhile.
TEST(ServerWebSocketTest, QueuedBurstsArriveWholeAndInOrderBesideLargeMessagesAndPongs) {
  constexpr int kMessages = 3000;
  constexpr int kPings = 40;
  auto controller = std::make_shared<RecordingController>();
  RunningServer server([&](ServerApplication& app) { app.RegisterWebSocketController("/ws/([^/]+)", controller); });
  WebSocketTestPeer peer(server.Host(), server.Port(), "/ws/burst");
  const ServerWebSocketConnectionPtr connection = controller->WaitForConnection();
  ASSERT_NE(connection, nullptr);
  const auto expected = [](int index) {
    // Every 300th message is larger than a gathered frame may be; every 7th is binary.
    const std::size_t size = index % 300 == 0 ? 100000 + static_cast<std::size_t>(index) : 20 + index % 200;
    std::string data(size, static_cast<char>('a' + index % 26));
    data.replace(0, std::to_string(index).size(), std::to_string(index));
    return data;
  };
  std::thread sender([&] {
    for (int index = 0; index < kMessages; ++index) {
      if (index % 7 == 0) {
        connection->SendBinary(expected(index));
      } else {
        connection->SendText(expected(index));
      }
    }
  });
  for (int ping = 0; ping < kPings; ++ping) {
    peer.Ping(std::to_string(ping));
  }
  sender.join();
  for (int index = 0; index < kMessages; ++index) {
    const std::optional<WebSocketTestMessage> message = peer.Read();
    ASSERT_TRUE(message.has_value()) << "message " << index;
    ASSERT_EQ(message->data, expected(index)) << "message " << index;
    EXPECT_EQ(message->text, index % 7 != 0) << "message " << index;
  }
  EXPECT_TRUE(peer.WaitForPongCount(kPings));
  ASSERT_TRUE(WaitUntil([&] { return connection->QueuedSendBytes() == 0; }, kGenerous));
  connection->Shutdown(1000, "done");
  ASSERT_TRUE(peer.WaitForClose());
  EXPECT_EQ(peer.CloseCode(), 1000);
}

// Each length on both sides of where the frame header's length field grows, and of where a message is too large
// to be gathered, sent back to back so that they share batches; the peer's small receive buffer makes the socket
// take them piece by piece.
TEST(ServerWebSocketTest, MessagesOfEveryLengthClassArriveWhole) {
  const std::vector<std::size_t> sizes = {0, 1, 125, 126, 127, 16383, 16384, 16385, 65535, 65536, 65537, 300000};
  auto controller = std::make_shared<RecordingController>();
  RunningServer server([&](ServerApplication& app) { app.RegisterWebSocketController("/ws/([^/]+)", controller); });
  WebSocketTestPeer::Options options;
  options.receiveBufferBytes = 4096;
  WebSocketTestPeer peer(server.Host(), server.Port(), "/ws/lengths", options);
  const ServerWebSocketConnectionPtr connection = controller->WaitForConnection();
  ASSERT_NE(connection, nullptr);
  const auto expected = [&](std::size_t index) {
    return std::string(sizes[index % sizes.size()], static_cast<char>('a' + index % 26));
  };
  const std::size_t messages = sizes.size() * 2;
  for (std::size_t index = 0; index < messages; ++index) {
    if (index < sizes.size()) {
      connection->SendText(expected(index));
    } else {
      connection->SendBinary(expected(index));
    }
  }
  for (std::size_t index = 0; index < messages; ++index) {
    const std::optional<WebSocketTestMessage> message = peer.Read();
    ASSERT_TRUE(message.has_value()) << "message " << index;
    EXPECT_EQ(message->data.size(), expected(index).size()) << "message " << index;
    EXPECT_EQ(message->data, expected(index)) << "message " << index;
    EXPECT_EQ(message->text, index < sizes.size()) << "message " << index;
  }
}

// A socket writes at most once per send interval: a message queued just after a write leaves when the interval since
// that write has passed, not at once. Taken over many rounds, so that a round in which the peer read late (and the
// next message went out later for that) does not decide it.
TEST(ServerWebSocketTest, AMessageQueuedJustAfterAWriteWaitsForTheSendInterval) {
  auto controller = std::make_shared<RecordingController>();
  RunningServer server([&](ServerApplication& app) { app.RegisterWebSocketController("/ws/([^/]+)", controller); });
  WebSocketTestPeer peer(server.Host(), server.Port(), "/ws/paced");
  const ServerWebSocketConnectionPtr connection = controller->WaitForConnection();
  ASSERT_NE(connection, nullptr);
  constexpr int kRounds = 21;
  std::vector<std::chrono::steady_clock::duration> gaps;
  for (int round = 0; round < kRounds; ++round) {
    connection->SendText("first");
    ASSERT_TRUE(peer.Read().has_value());
    const auto firstArrived = std::chrono::steady_clock::now();
    connection->SendText("second");
    ASSERT_TRUE(peer.Read().has_value());
    gaps.push_back(std::chrono::steady_clock::now() - firstArrived);
  }
  std::sort(gaps.begin(), gaps.end());
  // Three quarters of the rounds at least half an interval apart: without the interval, the second message leaves
  // as soon as it is queued, tens of microseconds after the first arrived.
  EXPECT_GE(gaps[kRounds / 4], limits::kWebSocketMinSendInterval / 2)
      << "the shortest gaps: " << std::chrono::duration_cast<std::chrono::microseconds>(gaps[0]).count() << " us";
}

// The header is made once with the message, for every connection: its length field grows at 126 and 65,536 bytes.
TEST(ServerWebSocketFrameTest, HeaderCarriesTheTypeAndTheLengthInTheSmallestField) {
  struct Case {
    WebSocketMessageType type;
    std::size_t bytes;
    std::string header;
  };
  const std::vector<Case> cases = {
      {WebSocketMessageType::Text, 0, std::string("\x81\x00", 2)},
      {WebSocketMessageType::Binary, 125, "\x82\x7d"},
      {WebSocketMessageType::Text, 126, std::string("\x81\x7e\x00\x7e", 4)},
      {WebSocketMessageType::Binary, 65535, "\x82\x7e\xff\xff"},
      {WebSocketMessageType::Text, 65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const Case& test : cases) {
    const ServerWebSocketFrame frame(test.type, std::string(test.bytes, 'p'));
    EXPECT_EQ(frame.Header(), test.header) << test.bytes << " bytes";
    EXPECT_EQ(frame.Payload().size(), test.bytes);
  }
}

// One framed message of each length class goes to several connections, shared: each gets every message whole and in
// order. The server's small send buffers take the messages piece by piece, so what one write leaves must go on from
// where it stopped, and the peer with a small receive buffer holds its connection's writes back longer still.
TEST(ServerWebSocketTest, SharedFramesArriveWholeOnEveryConnection) {
  const std::vector<std::size_t> sizes = {0, 125, 126, 65535, 65536, 300000, 1};
  auto controller = std::make_shared<RecordingController>();
  RunningServer server([&](ServerApplication& app) {
    app.SetSocketOptionCallback([](int nativeSocket) {
      const int sendBufferBytes = 4096;
      ::setsockopt(nativeSocket, SOL_SOCKET, SO_SNDBUF, &sendBufferBytes, sizeof(sendBufferBytes));
    });
    app.RegisterWebSocketController("/ws/([^/]+)", controller);
  });
  std::vector<std::unique_ptr<WebSocketTestPeer>> peers;
  for (int receiveBufferBytes : {0, 0, 4096}) {
    WebSocketTestPeer::Options options;
    options.receiveBufferBytes = receiveBufferBytes;
    peers.push_back(std::make_unique<WebSocketTestPeer>(server.Host(), server.Port(), "/ws/shared", options));
  }
  std::vector<ServerWebSocketConnectionPtr> connections;
  for (std::size_t index = 0; index < peers.size(); ++index) {
    connections.push_back(controller->WaitForConnection(index));
    ASSERT_NE(connections.back(), nullptr);
  }
  for (std::size_t index = 0; index < sizes.size(); ++index) {
    const auto frame = std::make_shared<const ServerWebSocketFrame>(
        index % 2 == 0 ? WebSocketMessageType::Text : WebSocketMessageType::Binary,
        std::string(sizes[index], static_cast<char>('a' + index)));
    for (const ServerWebSocketConnectionPtr& connection : connections) {
      connection->Send(frame);
    }
  }
  for (std::size_t peer = 0; peer < peers.size(); ++peer) {
    for (std::size_t index = 0; index < sizes.size(); ++index) {
      const std::optional<WebSocketTestMessage> message = peers[peer]->Read();
      ASSERT_TRUE(message.has_value()) << "peer " << peer << " message " << index;
      EXPECT_EQ(message->data, std::string(sizes[index], static_cast<char>('a' + index)))
          << "peer " << peer << " message " << index;
      EXPECT_EQ(message->text, index % 2 == 0) << "peer " << peer << " message " << index;
    }
  }
}

// A server with a peer that never reads: what the server sends stays in the socket buffers, then in the
// connection's queue.
class StuckPeerTest : public ::testing::Test {
 protected:
  StuckPeerTest() {
    WebSocketTestPeer::Options options;
    options.readMessages = false;
    options.receiveBufferBytes = 4096;
    peer_ = std::make_unique<WebSocketTestPeer>(server_.Host(), server_.Port(), "/ws/stuck", options);
    connection_ = controller_->WaitForConnection();
  }

  // Sends until the queue refuses; the number of sends that were accepted, or -1 if none was refused.
  // queuedBeforeRefusal gets the queue's size read just before the refused send: the writer only drains it.
  template <typename Send>
  int SendUntilFull(const Send& send, int attempts, std::size_t* queuedBeforeRefusal = nullptr) {
    for (int i = 0; i < attempts; ++i) {
      const std::size_t queuedBefore = connection_->QueuedSendBytes();
      try {
        send();
      } catch (const WebSocketSendQueueFull&) {
        if (queuedBeforeRefusal != nullptr) {
          *queuedBeforeRefusal = queuedBefore;
        }
        return i;
      }
      EXPECT_LE(connection_->QueuedSendBytes(), limits::kMaxQueuedSendBytes);
    }
    return -1;
  }

  // The peer never answers the close either; the close time-out ends the connection.
  void ExpectShutdownEndsTheConnection() {
    connection_->Shutdown(1008, "overload");
    EXPECT_FALSE(connection_->Connected());
    ASSERT_TRUE(controller_->WaitForClosedCount(1));
    EXPECT_EQ(connection_->QueuedSendBytes(), 0u);
    server_.Stop();
    controller_->ExpectCallbackPromisesKept();
  }

  const std::shared_ptr<const std::string> image_ = std::make_shared<const std::string>(64 * 1024, 'i');
  std::shared_ptr<RecordingController> controller_ = std::make_shared<RecordingController>();
  RunningServer server_{
      [this](ServerApplication& app) { app.RegisterWebSocketController("/ws/([^/]+)", controller_); }};
  std::unique_ptr<WebSocketTestPeer> peer_;
  ServerWebSocketConnectionPtr connection_;
};

TEST_F(StuckPeerTest, QueueIsBoundedByBytes) {
  ASSERT_NE(connection_, nullptr);
  std::size_t queuedBeforeRefusal = 0;
  EXPECT_GE(SendUntilFull([&] { connection_->SendBinary(image_); }, 10000, &queuedBeforeRefusal), 0)
      << "the byte bound never held";
  // The refused image was what would have passed the bound. (Read afterwards, the queue may already have drained
  // a message into the socket's buffers, so the size from before the refused send is the one to compare.)
  EXPECT_GT(queuedBeforeRefusal + image_->size(), limits::kMaxQueuedSendBytes);
  ExpectShutdownEndsTheConnection();
}

TEST_F(StuckPeerTest, QueueIsBoundedByMessages) {
  ASSERT_NE(connection_, nullptr);
  // More than the socket buffers can hold, so the queue's head stays where it is.
  constexpr std::size_t kBeyondSocketBuffers = 8 * 1024 * 1024;
  while (connection_->QueuedSendBytes() < kBeyondSocketBuffers) {
    connection_->SendBinary(image_);
  }
  std::size_t queuedBeforeRefusal = 0;
  const int accepted =
      SendUntilFull([&] { connection_->SendText("p"); }, 2 * limits::kMaxQueuedSendMessages, &queuedBeforeRefusal);
  EXPECT_GE(accepted, 0) << "the message bound never held";
  EXPECT_LT(accepted, static_cast<int>(limits::kMaxQueuedSendMessages));
  EXPECT_LT(connection_->QueuedSendBytes(), limits::kMaxQueuedSendBytes);
  // Images of 64 KiB and messages of one byte, fewer than 64 Ki of them: the queued bytes tell how many of each the
  // queue held. The queue only drains, so it held the bound exactly when the next message was refused.
  const std::size_t images = queuedBeforeRefusal / image_->size();
  const std::size_t small = queuedBeforeRefusal % image_->size();
  EXPECT_EQ(images + small, limits::kMaxQueuedSendMessages) << images << " images, " << small << " small messages";
  ExpectShutdownEndsTheConnection();
}

TEST(ServerWebSocketTest, ShutdownFromManyThreadsSendsOneCloseAfterWhatWasQueued) {
  auto controller = std::make_shared<RecordingController>();
  RunningServer server([&](ServerApplication& app) { app.RegisterWebSocketController("/ws/([^/]+)", controller); });
  WebSocketTestPeer peer(server.Host(), server.Port(), "/ws/bye");
  const ServerWebSocketConnectionPtr connection = controller->WaitForConnection();
  ASSERT_NE(connection, nullptr);
  connection->SendText("last words");
  std::vector<std::thread> closers;
  for (int i = 0; i < 4; ++i) {
    closers.emplace_back([&connection] {
      insideShutdownCall = true;
      connection->Shutdown(1001, "server stopping");
      insideShutdownCall = false;
    });
  }
  for (std::thread& closer : closers) {
    closer.join();
  }
  EXPECT_FALSE(connection->Connected());
  connection->SendText("dropped after shutdown");

  EXPECT_EQ(ReadText(peer), "last words");
  ASSERT_TRUE(peer.WaitForClose());
  EXPECT_FALSE(peer.Read(0ms).has_value());
  EXPECT_EQ(peer.CloseCode(), 1001);
  EXPECT_EQ(peer.CloseReason(), "server stopping");
  ASSERT_TRUE(controller->WaitForClosedCount(1));
  server.Stop();
  controller->ExpectCallbackPromisesKept();
}

TEST(ServerWebSocketTest, ShutdownInsideTheOpenCallbackFollowsItsMessages) {
  auto controller = std::make_shared<RecordingController>(
      [](const HttpServerRequestPtr&, const ServerWebSocketConnectionPtr& connection) {
        connection->SendText("hello and goodbye");
        insideShutdownCall = true;
        connection->Shutdown(1000, std::string(200, 'r'));  // cut to what a close frame holds
        insideShutdownCall = false;
      });
  RunningServer server([&](ServerApplication& app) { app.RegisterWebSocketController("/ws/([^/]+)", controller); });
  WebSocketTestPeer peer(server.Host(), server.Port(), "/ws/short");
  EXPECT_EQ(ReadText(peer), "hello and goodbye");
  ASSERT_TRUE(peer.WaitForClose());
  EXPECT_EQ(peer.CloseCode(), 1000);
  EXPECT_EQ(peer.CloseReason(), std::string(123, 'r'));
  ASSERT_TRUE(controller->WaitForClosedCount(1));
  server.Stop();
  controller->ExpectCallbackPromisesKept();
}

// Past the base rate the send interval stretches with the messages the WebSockets write together, so that a fast
// stream to many readers costs fewer writes.
TEST(ServerWebSocketTest, MessagesWrittenFasterThanTheBaseRateStretchTheSendInterval) {
  auto controller = std::make_shared<RecordingController>();
  RunningServer server([&](ServerApplication& app) { app.RegisterWebSocketController("/ws/([^/]+)", controller); });
  std::vector<std::unique_ptr<WebSocketTestPeer>> peers;
  std::vector<ServerWebSocketConnectionPtr> connections;
  for (std::size_t i = 0; i < 4; ++i) {
    peers.push_back(std::make_unique<WebSocketTestPeer>(server.Host(), server.Port(), "/ws/fast"));
    connections.push_back(controller->WaitForConnection(i));
    ASSERT_NE(connections.back(), nullptr);
  }
  EXPECT_EQ(server.App().WebSocketSendInterval(), limits::kWebSocketMinSendInterval);

  // Up to a million messages a second, many times the base rate even on a loaded machine, which the reading peers
  // take as they come.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop) {
      for (int message = 0; message < 250; ++message) {
        for (const ServerWebSocketConnectionPtr& connection : connections) {
          try {
            connection->SendText("f");
          } catch (const WebSocketSendQueueFull&) {
            // the peer has not caught up yet: the next round sends again
          }
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_TRUE(
      WaitUntil([&] { return server.App().WebSocketSendInterval() > limits::kWebSocketMinSendInterval; }, 5s));
  stop = true;
  sender.join();
}

// Every connection, a WebSocket too, has the kernel send buffer of the server's capacity, which the kernel doubles
// for its bookkeeping: a reader that stops reading holds no more of the kernel's memory than that. The size is set
// before the socket option callback runs (which may set another), and the upgraded connection keeps the descriptor
// that it was accepted with.
TEST(ServerWebSocketTest, AWebSocketHasTheKernelSendBufferOfTheCapacity) {
  constexpr int kSendBufferBytes = 96 * 1024;
  auto controller = std::make_shared<RecordingController>();
  std::mutex mutex;
  int accepted = -1;
  RunningServer server([&](ServerApplication& app) {
    ServerCapacity capacity;
    capacity.socketSendBufferBytes = kSendBufferBytes;
    app.SetCapacity(capacity);
    app.SetSocketOptionCallback([&](int socket) {
      const std::lock_guard lock(mutex);
      accepted = socket;
    });
    app.RegisterWebSocketController("/ws/([^/]+)", controller);
  });
  WebSocketTestPeer peer(server.Host(), server.Port(), "/ws/sized");
  ASSERT_NE(controller->WaitForConnection(), nullptr);
  int size = 0;
  socklen_t length = sizeof size;
  const std::lock_guard lock(mutex);
  ASSERT_EQ(::getsockopt(accepted, SOL_SOCKET, SO_SNDBUF, &size, &length), 0);
  EXPECT_EQ(size, 2 * kSendBufferBytes);
}

TEST(ServerWebSocketTest, OneSharedPayloadReachesManyConnections) {
  auto controller = std::make_shared<RecordingController>();
  RunningServer server([&](ServerApplication& app) { app.RegisterWebSocketController("/ws/([^/]+)", controller); });
  std::vector<std::unique_ptr<WebSocketTestPeer>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<WebSocketTestPeer>(server.Host(), server.Port(), "/ws/camera"));
  }
  const auto frame = std::make_shared<const std::string>(std::string("NVSF\0\x01\xff", 7) + std::string(100000, 'x'));
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const ServerWebSocketConnectionPtr connection = controller->WaitForConnection(i);
    ASSERT_NE(connection, nullptr);
    connection->SendBinary(frame);
  }
  for (const auto& peer : peers) {
    const std::optional<WebSocketTestMessage> message = peer->Read();
    ASSERT_TRUE(message.has_value());
    EXPECT_FALSE(message->text);
    EXPECT_TRUE(message->data == *frame);
  }
}

// What a thread sends within a batch waits until the outermost batch closes, then reaches every connection in the
// order sent, before what the thread sent after it; with one network thread (no strands) and with several, and to
// more connections than the network thread wakes in one turn.
class SendBatchTest : public ::testing::TestWithParam<int> {};

TEST_P(SendBatchTest, ABatchHoldsItsSendsUntilItClosesAndKeepsTheirOrder) {
  auto controller = std::make_shared<RecordingController>();
  RunningServer server([&](ServerApplication& app) {
    app.SetThreadCount(GetParam());
    app.RegisterWebSocketController("/ws/([^/]+)", controller);
  });
  std::vector<std::unique_ptr<WebSocketTestPeer>> peers;
  std::vector<ServerWebSocketConnectionPtr> connections;
  for (std::size_t index = 0; index < limits::kNetworkStepsPerTurn + 3; ++index) {
    peers.push_back(std::make_unique<WebSocketTestPeer>(server.Host(), server.Port(), "/ws/batched"));
    connections.push_back(controller->WaitForConnection(index));
    ASSERT_NE(connections.back(), nullptr);
  }
  // The last connection is a witness, sent to from another thread once the batch has its messages: by the time the
  // witness has its message, the network thread would have written what the batch had, had it not held it.
  const ServerWebSocketConnectionPtr witness = connections.back();
  connections.pop_back();
  {
    const ServerWebSocketSendBatch batch;
    {
      const ServerWebSocketSendBatch inner;
      for (int message = 0; message < 3; ++message) {
        for (const ServerWebSocketConnectionPtr& connection : connections) {
          connection->SendText("batched " + std::to_string(message));
        }
      }
    }
    std::thread([&] { witness->SendText("witness"); }).join();
    const std::optional<WebSocketTestMessage> witnessed = peers.back()->Read();
    ASSERT_TRUE(witnessed.has_value());
    for (const ServerWebSocketConnectionPtr& connection : connections) {
      EXPECT_GT(connection->QueuedSendBytes(), 0u) << "written before the batch closed";
    }
  }
  peers.pop_back();
  for (const ServerWebSocketConnectionPtr& connection : connections) {
    connection->SendText("after");
  }
  for (const auto& peer : peers) {
    for (const std::string expected : {"batched 0", "batched 1", "batched 2", "after"}) {
      const std::optional<WebSocketTestMessage> message = peer->Read();
      ASSERT_TRUE(message.has_value()) << expected;
      EXPECT_EQ(message->data, expected);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(NetworkThreads, SendBatchTest, ::testing::Values(1, 3));

TEST(ServerWebSocketTest, StoppingClosesEveryWebSocketAndRunsTheClosedCallbacksBeforeRunReturns) {
  auto controller = std::make_shared<RecordingController>();
  RunningServer server([&](ServerApplication& app) { app.RegisterWebSocketController("/ws/([^/]+)", controller); });
  std::vector<std::unique_ptr<WebSocketTestPeer>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<WebSocketTestPeer>(server.Host(), server.Port(), "/ws/s" + std::to_string(i)));
    ASSERT_NE(controller->WaitForConnection(static_cast<std::size_t>(i)), nullptr);
  }
  server.App().CloseAllWebSockets(1001, "server stopping");
  server.Stop();
  controller->ExpectCallbackPromisesKept();
  EXPECT_EQ(controller->Events().size(), 6u);
  for (const auto& peer : peers) {
    ASSERT_TRUE(peer->WaitForClose());
    EXPECT_EQ(peer->CloseCode(), 1001);
    EXPECT_EQ(peer->CloseReason(), "server stopping");
  }
}

TEST(ServerWebSocketTest, QuitDropsOpenWebSocketsAndStillRunsTheirClosedCallbacks) {
  auto controller = std::make_shared<RecordingController>();
  RunningServer server([&](ServerApplication& app) { app.RegisterWebSocketController("/ws/([^/]+)", controller); });
  WebSocketTestPeer peer(server.Host(), server.Port(), "/ws/dropped");
  const ServerWebSocketConnectionPtr connection = controller->WaitForConnection();
  ASSERT_NE(connection, nullptr);
  server.Stop();
  controller->ExpectCallbackPromisesKept();
  EXPECT_FALSE(connection->Connected());
  connection->SendText("after the server ended");  // dropped, harmlessly
  EXPECT_TRUE(peer.WaitForClose());
}

TEST(ServerWebSocketTest, EndedConnectionsLetGoOfTheirController) {
  std::weak_ptr<RecordingController> watched;
  {
    auto controller = std::make_shared<RecordingController>();  // it keeps every connection it saw
    watched = controller;
    RunningServer server([&](ServerApplication& app) { app.RegisterWebSocketController("/ws/([^/]+)", controller); });
    WebSocketTestPeer peer(server.Host(), server.Port(), "/ws/gone");
    ASSERT_NE(controller->WaitForConnection(), nullptr);
    peer.Close(1000);
    ASSERT_TRUE(controller->WaitForClosedCount(1));
  }
  EXPECT_TRUE(watched.expired());
}

// The upgrade answer named the WebSocket library and its version, which the HTTP answers do not; and a close code of
// 5000 or more, which no endpoint may send, came back as it was, while other codes no peer may send get 1002.
TEST(ServerWebSocketTest, TheUpgradeNamesNoServerAndACloseCodeNoPeerMaySendIsAProtocolError) {
  auto controller = std::make_shared<RecordingController>();
  RunningServer server([&](ServerApplication& app) { app.RegisterWebSocketController("/ws/([^/]+)", controller); });

  std::string upgrade = test_support::UpgradedRawConnection(server.Port(), "/ws/raw")->Received();
  std::transform(upgrade.begin(), upgrade.end(), upgrade.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(upgrade.find("\r\nserver:"), std::string::npos) << upgrade;

  const struct {
    std::uint16_t sent;
    std::uint16_t answered;
  } cases[] = {{1000, 1000}, {4999, 4999}, {2999, 1002}, {5000, 1002}, {65535, 1002}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    const auto peer = test_support::UpgradedRawConnection(server.Port(), "/ws/close");
    peer->Send(test_support::ClientCloseFrame(c.sent));
    ASSERT_TRUE(peer->ReceiveUntil("", kGenerous)) << "the server closes the connection";
    EXPECT_EQ(test_support::CloseFrameOf(*peer), std::to_string(c.answered) + " ");
  }
}

}  // namespace
}  // namespace nuvesta::distributed::web
