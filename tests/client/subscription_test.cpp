/*
 * Tests NuvestaClient::SubscribeStream against a FakeHttpServer whose FakeWebSocketPeer objects
 * accept upgrades on chosen paths, send text or binary messages, and close connections. Handlers
 * run on the client's own thread, so Received and Signal hand results back to the test thread
 * under a mutex and condition variable, with bounded waits. The tests cover the upgrade target,
 * argument checks made before connecting, and which messages are delivered or reported to standard
 * error. They also cover how server closes are reported, connect failures, and closing or
 * destroying handles from inside handlers or from several threads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/nuvesta_client.h"
#include "contracts/json_helpers.h"
#include "contracts/stream_envelope_codec.h"
#include "tests/client/failure_text.h"
#include "tests/client/test_envelopes.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/wait_until.h"

namespace nuvesta::distributed::runtime::client {
namespace {

using namespace std::chrono_literals;
using distributed::test_support::FakeHttpServer;
using distributed::test_support::FakeWebSocketPeer;
using distributed::test_support::SilentTcpListener;
using test_support::CameraEnvelope;
using test_support::FailureOf;
using test_support::PoseEnvelope;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Client request timeout passed to Create; kGenerous bounds every wait in the tests, so a hang
// fails instead of blocking.
constexpr std::int64_t kTimeoutMs = 10000;
constexpr auto kGenerous = 10s;

std::string JsonText(const contracts::StreamEnvelope& envelope) {
  return contracts::WriteJson(contracts::StreamEnvelopeToJson(envelope, "server"));
}

// Encodes the envelope as a binary stream frame with source "server".
std::string FrameBytes(const contracts::StreamEnvelope& envelope) {
  return contracts::EncodeStreamFrame(envelope, "server");
}

// Envelopes that reached a handler, with a wait for their number.
class Received {
 public:
  // Notifies while still holding the lock, so a waiter never misses an envelope added between its
  // check and its wait.
  void Add(const contracts::StreamEnvelope& envelope) {
    std::lock_guard lock(mutex_);
    envelopes_.push_back(envelope);
    changed_.notify_all();
  }

  // The predicate uses >=, so more deliveries than asked for still succeed; returns false if the
  // count is not reached within kGenerous.
  bool WaitForCount(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGenerous, [&] { return envelopes_.size() >= count; });
  }

  // Returns a copy taken under the lock, so the test can read while the handler thread may still
  // append.
  std::vector<contracts::StreamEnvelope> Envelopes() {
    std::lock_guard lock(mutex_);
    return envelopes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<contracts::StreamEnvelope> envelopes_;
};

// A flag that one thread raises and another awaits with a deadline. Raising notifies under the lock, so
// the waiter, which may destroy the flag as soon as it wakes, never races the notification.
class Signal {
 public:
  void Raise() {
    std::lock_guard lock(mutex_);
    raised_ = true;
    changed_.notify_all();
  }

  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return raised_; });
  }

  bool IsRaised() {
    std::lock_guard lock(mutex_);
    return raised_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// Standard error redirected into a file that the test reads while it is still being written.
class StandardErrorFile {
 public:
  // dup keeps the real standard error on a new descriptor for the destructor. The flush sends
  // already-buffered text to the old target before dup2 points descriptor 2 at the temporary file.
  StandardErrorFile() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    std::fflush(stderr);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  // Flushes into the file first, restores the saved descriptor onto standard error, and closes the
  // duplicate. Only then does it close the temporary file.
  ~StandardErrorFile() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  StandardErrorFile(const StandardErrorFile&) = delete;
  StandardErrorFile& operator=(const StandardErrorFile&) = delete;

  // pread from offset 0 leaves the shared file offset alone, so writes going on meanwhile keep
  // appending. At most 1 << 16 = 65536 bytes are read, and a read error (count -1) yields an empty
  // string.
  std::string Text() {
    std::fflush(stderr);
    std::string text(1 << 16, '\0');
    const ssize_t count = ::pread(::fileno(file_), text.data(), text.size(), 0);
    text.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    return text;
  }

 private:
  std::FILE* file_;
  int saved_;
};

// Each test gets a fresh fake server and a client with id "c" pointed at it.
class ClientSubscriptions : public ::testing::Test {
 protected:
  FakeHttpServer server_;
  std::unique_ptr<NuvestaClient> client_ = NuvestaClient::Create(server_.BaseUrl(), "c", kTimeoutMs);
};

// Each case pairs the path the fake server accepts with the full request target, whose query
// appears only when a rate is given.
TEST_F(ClientSubscriptions, UpgradeTargetEncodesTheNameAndCarriesTheRate) {
  struct Case {
    std::string streamName;
    std::optional<double> maxRateHz;
    std::string path;
    std::string target;
  };
  const Case cases[] = {
      {"head pose", 30.0, "/ws/head%20pose", "/ws/head%20pose?maxRateHz=30"},
      {"a/b", 2.5, "/ws/a%2Fb", "/ws/a%2Fb?maxRateHz=2.5"},
      // NaN passes "0 >= rate"; the server takes both as no limit.
      {"n", std::numeric_limits<double>::quiet_NaN(), "/ws/n", "/ws/n?maxRateHz=nan"},
      {"i", std::numeric_limits<double>::infinity(), "/ws/i", "/ws/i?maxRateHz=inf"},
      {"vive-head-pose", std::nullopt, "/ws/vive-head-pose", "/ws/vive-head-pose"},
  };
  for (const Case& testCase : cases) {
    // The accepting path is registered before subscribing, so the upgrade request finds it.
    FakeWebSocketPeer& peer = server_.AcceptWebSockets(testCase.path);
    // The handle lives only for one loop pass and is destroyed before the next case subscribes.
    const auto handle = client_->SubscribeStream(testCase.streamName, [](const auto&) {}, testCase.maxRateHz);
    EXPECT_TRUE(peer.WaitForConnectionCount(1, kGenerous)) << testCase.target;
    // The newest recorded request is this case's upgrade.
    EXPECT_EQ(server_.Requests().back().method, "GET");
    EXPECT_EQ(server_.Requests().back().target, testCase.target);
  }
}

// Zero and negative rates, -infinity included, are refused, while NaN and +infinity are accepted
// by the previous test.
TEST_F(ClientSubscriptions, ArgumentErrorsAreRefusedBeforeConnecting) {
  const auto ignore = [](const contracts::StreamEnvelope&) {};
  EXPECT_EQ(FailureOf([&] { client_->SubscribeStream("s", nullptr); }), "invalid_argument: handler is required");
  EXPECT_EQ(FailureOf([&] { client_->SubscribeStream("", ignore); }), "invalid_argument: identifier is required");
  EXPECT_EQ(FailureOf([&] { client_->SubscribeStream("s", ignore, 0.0); }),
            "invalid_argument: maxRateHz must be > 0");
  EXPECT_EQ(FailureOf([&] { client_->SubscribeStream("s", ignore, -1.0); }),
            "invalid_argument: maxRateHz must be > 0");
  EXPECT_EQ(FailureOf([&] { client_->SubscribeStream("s", ignore, -std::numeric_limits<double>::infinity()); }),
            "invalid_argument: maxRateHz must be > 0");
  // No request reached the server, so every check runs before any connection attempt.
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

// Of seven messages, only three belong to stream "s" on their proper transport and are delivered
// in send order: x=1, the camera frame, and x=4. Each of the other four writes one line to
// standard error, and delivery goes on.
TEST_F(ClientSubscriptions, DeliversJsonAndFramesAndSkipsWhatDoesNotBelong) {
  FakeWebSocketPeer& peer = server_.AcceptWebSockets("/ws/s");
  Received received;
  const auto handle = client_->SubscribeStream("s", [&](const auto& envelope) { received.Add(envelope); });

  ASSERT_TRUE(peer.WaitForConnectionCount(1, kGenerous));
  ::testing::internal::CaptureStderr();
  peer.SendText(JsonText(PoseEnvelope("s", 1.0)));
  peer.SendBinary(FrameBytes(CameraEnvelope("s")));
  peer.SendText(JsonText(PoseEnvelope("other", 2.0)));
  peer.SendText(JsonText(CameraEnvelope("s")));
  peer.SendBinary(FrameBytes(PoseEnvelope("s", 3.0)));
  // The embedded newline must not reach standard error as a line break, or the text after it would
  // pass for a separate log line; the last expectation checks this.
  peer.SendText("not json\nFORGED LOG LINE");
  peer.SendText(JsonText(PoseEnvelope("s", 4.0)));
  // x=4 is sent last, so capture stops only once that message has been delivered.
  const bool allArrived = received.WaitForCount(3);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(allArrived);

  const std::vector<contracts::StreamEnvelope> envelopes = received.Envelopes();
  ASSERT_EQ(envelopes.size(), 3u);
  EXPECT_EQ(envelopes[0].payload["x"].asDouble(), 1.0);
  EXPECT_EQ(envelopes[0].source, "server");
  EXPECT_EQ(envelopes[1].payloadKind, contracts::StreamPayloadKind::Binary);
  EXPECT_EQ(envelopes[1].binaryPayload.value().bytes, CameraEnvelope("s").binaryPayload.value().bytes);
  EXPECT_EQ(envelopes[2].payload["x"].asDouble(), 4.0);

  const std::string prefix = "NuvestaClient WebSocket message handler failed: ";
  // Reported for the pose on stream "other".
  EXPECT_THAT(errors, HasSubstr(prefix + "Stream websocket response streamName does not match subscription "
                                         "streamName\n"));
  // The camera envelope sent as text.
  EXPECT_THAT(errors, HasSubstr(prefix + "binary stream envelopes must use NVSF transport\n"));
  // The pose envelope sent as a binary frame.
  EXPECT_THAT(errors, HasSubstr(prefix + "JSON stream envelopes must use JSON transport\n"));
  EXPECT_THAT(errors, HasSubstr(prefix + "invalid JSON: "));
  EXPECT_THAT(errors, ::testing::Not(HasSubstr("\nFORGED")));
}

// The handler throws a std::exception on x=1 and an int on x=2. Each is reported with its own
// wording, and x=3 still arrives.
TEST_F(ClientSubscriptions, HandlerExceptionsAreReportedAndTheSubscriptionGoesOn) {
  FakeWebSocketPeer& peer = server_.AcceptWebSockets("/ws/s");
  Received received;
  const auto handle = client_->SubscribeStream("s", [&](const contracts::StreamEnvelope& envelope) {
    received.Add(envelope);
    if (envelope.payload["x"].asDouble() == 1.0) {
      throw std::runtime_error("handler refused");
    }
    if (envelope.payload["x"].asDouble() == 2.0) {
      throw 42;
    }
  });
  ASSERT_TRUE(peer.WaitForConnectionCount(1, kGenerous));
  ::testing::internal::CaptureStderr();
  for (double x : {1.0, 2.0, 3.0}) {
    peer.SendText(JsonText(PoseEnvelope("s", x)));
  }
  const bool allArrived = received.WaitForCount(3);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(allArrived);
  EXPECT_THAT(errors, HasSubstr("NuvestaClient WebSocket message handler failed: handler refused\n"));
  EXPECT_THAT(errors, HasSubstr("NuvestaClient WebSocket message handler failed with a non-standard exception.\n"));
}

// A subscription that the server closed (for example for overload) fell silent, and its caller never learnt why.
TEST_F(ClientSubscriptions, AServerCloseReachesTheCallerWithItsCodeAndReason) {
  FakeWebSocketPeer& peer = server_.AcceptWebSockets("/ws/s");
  std::mutex mutex;
  std::vector<std::string> closes;
  Signal closed;
  const auto handle = client_->SubscribeStream(
      "s", [](const contracts::StreamEnvelope&) {}, std::nullopt, [&](const web::WebSocketCloseStatus& status) {
        std::lock_guard lock(mutex);
        closes.push_back(std::to_string(status.code) + " " + status.reason);
        closed.Raise();
      });
  ASSERT_TRUE(peer.WaitForConnectionCount(1, kGenerous));
  peer.Close(1008, "overload");
  ASSERT_TRUE(closed.WaitFor(kGenerous));
  // Closing the handle after the server's close must not add a second entry, so exactly one close
  // is recorded.
  handle->Close();
  std::lock_guard lock(mutex);
  EXPECT_EQ(closes, std::vector<std::string>{"1008 overload"});
}

// Without a handler for it, the close is not silent either; a close by the caller is no news to report.
TEST_F(ClientSubscriptions, AServerCloseWithoutAHandlerIsWrittenToStandardError) {
  FakeWebSocketPeer& peer = server_.AcceptWebSockets("/ws/s");
  // The second subscription is one the caller closes, so the test can check that such a close goes
  // unreported.
  FakeWebSocketPeer& other = server_.AcceptWebSockets("/ws/other");
  const auto closedByServer = client_->SubscribeStream("s", [](const contracts::StreamEnvelope&) {});
  Signal reported;
  const auto closedByCaller = client_->SubscribeStream(
      "other", [](const contracts::StreamEnvelope&) {}, std::nullopt,
      [&](const web::WebSocketCloseStatus&) { reported.Raise(); });
  ASSERT_TRUE(peer.WaitForConnectionCount(1, kGenerous));
  ASSERT_TRUE(other.WaitForConnectionCount(1, kGenerous));
  // The expected line gives the stream name, the close code and the reason.
  const std::string expected = "NuvestaClient stream subscription 's' was closed by the server: 1001 server stopping\n";
  // Created after both connections are up, and read while still open, which is why it is used
  // instead of gtest's capture.
  StandardErrorFile errors;
  peer.Close(1001, "server stopping");
  closedByCaller->Close();
  // WaitUntil keeps polling the file until the server-close line appears.
  EXPECT_TRUE(distributed::test_support::WaitUntil([&] { return errors.Text().find(expected) != std::string::npos; }));
  EXPECT_TRUE(other.WaitForEndedConnectionCount(1, kGenerous));
  // The caller's own close never reaches its close handler.
  EXPECT_FALSE(reported.IsRaised());
}

// The listener accepts TCP but never answers the upgrade. With a 300 ms client timeout,
// SubscribeStream must fail with a timeout well within kGenerous.
TEST(ClientSubscriptionConnect, ListenerThatNeverUpgradesTimesOut) {
  SilentTcpListener listener;
  const auto client = NuvestaClient::Create("http://127.0.0.1:" + std::to_string(listener.Port()), "c", 300);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(FailureOf([&] { client->SubscribeStream("s", [](const auto&) {}); }),
            "client 0: WebSocket subscription timed out during connect");
  EXPECT_LT(std::chrono::steady_clock::now() - started, kGenerous);
}

TEST_F(ClientSubscriptions, RefusedUpgradeFailsAndTheClientStaysUsable) {
  // The queued 404 answers the upgrade request instead of a WebSocket accept.
  server_.EnqueueResponse({404, {}, R"({"error":{"code":"NotFound"}})"});
  EXPECT_EQ(FailureOf([&] { client_->SubscribeStream("s", [](const auto&) {}); }),
            "client 0: WebSocket subscription failed during connect");
  // A plain HTTP request afterwards still gets 200 from the fake server.
  EXPECT_EQ(client_->SendHttp({"GET", "/health", std::nullopt, {}}).statusCode, 200);
}

// The handler closes its own handle twice. Both calls must return, the connection must end, and
// the second message must never reach the handler, so calls stays 1.
TEST_F(ClientSubscriptions, CloseFromInsideTheHandlerReturnsAndEndsTheConnection) {
  FakeWebSocketPeer& peer = server_.AcceptWebSockets("/ws/s");
  std::unique_ptr<SubscriptionHandle> handle;
  std::mutex handleMutex;
  Signal closedInside;
  std::atomic<int> calls{0};
  {
    // Holding handleMutex while assigning makes the handler, which takes the same mutex, wait
    // until handle is set.
    std::lock_guard lock(handleMutex);
    handle = client_->SubscribeStream("s", [&](const contracts::StreamEnvelope&) {
      ++calls;
      {
        std::lock_guard innerLock(handleMutex);
        handle->Close();
        handle->Close();
      }
      closedInside.Raise();
    });
  }
  ASSERT_TRUE(peer.WaitForConnectionCount(1, kGenerous));
  peer.SendText(JsonText(PoseEnvelope("s")));
  peer.SendText(JsonText(PoseEnvelope("s")));
  ASSERT_TRUE(closedInside.WaitFor(kGenerous));
  EXPECT_TRUE(peer.WaitForEndedConnectionCount(1, kGenerous));
  EXPECT_EQ(calls.load(), 1);
  // A further Close after the connection ended must also return.
  handle->Close();
}

// The handler resets the only owner of its handle, so the handle is destroyed on the handler's own
// thread; the connection must still end.
TEST_F(ClientSubscriptions, DestroyingTheHandleInsideItsHandlerIsSafe) {
  FakeWebSocketPeer& peer = server_.AcceptWebSockets("/ws/s");
  std::unique_ptr<SubscriptionHandle> handle;
  std::mutex handleMutex;
  Signal destroyed;
  {
    std::lock_guard lock(handleMutex);
    handle = client_->SubscribeStream("s", [&](const contracts::StreamEnvelope&) {
      {
        std::lock_guard innerLock(handleMutex);
        handle.reset();
      }
      destroyed.Raise();
    });
  }
  ASSERT_TRUE(peer.WaitForConnectionCount(1, kGenerous));
  peer.SendText(JsonText(PoseEnvelope("s")));
  ASSERT_TRUE(destroyed.WaitFor(kGenerous));
  EXPECT_TRUE(peer.WaitForEndedConnectionCount(1, kGenerous));
}

// Two threads close while the handler runs: neither may return before the handler has finished.
TEST_F(ClientSubscriptions, ConcurrentClosesWaitForARunningHandler) {
  FakeWebSocketPeer& peer = server_.AcceptWebSockets("/ws/s");
  Signal handlerEntered;
  Signal closerReturned;
  std::atomic<bool> handlerRunning{false};
  std::atomic<int> closesBeforeHandlerEnded{0};
  std::atomic<int> calls{0};
  // The handler stays inside for up to 300 ms unless a closer returns first.
  auto handle = client_->SubscribeStream("s", [&](const contracts::StreamEnvelope&) {
    ++calls;
    handlerRunning = true;
    handlerEntered.Raise();
    // A close that returned while this runs is the fault; without it this wait simply ends.
    closerReturned.WaitFor(300ms);
    handlerRunning = false;
  });
  ASSERT_TRUE(peer.WaitForConnectionCount(1, kGenerous));
  peer.SendText(JsonText(PoseEnvelope("s")));
  ASSERT_TRUE(handlerEntered.WaitFor(kGenerous));
  {
    // jthreads join at the end of this block, so the check below runs after both Close calls have
    // returned.
    std::vector<std::jthread> closers;
    for (int i = 0; i < 2; ++i) {
      closers.emplace_back([&] {
        handle->Close();
        // A closer that sees the handler still running returned too early.
        if (handlerRunning) {
          ++closesBeforeHandlerEnded;
        }
        closerReturned.Raise();
      });
    }
  }
  EXPECT_EQ(closesBeforeHandlerEnded.load(), 0);
  // Sent after the closes; it must not be delivered, so calls stays 1.
  peer.SendText(JsonText(PoseEnvelope("s")));
  EXPECT_TRUE(peer.WaitForEndedConnectionCount(1, kGenerous));
  EXPECT_EQ(calls.load(), 1);
  handle->Close();
}

// A handler of one client destroys another client and that client's subscription handle. The
// second connection must end, and the handler must not hang.
TEST_F(ClientSubscriptions, ClientAndSubscriptionsMayBeReleasedFromAnotherSubscriptionsHandler) {
  FakeWebSocketPeer& first = server_.AcceptWebSockets("/ws/first");
  FakeWebSocketPeer& second = server_.AcceptWebSockets("/ws/second");
  auto otherClient = NuvestaClient::Create(server_.BaseUrl(), "other", kTimeoutMs);
  auto secondHandle = otherClient->SubscribeStream("second", [](const auto&) {});
  Signal released;
  const auto firstHandle = client_->SubscribeStream("first", [&](const contracts::StreamEnvelope&) {
    // Only the first call releases anything; later messages find the pointers already reset.
    if (!released.IsRaised()) {
      secondHandle.reset();
      otherClient.reset();
      released.Raise();
    }
  });
  ASSERT_TRUE(first.WaitForConnectionCount(1, kGenerous));
  ASSERT_TRUE(second.WaitForConnectionCount(1, kGenerous));
  first.SendText(JsonText(PoseEnvelope("first")));
  ASSERT_TRUE(released.WaitFor(kGenerous));
  EXPECT_TRUE(second.WaitForEndedConnectionCount(1, kGenerous));
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::client
