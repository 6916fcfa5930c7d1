#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/plain_http_client.h"
#include "tests/support/raw_tcp_connection.h"
#include "tests/support/raw_websocket.h"
#include "tests/support/wait_until.h"
#include "tests/web/server/server_test_fixture.h"
#include "web/limits.h"

namespace nuvesta::distributed::web {
namespace {

using namespace std::chrono_literals;
using test_support::PlainHttpClient;
using test_support::PlainHttpRequest;
using test_support::PlainHttpResponse;
using testing::RunningServer;

constexpr auto kGenerous = 10s;

void AddHealthRoute(ServerApplication& app) {
  app.RegisterHandler("/health", {HttpMethod::Get},
                      [](const HttpServerRequestPtr&, HttpResponseCallback respond, std::vector<std::string>) {
                        respond(HttpServerResponse::Text(200, "ok"));
                      });
}

// Runs app.Run on a thread of its own; Finished tells whether Run has returned within the time.
class RunThread {
 public:
  explicit RunThread(ServerApplication& app) : done_(std::async(std::launch::async, [&app] { app.Run(); })) {}
  bool Finished(std::chrono::milliseconds within = kGenerous) {
    return done_.wait_for(within) == std::future_status::ready;
  }

 private:
  std::future<void> done_;
};

TEST(ServerLifecycleTest, QuitBeforeRunMakesRunReturnAtOnce) {
  ServerApplication app;
  app.AddListener("127.0.0.1", 0);
  app.Quit();
  app.Run();
  app.Run();  // an application runs once; a second Run returns as well
  EXPECT_THROW(PlainHttpRequest("127.0.0.1", app.Listeners().front().port, "GET", "/health"), std::runtime_error);
}

TEST(ServerLifecycleTest, QuitDuringRunEndsRunAndIsIdempotent) {
  ServerApplication app;
  AddHealthRoute(app);
  app.AddListener("127.0.0.1", 0);
  const std::uint16_t port = app.Listeners().front().port;
  RunThread run(app);
  EXPECT_EQ(PlainHttpRequest("127.0.0.1", port, "GET", "/health").status, 200);
  app.Quit();
  app.Quit();
  EXPECT_TRUE(run.Finished());
  app.Quit();
}

TEST(ServerLifecycleTest, QuitRightAfterRunBeganStillEndsRun) {
  for (int round = 0; round < 20; ++round) {
    ServerApplication app;
    app.AddListener("127.0.0.1", 0);
    RunThread run(app);
    app.Quit();
    ASSERT_TRUE(run.Finished()) << "round " << round;
  }
}

TEST(ServerLifecycleTest, QuitFromInsideAHandlerEndsRun) {
  ServerApplication app;
  app.RegisterHandler("/quit", {HttpMethod::Post},
                      [&app](const HttpServerRequestPtr&, HttpResponseCallback respond, std::vector<std::string>) {
                        respond(HttpServerResponse(204));
                        app.Quit();
                      });
  app.AddListener("127.0.0.1", 0);
  RunThread run(app);
  try {
    PlainHttpRequest("127.0.0.1", app.Listeners().front().port, "POST", "/quit");
  } catch (const std::runtime_error&) {
    // The answer may lose the race against the shutdown; Run ending is what counts.
  }
  EXPECT_TRUE(run.Finished());
}

TEST(ServerLifecycleTest, DestroyingTheApplicationEndsARunOnAnotherThread) {
  auto app = std::make_unique<ServerApplication>();
  AddHealthRoute(*app);
  app->AddListener("127.0.0.1", 0);
  std::promise<void> runReturned;
  std::thread runner([running = app.get(), &runReturned] {
    running->Run();
    runReturned.set_value();
  });
  ASSERT_EQ(PlainHttpRequest("127.0.0.1", app->Listeners().front().port, "GET", "/health").status, 200);  // Run began
  app.reset();
  EXPECT_EQ(runReturned.get_future().wait_for(kGenerous), std::future_status::ready);
  runner.join();
}

TEST(ServerLifecycleTest, ConfigurationIsRefusedOnceRunBegan) {
  ServerApplication app;
  app.AddListener("127.0.0.1", 0);
  app.Quit();
  app.Run();
  EXPECT_THROW(app.AddListener("127.0.0.1", 0), std::logic_error);
  EXPECT_THROW(app.SetThreadCount(2), std::logic_error);
  EXPECT_THROW(AddHealthRoute(app), std::logic_error);
}

TEST(ServerLifecycleTest, FailedBindIsReportedAndTheApplicationStaysUsable) {
  ServerApplication first;
  first.AddListener("127.0.0.1", 0);
  const std::uint16_t taken = first.Listeners().front().port;

  ServerApplication second;
  AddHealthRoute(second);
  try {
    second.AddListener("127.0.0.1", taken);
    FAIL() << "binding a port in use succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("127.0.0.1:" + std::to_string(taken)), std::string::npos) << error.what();
  }
  EXPECT_THROW(second.AddListener("localhost", 0), std::invalid_argument);
  EXPECT_TRUE(second.Listeners().empty());

  second.AddListener("127.0.0.1", 0);
  RunThread run(second);
  EXPECT_EQ(PlainHttpRequest("127.0.0.1", second.Listeners().front().port, "GET", "/health").status, 200);
  second.Quit();
  EXPECT_TRUE(run.Finished());
}

TEST(ServerLifecycleTest, ListensOnIpv4AndIpv6AndReportsTheRealPorts) {
  ServerApplication app;
  AddHealthRoute(app);
  app.SetThreadCount(0);  // the hardware's concurrency
  app.AddListener("127.0.0.1", 0);
  app.AddListener("[::1]", 0);
  RunThread run(app);
  std::vector<ListenerAddress> listeners;
  std::thread([&] { listeners = app.Listeners(); }).join();
  ASSERT_EQ(listeners.size(), 2u);
  EXPECT_EQ(listeners[0].ip, "127.0.0.1");
  EXPECT_EQ(listeners[1].ip, "::1");
  for (const ListenerAddress& listener : listeners) {
    EXPECT_NE(listener.port, 0);
    EXPECT_EQ(PlainHttpRequest(listener.ip, listener.port, "GET", "/health").body, "ok") << listener.ip;
  }
  app.Quit();
  EXPECT_TRUE(run.Finished());
}

TEST(ServerLifecycleTest, SocketOptionCallbackSeesEveryAcceptedSocket) {
  std::atomic<int> calls{0};
  std::atomic<int> noDelay{-1};
  std::atomic<int> localPort{0};
  RunningServer server([&](ServerApplication& app) {
    AddHealthRoute(app);
    app.SetSocketOptionCallback([&](int socket) {
      const int on = 1;
      ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      int value = 0;
      socklen_t length = sizeof value;
      ::getsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &value, &length);
      noDelay = value;
      sockaddr_in address{};
      socklen_t addressLength = sizeof address;
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &addressLength);
      localPort = ntohs(address.sin_port);
      ++calls;
    });
  });
  EXPECT_EQ(PlainHttpRequest(server.Host(), server.Port(), "GET", "/health").status, 200);
  EXPECT_EQ(PlainHttpRequest(server.Host(), server.Port(), "GET", "/health").status, 200);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(noDelay, 1);
  EXPECT_EQ(localPort, server.Port());
}

// A handler that blocks until the test releases it (or its own deadline passes).
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, kGenerous, [this] { return released_; });
  }
  bool WaitEntered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGenerous, [this] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

TEST(ServerLifecycleTest, BlockedHandlerDoesNotStallOtherRequests) {
  Gate gate;
  RunningServer server([&](ServerApplication& app) {
    app.SetThreadCount(1);
    AddHealthRoute(app);
    app.RegisterHandler("/slow", {HttpMethod::Get},
                        [&gate](const HttpServerRequestPtr&, HttpResponseCallback respond, std::vector<std::string>) {
                          gate.Enter();
                          respond(HttpServerResponse::Text(200, "slow"));
                        });
  });
  auto slow =
      std::async(std::launch::async, [&] { return PlainHttpRequest(server.Host(), server.Port(), "GET", "/slow"); });
  ASSERT_TRUE(gate.WaitEntered());
  EXPECT_EQ(PlainHttpRequest(server.Host(), server.Port(), "GET", "/health").body, "ok");
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);  // still held while the quick one was answered
  gate.Release();
  EXPECT_EQ(slow.get().body, "slow");
}

// Keeps the connections it is given, in the order they opened, for a handler to send to.
class OneReader : public IWebSocketController {
 public:
  void HandleNewConnection(const HttpServerRequestPtr&, const ServerWebSocketConnectionPtr& connection) override {
    std::lock_guard lock(mutex_);
    connections_.push_back(connection);
    opened_.notify_all();
  }
  void HandleNewMessage(const ServerWebSocketConnectionPtr&, std::string, WebSocketMessageType) override {}
  void HandleConnectionClosed(const ServerWebSocketConnectionPtr&) override {}

  ServerWebSocketConnectionPtr WaitForConnection(std::size_t index = 0) {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, kGenerous, [&] { return connections_.size() > index; });
    return connections_.size() > index ? connections_[index] : nullptr;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  std::vector<ServerWebSocketConnectionPtr> connections_;
};

// The one network thread may be busy for a while (writing an envelope to many readers, say): an answer does not
// queue behind that work but leaves from the thread that gives it, and what the handler sent to a reader follows
// once the network thread is free. Here the network thread is held in the socket option callback, while it
// accepts a connection that the handler opens.
TEST(ServerLifecycleTest, AnAnswerDoesNotWaitForABusyNetworkThread) {
  Gate networkThread;
  std::atomic<bool> holdNetworkThread{false};
  std::atomic<bool> networkThreadReleased{false};
  std::atomic<std::uint16_t> port{0};
  auto readers = std::make_shared<OneReader>();
  RunningServer server([&](ServerApplication& app) {
    app.SetThreadCount(1);
    AddHealthRoute(app);
    app.RegisterWebSocketController("/ws/pose", readers);
    app.SetSocketOptionCallback([&](int) {
      if (holdNetworkThread.exchange(false)) {
        networkThread.Enter();
        networkThreadReleased = true;
      }
    });
    app.RegisterHandler("/publish", {HttpMethod::Post},
                        [&](const HttpServerRequestPtr& request, HttpResponseCallback respond, std::vector<std::string>) {
                          readers->WaitForConnection()->SendText(request->Body());
                          holdNetworkThread = true;
                          const test_support::RawTcpConnection occupier(port);
                          networkThread.WaitEntered();
                          respond(HttpServerResponse::Text(200, "published"));
                        });
  });
  port = server.Port();
  test_support::WebSocketTestPeer reader(server.Host(), server.Port(), "/ws/pose");
  ASSERT_NE(readers->WaitForConnection(), nullptr);

  const PlainHttpResponse answer = PlainHttpRequest(server.Host(), server.Port(), "POST", "/publish", {}, "pose 1");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "published");
  EXPECT_FALSE(networkThreadReleased) << "the answer waited for the network thread";

  networkThread.Release();
  const std::optional<test_support::WebSocketTestMessage> delivered = reader.Read();
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(delivered->data, "pose 1");
  EXPECT_EQ(PlainHttpRequest(server.Host(), server.Port(), "GET", "/health").body, "ok");
}

// The one network thread writes a message to many sockets a share per turn (a turn slice of zero makes each turn one
// write, whatever the machine's speed), and reads what else has come between those turns: a request that arrives
// while a message to 60 readers waits to be written is read before all of them have it, whether the message was sent
// in a batch, as a publisher sends, or socket by socket from a thread without one, each socket waking its writer
// itself. The network thread is held twice in a handler that never blocks: first while the message is sent and the
// request arrives, then from that request, which counts the readers that have their message written by then.
class FanOutTurnsTest : public ::testing::TestWithParam<bool> {};

TEST_P(FanOutTurnsTest, ARequestIsReadBetweenTheWritesOfAMessageToManyReaders) {
  constexpr std::size_t kReaders = 60;  // fewer than a turn's steps: only the time slice ends a turn early
  static_assert(kReaders < limits::kNetworkStepsPerTurn);
  const bool batched = GetParam();
  Gate whileSending;
  Gate whenServed;
  auto readers = std::make_shared<OneReader>();
  std::vector<ServerWebSocketConnectionPtr> connections;
  std::size_t writtenWhenServed = kReaders;
  RunningServer server([&](ServerApplication& app) {
    app.SetThreadCount(1);
    ServerCapacity capacity;
    capacity.networkTurnSlice = 0us;
    app.SetCapacity(capacity);
    AddHealthRoute(app);
    app.RegisterWebSocketController("/ws/wide", readers);
    app.RegisterHandler("/hold", {HttpMethod::Get},
                        [&](const HttpServerRequestPtr&, HttpResponseCallback respond, std::vector<std::string>) {
                          whileSending.Enter();
                          respond(HttpServerResponse::Text(200, "held"));
                        }, HandlerBlocking::Never);
    app.RegisterHandler("/count", {HttpMethod::Get},
                        [&](const HttpServerRequestPtr&, HttpResponseCallback respond, std::vector<std::string>) {
                          writtenWhenServed = static_cast<std::size_t>(
                              std::count_if(connections.begin(), connections.end(), [](const auto& connection) {
                                return connection->QueuedSendBytes() == 0;
                              }));
                          whenServed.Enter();
                          respond(HttpServerResponse::Text(200, "counted"));
                        }, HandlerBlocking::Never);
  });
  // Readers that never read; each message fits in the kernel's buffers, so a written one leaves the queue at once.
  std::vector<std::unique_ptr<test_support::RawTcpConnection>> peers;
  for (std::size_t index = 0; index < kReaders; ++index) {
    peers.push_back(test_support::UpgradedRawConnection(server.Port(), "/ws/wide"));
    connections.push_back(readers->WaitForConnection(index));
    ASSERT_NE(connections.back(), nullptr);
  }
  // The counting request's connection is open and idle before the hold, so that its request is read as soon as the
  // network thread next looks at its sockets.
  test_support::RawTcpConnection counter(server.Port());
  counter.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(counter.ReceiveUntil("ok", kGenerous));

  auto hold =
      std::async(std::launch::async, [&] { return PlainHttpRequest(server.Host(), server.Port(), "GET", "/hold"); });
  ASSERT_TRUE(whileSending.WaitEntered());
  const auto message = std::make_shared<const std::string>(16 * 1024, 'm');
  {
    std::optional<ServerWebSocketSendBatch> batch;
    if (batched) {
      batch.emplace();
    }
    for (const ServerWebSocketConnectionPtr& connection : connections) {
      connection->SendBinary(message);
    }
  }
  counter.Send("GET /count HTTP/1.1\r\nHost: t\r\n\r\n");
  whileSending.Release();

  ASSERT_TRUE(whenServed.WaitEntered());
  EXPECT_LT(writtenWhenServed, kReaders) << "the request waited for every write";
  whenServed.Release();
  EXPECT_TRUE(counter.ReceiveUntil("counted", kGenerous));
  EXPECT_EQ(hold.get().body, "held");
  EXPECT_TRUE(test_support::WaitUntil(
      [&] {
        return std::all_of(connections.begin(), connections.end(),
                           [](const auto& connection) { return connection->QueuedSendBytes() == 0; });
      },
      kGenerous));
}

INSTANTIATE_TEST_SUITE_P(SentInABatchOrNot, FanOutTurnsTest, ::testing::Bool());

// A handler registered as never blocking runs on the network thread that read its request, unless the body is too
// large to decode there; every other handler runs on a handler thread. With one network thread, the socket option
// callback, which runs on it, tells which thread that is.
TEST(ServerLifecycleTest, OnlyAHandlerThatNeverBlocksRunsOnTheNetworkThread) {
  std::mutex mutex;
  std::thread::id networkThread;
  std::thread::id handlerThread;
  RunningServer server([&](ServerApplication& app) {
    app.SetThreadCount(1);
    app.SetSocketOptionCallback([&](int) {
      const std::lock_guard lock(mutex);
      networkThread = std::this_thread::get_id();
    });
    const auto record = [&](const HttpServerRequestPtr&, HttpResponseCallback respond, std::vector<std::string>) {
      {
        const std::lock_guard lock(mutex);
        handlerThread = std::this_thread::get_id();
      }
      respond(HttpServerResponse::Text(200, "ok"));
    };
    app.RegisterHandler("/quick", {HttpMethod::Post}, record, HandlerBlocking::Never);
    app.RegisterHandler("/any", {HttpMethod::Post}, record);
  });
  struct Case {
    const char* target;
    std::size_t bodyBytes;
    bool onNetworkThread;
  };
  constexpr std::size_t kLargest = limits::kMaxBodyBytesHandledOnNetworkThread;
  for (const Case& each : {Case{"/quick", 10, true}, Case{"/quick", kLargest, true},
                           Case{"/quick", kLargest + 1, false}, Case{"/any", 10, false}}) {
    SCOPED_TRACE(std::string(each.target) + " with " + std::to_string(each.bodyBytes) + " bytes");
    ASSERT_EQ(
        PlainHttpRequest(server.Host(), server.Port(), "POST", each.target, {}, std::string(each.bodyBytes, 'x')).status,
        200);
    const std::lock_guard lock(mutex);
    EXPECT_NE(handlerThread, std::thread::id());
    EXPECT_EQ(handlerThread == networkThread, each.onNetworkThread);
  }
}

// An upgrade to a WebSocket route registered as never blocking is routed (the pre-routing advice included) on the
// network thread that read it; an upgrade to any other route on a handler thread.
TEST(ServerLifecycleTest, OnlyAnUpgradeToAWebSocketRouteThatNeverBlocksIsRoutedOnTheNetworkThread) {
  std::mutex mutex;
  std::thread::id networkThread;
  std::thread::id adviceThread;
  auto quick = std::make_shared<OneReader>();
  auto any = std::make_shared<OneReader>();
  RunningServer server([&](ServerApplication& app) {
    app.SetThreadCount(1);
    app.SetSocketOptionCallback([&](int) {
      const std::lock_guard lock(mutex);
      networkThread = std::this_thread::get_id();
    });
    app.SetPreRoutingAdvice([&](const HttpServerRequest&) {
      const std::lock_guard lock(mutex);
      adviceThread = std::this_thread::get_id();
      return std::optional<HttpServerResponse>();
    });
    app.RegisterWebSocketController("/ws/quick", quick, HandlerBlocking::Never);
    app.RegisterWebSocketController("/ws/any", any);
  });
  for (const auto& [target, reader, onNetworkThread] :
       {std::tuple{"/ws/quick", quick, true}, std::tuple{"/ws/any", any, false}}) {
    SCOPED_TRACE(target);
    test_support::WebSocketTestPeer peer(server.Host(), server.Port(), target);
    ASSERT_NE(reader->WaitForConnection(), nullptr);
    const std::lock_guard lock(mutex);
    EXPECT_NE(adviceThread, std::thread::id());
    EXPECT_EQ(adviceThread == networkThread, onNetworkThread);
  }
}

// Records the callbacks of its connections in order, each with the thread it ran on; the connection callback waits
// for the gate when there is one.
class CallbackRecorder : public IWebSocketController {
 public:
  struct Callback {
    std::string what;
    std::thread::id thread;
  };

  // holdLargeMessages, when given, holds the handling of every message over 16 bytes until it is released.
  explicit CallbackRecorder(Gate* holdLargeMessages = nullptr) : holdLargeMessages_(holdLargeMessages) {}

  void HandleNewConnection(const HttpServerRequestPtr&, const ServerWebSocketConnectionPtr&) override {
    Record("connected");
  }
  void HandleNewMessage(const ServerWebSocketConnectionPtr&, std::string message, WebSocketMessageType) override {
    const bool large = message.size() > 16;
    if (large && holdLargeMessages_ != nullptr) {
      holdLargeMessages_->Enter();
    }
    Record(large ? std::to_string(message.size()) + " bytes" : message);
  }
  void HandleConnectionClosed(const ServerWebSocketConnectionPtr&) override {}

  // The first count callbacks; fewer when they did not all come in time.
  std::vector<Callback> WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    recorded_.wait_for(lock, kGenerous, [&] { return callbacks_.size() >= count; });
    return callbacks_;
  }

 private:
  void Record(std::string what) {
    std::lock_guard lock(mutex_);
    callbacks_.push_back({std::move(what), std::this_thread::get_id()});
    recorded_.notify_all();
  }

  Gate* const holdLargeMessages_;
  std::mutex mutex_;
  std::condition_variable recorded_;
  std::vector<Callback> callbacks_;
};

// A small message to a WebSocket route registered as never blocking is handled on the network thread that read it, as
// a small request to such a route is; a large one, and any message to another route, on a handler thread.
TEST(ServerLifecycleTest, OnlyASmallMessageToAWebSocketRouteThatNeverBlocksIsHandledOnTheNetworkThread) {
  std::mutex mutex;
  std::thread::id networkThread;
  auto quick = std::make_shared<CallbackRecorder>();
  auto any = std::make_shared<CallbackRecorder>();
  RunningServer server([&](ServerApplication& app) {
    app.SetThreadCount(1);
    app.SetSocketOptionCallback([&](int) {
      const std::lock_guard lock(mutex);
      networkThread = std::this_thread::get_id();
    });
    app.RegisterWebSocketController("/ws/quick", quick, HandlerBlocking::Never);
    app.RegisterWebSocketController("/ws/any", any);
  });
  const std::string large(limits::kMaxBodyBytesHandledOnNetworkThread + 1, 'x');
  const std::string largest(limits::kMaxBodyBytesHandledOnNetworkThread, 'x');
  for (const auto& [target, recorder, onNetworkThread] :
       {std::tuple{"/ws/quick", quick, std::vector<bool>{true, true, false}},
        std::tuple{"/ws/any", any, std::vector<bool>{false, false, false}}}) {
    SCOPED_TRACE(target);
    test_support::WebSocketTestPeer peer(server.Host(), server.Port(), target);
    ASSERT_EQ(recorder->WaitFor(1).size(), 1U);
    // One at a time, so that each finds the connection's earlier callbacks done.
    const std::vector<std::string> messages = {"small", largest, large};
    for (std::size_t index = 0; index < messages.size(); ++index) {
      peer.SendText(messages[index]);
      const std::vector<CallbackRecorder::Callback> callbacks = recorder->WaitFor(index + 2);
      ASSERT_EQ(callbacks.size(), index + 2);
      const std::lock_guard lock(mutex);
      EXPECT_EQ(callbacks.back().thread == networkThread, onNetworkThread[index]) << callbacks.back().what;
    }
  }
}

// A message that could be handled on the network thread still waits for the connection's earlier callbacks: here a
// large message is held on its handler thread while a small one arrives behind it.
TEST(ServerLifecycleTest, MessagesToAWebSocketRouteThatNeverBlocksAreHandledInOrder) {
  Gate largeMessage;
  auto recorder = std::make_shared<CallbackRecorder>(&largeMessage);
  RunningServer server([&](ServerApplication& app) {
    app.SetThreadCount(1);
    app.RegisterWebSocketController("/ws/quick", recorder, HandlerBlocking::Never);
  });
  test_support::WebSocketTestPeer peer(server.Host(), server.Port(), "/ws/quick");
  const std::string large(limits::kMaxBodyBytesHandledOnNetworkThread + 1, 'x');
  peer.SendText("first");
  peer.SendText(large);
  peer.SendText("third");
  ASSERT_TRUE(largeMessage.WaitEntered());
  // The pong answers a ping that came after the messages: the server has read them all by then.
  peer.Ping("read");
  ASSERT_TRUE(peer.WaitForPongCount(1));
  largeMessage.Release();
  const std::vector<CallbackRecorder::Callback> callbacks = recorder->WaitFor(4);
  std::vector<std::string> order;
  for (const CallbackRecorder::Callback& callback : callbacks) {
    order.push_back(callback.what);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"connected", "first", std::to_string(large.size()) + " bytes", "third"}));
}

// Requests that arrive together on one connection are answered one by one, in order, when their handler runs on the
// network thread, as when it runs on a handler thread.
TEST(ServerLifecycleTest, PipelinedRequestsToAHandlerThatNeverBlocksAreAnsweredInOrder) {
  RunningServer server([&](ServerApplication& app) {
    app.SetThreadCount(1);
    app.RegisterHandler(
        "/echo", {HttpMethod::Post},
        [](const HttpServerRequestPtr& request, HttpResponseCallback respond, std::vector<std::string>) {
          respond(HttpServerResponse::Text(200, "echo " + request->Body()));
        },
        HandlerBlocking::Never);
  });
  test_support::RawTcpConnection connection(server.Port());
  std::string requests;
  for (const char* body : {"one", "two", "three"}) {
    requests += std::string("POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: ") +
                std::to_string(std::char_traits<char>::length(body)) + "\r\n\r\n" + body;
  }
  connection.Send(requests);
  ASSERT_TRUE(connection.ReceiveUntil("echo three", kGenerous)) << connection.Received();
  const std::string& answers = connection.Received();
  const std::size_t one = answers.find("echo one");
  const std::size_t two = answers.find("echo two");
  ASSERT_NE(one, std::string::npos);
  ASSERT_NE(two, std::string::npos);
  EXPECT_LT(one, two);
  EXPECT_LT(two, answers.find("echo three"));
}

TEST(ServerLifecycleTest, HandlerMayCallItsOwnServerThroughItsAddress) {
  std::atomic<std::uint16_t> port{0};
  RunningServer server([&](ServerApplication& app) {
    app.SetThreadCount(1);
    AddHealthRoute(app);
    app.RegisterHandler("/outer", {HttpMethod::Get},
                        [&port](const HttpServerRequestPtr&, HttpResponseCallback respond, std::vector<std::string>) {
                          const PlainHttpResponse inner =
                              PlainHttpRequest("127.0.0.1", port, "GET", "/health", {}, {}, 5s);
                          respond(HttpServerResponse::Text(200, "inner said " + inner.body));
                        });
  });
  port = server.Port();
  EXPECT_EQ(PlainHttpRequest(server.Host(), server.Port(), "GET", "/outer").body, "inner said ok");
}

}  // namespace
}  // namespace nuvesta::distributed::web
