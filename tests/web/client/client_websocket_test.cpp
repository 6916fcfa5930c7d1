/*
 * Exercises web::WebSocketClient against in-process fakes: an HTTP server whose WebSocket peer
 * sends, records and closes, a listener that never answers, and a self-signed TLS listener. The
 * fixture starts an event loop thread first, and each client runs on that loop while a
 * CallbackRecorder gathers its connect result, messages and close status under one mutex. The test
 * thread waits on the recorder with a bounded patience, so a missing callback fails an expectation
 * instead of hanging the test. The cases cover the upgrade request, traffic both ways, closes and
 * abnormal ends, timeouts and pings, bounds on the upgrade answer, message size, completion time
 * and a shared receive budget, URL and argument checks, and releasing a client from inside its own
 * callback.
 */
#include "web/client/client_websocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/fake_http_server.h"
#include "tests/support/overlong_answers.h"
#include "tests/support/own_tcp_socket.h"
#include "tests/support/resident_memory.h"
#include "tests/support/self_signed_tls_listener.h"
#include "web/event_loop.h"
#include "web/limits.h"
#include "web/memory_budget.h"

namespace web = nuvesta::distributed::web;
namespace support = nuvesta::distributed::test_support;
using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

// Upper bound on every wait here; a wait that reaches it returns whatever has been recorded, so
// the expectations that follow fail rather than block.
constexpr auto kPatience = 10s;

// One message as the client delivered it; the defaulted equality lets matchers compare data and
// type together.
struct ReceivedMessage {
  std::string data;
  web::WebSocketMessageType type;
  bool operator==(const ReceivedMessage&) const = default;
};

// Collects what a client calls back with, for the test thread to wait on.
class CallbackRecorder {
 public:
  // Returns the connect, message and close callbacks in that order. Each stores its value under
  // the mutex and wakes waiters; onEachMessage runs after the message is stored and outside the
  // lock, so a hook that throws or releases the client still leaves the message recorded. The
  // callbacks capture this, so the recorder must outlive every client that holds them.
  web::WebSocketCallbacks Callbacks(std::function<void()> onEachMessage = {}) {
    return {
        [this](web::RequestResult result) { Update([&] { connectResult_ = result; }); },
        [this, onEachMessage](std::string message, web::WebSocketMessageType type) {
          Update([&] { messages_.push_back({std::move(message), type}); });
          if (onEachMessage) {
            onEachMessage();
          }
        },
        [this](const web::WebSocketCloseStatus& status) { Update([&] { close_ = status; }); },
    };
  }

  // Non-blocking read, for polling while a connect attempt is still pending.
  std::optional<web::RequestResult> ConnectResult() {
    const std::lock_guard lock(mutex_);
    return connectResult_;
  }

  // Returns nullopt if no connect result arrived within kPatience.
  std::optional<web::RequestResult> WaitForConnect() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience, [&] { return connectResult_.has_value(); });
    return connectResult_;
  }

  // Returns a copy once at least count messages are in, or whatever is there after kPatience, so
  // callers still check the size.
  std::vector<ReceivedMessage> WaitForMessages(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience, [&] { return messages_.size() >= count; });
    return messages_;
  }

  // Returns nullopt if the close callback did not run within kPatience.
  std::optional<web::WebSocketCloseStatus> WaitForClose() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience, [&] { return close_.has_value(); });
    return close_;
  }

  std::vector<ReceivedMessage> Messages() {
    const std::lock_guard lock(mutex_);
    return messages_;
  }

  bool Closed() {
    const std::lock_guard lock(mutex_);
    return close_.has_value();
  }

 private:
  // Makes the change and notifies while holding the lock, so a waiter's predicate never sees a
  // half-made change.
  template <class Change>
  void Update(Change change) {
    const std::lock_guard lock(mutex_);
    change();
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<web::RequestResult> connectResult_;
  std::vector<ReceivedMessage> messages_;
  std::optional<web::WebSocketCloseStatus> close_;
};

// Each test starts with a running loop thread, a fake server that accepts WebSocket upgrades at
// /ws/pose, and no client.
class WebSocketClientTest : public testing::Test {
 protected:
  // The loop is already running when any test body creates a client.
  WebSocketClientTest() { loopThread.Run(); }

  std::string WebSocketUrl() const { return "ws://127.0.0.1:" + std::to_string(server.Port()); }

  // Every client is bound to the fixture's loop; assigning the result to client destroys any
  // earlier one.
  std::unique_ptr<web::WebSocketClient> MakeClient(const std::string& url) {
    return std::make_unique<web::WebSocketClient>(loopThread.Loop(), url);
  }

  // Returns once the loop has run everything queued so far.
  void FlushLoop() {
    // The promise lives on this frame; tests call this after a wait so that callbacks the loop
    // still had queued run before they check that none arrived.
    std::promise<void> flushed;
    loopThread.Loop().QueueInLoop([&] { flushed.set_value(); });
    ASSERT_EQ(flushed.get_future().wait_for(kPatience), std::future_status::ready);
  }

  // Connects to the peer at /ws/pose and waits until both ends see the connection.
  void ConnectToPeer(web::WebSocketConnectOptions options = {.target = "/ws/pose"}) {
    // Waits for both ends: Ok at the client and one connection at the peer, so the peer can send
    // as soon as this returns.
    client = MakeClient(WebSocketUrl());
    client->Connect(options, recorder.Callbacks());
    ASSERT_EQ(recorder.WaitForConnect(), web::RequestResult::Ok);
    ASSERT_TRUE(peer.WaitForConnectionCount(1, kPatience));
  }

  // In this order so that the client stops before its loop ends, and callbacks have ended before the
  // recorder goes.
  support::FakeHttpServer server;
  // A reference into server, which owns the peer; hence it is declared after server.
  support::FakeWebSocketPeer& peer = server.AcceptWebSockets("/ws/pose");
  CallbackRecorder recorder;
  web::EventLoopThread loopThread{"WebSocketTest"};
  std::unique_ptr<web::WebSocketClient> client;
};

TEST_F(WebSocketClientTest, AConnectToAListenerThatNeverAnswersTheUpgradeEndsAtItsDeadline) {
  // Accepts TCP connections but never sends an answer, so only the connect timeout can end the
  // attempt.
  support::SilentTcpListener silent;
  client = MakeClient("ws://127.0.0.1:" + std::to_string(silent.Port()));

  const auto started = std::chrono::steady_clock::now();
  client->Connect({.target = "/ws/pose", .timeout = 300ms}, recorder.Callbacks());
  const auto result = recorder.WaitForConnect();
  const auto waited = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(result, web::RequestResult::Timeout);
  // The timeout result comes no earlier than the 300 ms deadline, and a timed-out connect does not
  // also call back close.
  EXPECT_GE(waited, 300ms);
  EXPECT_FALSE(recorder.Closed());
}

TEST_F(WebSocketClientTest, UpgradesWithTheGivenTargetHostAndFields) {
  // Two fields share a name; the server is expected to report the later value, "relay 7".
  ConnectToPeer({.target = "/ws/pose?maxRateHz=30", .headers = {{"X-Reader", "first"}, {"X-Reader", "relay 7"}}});

  const support::RecordedRequest upgrade = server.Requests().at(0);
  EXPECT_EQ(upgrade.method, "GET");
  EXPECT_EQ(upgrade.target, "/ws/pose?maxRateHz=30");
  // Host carries the address and port taken from the URL.
  EXPECT_EQ(upgrade.Header("Host"), "127.0.0.1:" + std::to_string(server.Port()));
  // Compared without case, since the Upgrade token's case is not fixed.
  EXPECT_THAT(upgrade.Header("Upgrade"), testing::StrCaseEq("websocket"));
  EXPECT_EQ(upgrade.Header("X-Reader"), "relay 7");
}

// Stream messages are small writes: each goes out at once instead of waiting for the peer's delayed acknowledgement.
TEST_F(WebSocketClientTest, ConnectionsHaveTcpNoDelay) {
  ConnectToPeer();
  // This process's own socket whose remote port is the server's, that is, the client's end of the
  // connection.
  const std::optional<int> connection = support::FindOwnTcpSocketWithPeerPort(server.Port());
  ASSERT_TRUE(connection.has_value());
  EXPECT_TRUE(support::HasTcpNoDelay(*connection));
}

TEST_F(WebSocketClientTest, CarriesTextAndBinaryBothWaysAndReportsThePeersClose) {
  ConnectToPeer();
  // Built with an explicit length of 7, so the embedded NUL and the 0xff byte stay inside the
  // binary message.
  const std::string frame("NVSF\0\x01\xff", 7);

  peer.SendText(R"({"streamName":"pose"})");
  peer.SendBinary(frame);
  // Both peer messages are waited for before the client sends, so each direction is checked on its
  // own.
  const auto received = recorder.WaitForMessages(2);
  client->Send("from client", web::WebSocketMessageType::Text);
  client->Send(frame, web::WebSocketMessageType::Binary);
  ASSERT_TRUE(peer.WaitForMessageCount(2, kPatience));
  // The client reports this close and also answers with a close frame of the same code, checked at
  // the end.
  peer.Close(4001, "bye");
  const auto closed = recorder.WaitForClose();

  EXPECT_THAT(received, testing::ElementsAre(ReceivedMessage{R"({"streamName":"pose"})", web::WebSocketMessageType::Text},
                                             ReceivedMessage{frame, web::WebSocketMessageType::Binary}));
  const auto sent = peer.Messages();
  EXPECT_FALSE(sent.at(0).binary);
  EXPECT_EQ(sent.at(0).data, "from client");
  EXPECT_TRUE(sent.at(1).binary);
  EXPECT_EQ(sent.at(1).data, frame);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->code, 4001);
  EXPECT_EQ(closed->reason, "bye");
  ASSERT_TRUE(peer.WaitForReceivedCloseFrameCount(1, kPatience));
  EXPECT_EQ(peer.ReceivedCloseFrames().at(0).code, 4001);
}

TEST_F(WebSocketClientTest, CloseSendsItsCodeAndReasonAfterTheQueuedMessages) {
  ConnectToPeer();

  client->Send("last words", web::WebSocketMessageType::Text);
  // Close right after Send: the peer must get the text before the close frame, so the close waits
  // behind queued writes.
  client->Close(1008, "relay error");

  ASSERT_TRUE(peer.WaitForReceivedCloseFrameCount(1, kPatience));
  const auto frame = peer.ReceivedCloseFrames().at(0);
  EXPECT_EQ(frame.code, 1008);
  EXPECT_EQ(frame.reason, "relay error");
  // Exactly one data message arrived; Close added no other.
  ASSERT_EQ(peer.Messages().size(), 1U);
  EXPECT_EQ(peer.Messages().at(0).data, "last words");
  const auto closed = recorder.WaitForClose();
  ASSERT_TRUE(closed.has_value());
  // The client's own close is reported back with its code; the reason is printed if the code
  // differs.
  EXPECT_EQ(closed->code, 1008) << closed->reason;
}

TEST_F(WebSocketClientTest, AMessageCallbackThatThrowsIsReportedAndTheNextMessageStillArrives) {
  client = MakeClient(WebSocketUrl());
  // Every message callback throws after its message has been recorded.
  client->Connect({.target = "/ws/pose"},
                  recorder.Callbacks([] { throw std::runtime_error("handler broke"); }));
  ASSERT_EQ(recorder.WaitForConnect(), web::RequestResult::Ok);
  ASSERT_TRUE(peer.WaitForConnectionCount(1, kPatience));
  // Captures stderr so the test can see that the thrown error was reported.
  testing::internal::CaptureStderr();

  peer.SendText("one");
  peer.SendText("two");
  const auto received = recorder.WaitForMessages(2);
  // Lets the loop finish handling the second throw before stderr is read.
  FlushLoop();

  EXPECT_EQ(received.size(), 2U);
  // A throwing handler neither closes the connection nor stops later messages.
  EXPECT_FALSE(recorder.Closed());
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("handler broke"));
}

TEST_F(WebSocketClientTest, APeerThatDropsTheConnectionEndsItAbnormally) {
  ConnectToPeer();

  // The connection ends with no close frame, which WebSocket reports as 1006, an abnormal closure.
  peer.Drop();
  const auto closed = recorder.WaitForClose();

  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->code, 1006);
}

TEST_F(WebSocketClientTest, AnIdleTimeoutEndsAConnectionWhosePeerNoLongerAnswers) {
  // A second path whose peer never reads, so the client's pings go unanswered and only the idle
  // timeout can end the connection.
  support::FakeWebSocketPeer& vanished = server.AcceptWebSockets("/ws/vanished", {.readMessages = false});
  client = MakeClient(WebSocketUrl());

  const auto started = std::chrono::steady_clock::now();
  client->Connect({.target = "/ws/vanished", .idleTimeout = 400ms}, recorder.Callbacks());
  ASSERT_EQ(recorder.WaitForConnect(), web::RequestResult::Ok);
  const auto closed = recorder.WaitForClose();

  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->code, 1006);
  // The end comes no earlier than the 400 ms idle timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  // The single connection was the one the idle timeout ended; the client did not reconnect.
  EXPECT_EQ(vanished.ConnectionCount(), 1U);
}

TEST_F(WebSocketClientTest, PingsKeepAConnectionWithAnAnsweringPeerOpenPastTheIdleTimeout) {
  // The client pings after half the idle timeout and needs the pong within the other half: 500 ms leaves a loaded
  // machine's scheduler room, where 100 ms did not.
  ConnectToPeer({.target = "/ws/pose", .idleTimeout = 1000ms});

  // Three pings take at least 1.5 s: longer than the idle timeout that a silent peer would not survive.
  ASSERT_TRUE(peer.WaitForReceivedPingCount(3, kPatience));

  // After three answered pings the connection is still open, and a message still gets through.
  EXPECT_FALSE(recorder.Closed());
  peer.SendText("still here");
  EXPECT_EQ(recorder.WaitForMessages(1).size(), 1U);
}

TEST_F(WebSocketClientTest, AnUpgradeThatIsAnsweredWithoutAWebSocketIsABadResponse) {
  client = MakeClient(WebSocketUrl());

  // The server has no WebSocket at this target, so its answer does not upgrade.
  client->Connect({.target = "/not-a-websocket"}, recorder.Callbacks());

  EXPECT_EQ(recorder.WaitForConnect(), web::RequestResult::BadResponse);
}

// The answer to an upgrade had no bound in the client but the connect time-out: Beast reads it whole, so a server that
// never ended a chunked answer's chunk line or trailer fields grew the client's memory as fast as it could send. The
// answer is held to the header's limit now: the attempt fails at once, with the process within a constant, while an
// answer that opens the connection still lets any message through.
TEST_F(WebSocketClientTest, AnUpgradeAnswerPastTheHeaderLimitFailsAtOnce) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's quarantine keeps freed memory resident";
#endif
  // Allowed resident growth per attempt: 8 MiB.
  constexpr std::size_t kConstant = 8 * 1024 * 1024;
  // The connect timeout is long, so a BadResponse well within it comes from the answer's size
  // bound rather than the deadline.
  constexpr auto kTimeout = 15s;
  // Each overlong answer is queued as the server's next response and tried with a fresh recorder
  // and client.
  for (support::OverlongAnswer& answer : support::ChunkLinesAndTrailersPastTheHeaderLimit()) {
    SCOPED_TRACE(answer.what);
    server.EnqueueResponse(std::move(answer.response));
    CallbackRecorder attempt;
    const auto flooded = MakeClient(WebSocketUrl());
    // The first function starts the attempt and the second tells when it has ended; a missing
    // value fails the test before any growth is compared.
    const std::optional<std::size_t> growth = support::ResidentGrowth(
        [&] { flooded->Connect({.target = "/flood", .timeout = kTimeout}, attempt.Callbacks()); },
        [&] { return attempt.ConnectResult().has_value(); }, kTimeout + kPatience);
    ASSERT_TRUE(growth.has_value());
    EXPECT_EQ(attempt.ConnectResult(), web::RequestResult::BadResponse);
    EXPECT_LE(*growth, kConstant) << "grew by " << *growth / 1024 << " KiB";
  }
  // The cap ends with the opening: a connection carries messages of any allowed size after it.
  ConnectToPeer();
  // 256 KiB of one byte, sent on a fresh fixture connection with default options.
  const std::string large(256 * 1024, 'm');
  peer.SendBinary(large);
  const std::vector<ReceivedMessage> received = recorder.WaitForMessages(1);
  ASSERT_EQ(received.size(), 1U);
  // Compared with == so a failure prints the received size instead of 256 KiB of text.
  EXPECT_TRUE(received[0].data == large) << "received " << received[0].data.size() << " bytes";
}

TEST_F(WebSocketClientTest, AClosedPortIsANetworkFailure) {
  std::uint16_t closedPort = 0;
  {
    support::FakeHttpServer gone;
    closedPort = gone.Port();
  }
  client = MakeClient("ws://127.0.0.1:" + std::to_string(closedPort));

  client->Connect({.target = "/ws/pose"}, recorder.Callbacks());

  EXPECT_EQ(recorder.WaitForConnect(), web::RequestResult::NetworkFailure);
}

TEST_F(WebSocketClientTest, WssToAPlainHttpServerFailsInTheTlsHandshake) {
  // A wss client meets a plain HTTP server, so the TLS handshake fails and is reported as
  // HandshakeError, not as NetworkFailure.
  client = MakeClient("wss://127.0.0.1:" + std::to_string(server.Port()));

  client->Connect({.target = "/ws/pose"}, recorder.Callbacks());

  EXPECT_EQ(recorder.WaitForConnect(), web::RequestResult::HandshakeError);
}

TEST(WebSocketClientTlsTest, VerifiesThePeersCertificateBeforeTheUpgrade) {
  support::SelfSignedTlsListener listener;
  const std::string url = "wss://127.0.0.1:" + std::to_string(listener.Port());
  // A loop of its own, since this test has no fixture.
  web::EventLoopThread loopThread("WebSocketTls");
  loopThread.Run();
  CallbackRecorder untrustedRecorder;
  CallbackRecorder trustedRecorder;

  web::WebSocketClient untrusted(loopThread.Loop(), url);
  // The certificate is not yet trusted, so verification fails before any HTTP is sent.
  untrusted.Connect({.target = "/ws/pose"}, untrustedRecorder.Callbacks());
  const auto untrustedResult = untrustedRecorder.WaitForConnect();
  const support::ScopedTrustedCertificate trust(listener.CertificatePem());
  // This client is created while the listener's certificate is trusted by the scoped object above.
  web::WebSocketClient trusted(loopThread.Loop(), url);
  trusted.Connect({.target = "/ws/pose"}, trustedRecorder.Callbacks());
  const auto trustedResult = trustedRecorder.WaitForConnect();
  // Stops the loop thread before the clients, and then the recorders, are destroyed at the end of
  // the scope.
  loopThread.QuitAndJoin();

  EXPECT_EQ(untrustedResult, web::RequestResult::InvalidCertificate);
  // The handshake passed; the listener's "204 No Content" is no upgrade.
  EXPECT_EQ(trustedResult, web::RequestResult::BadResponse);
}

// The two ways a message callback releases the client that is calling it.
enum class Release { Stop, Destroy };

// Gives readable names to the parameter in test names and failure messages.
void PrintTo(Release release, std::ostream* out) { *out << (release == Release::Stop ? "Stop" : "Destroy"); }

class WebSocketClientReleaseTest : public WebSocketClientTest, public testing::WithParamInterface<Release> {};

TEST_P(WebSocketClientReleaseTest, ReleasingTheClientFromItsMessageCallbackEndsEveryCallback) {
  client = MakeClient(WebSocketUrl());
  // On the first message the callback stops or destroys its own client; in both cases no further
  // callback may run.
  client->Connect({.target = "/ws/pose"}, recorder.Callbacks([this] {
    if (GetParam() == Release::Stop) {
      client->Stop();
    } else {
      client.reset();
    }
  }));
  ASSERT_EQ(recorder.WaitForConnect(), web::RequestResult::Ok);
  ASSERT_TRUE(peer.WaitForConnectionCount(1, kPatience));

  peer.SendText("one");
  peer.SendText("two");
  // Three messages are sent, so later ones would be delivered if the release had not taken effect.
  peer.SendText("three");

  // The peer sees the connection end without a closing handshake; nothing is called back after that.
  ASSERT_TRUE(peer.WaitForEndedConnectionCount(1, kPatience));
  // Lets pending loop work run before checking that no more messages and no close were delivered.
  FlushLoop();
  EXPECT_TRUE(peer.ReceivedCloseFrames().empty());
  // Only "one" was recorded, since the release happened inside its callback.
  EXPECT_EQ(recorder.Messages().size(), 1U);
  EXPECT_FALSE(recorder.Closed());
}

INSTANTIATE_TEST_SUITE_P(Ways, WebSocketClientReleaseTest, testing::Values(Release::Stop, Release::Destroy));

TEST_F(WebSocketClientTest, StopFromAnotherThreadDropsAnOpenConnectionWithoutCallbacks) {
  ConnectToPeer();

  // Called from the test thread rather than the loop; the peer sees the connection end and no
  // close callback follows.
  client->Stop();

  ASSERT_TRUE(peer.WaitForEndedConnectionCount(1, kPatience));
  EXPECT_FALSE(recorder.Closed());
}

struct RefusedUrlCase {
  std::string url;
  std::string message;
};

// Prints only the URL in test names and failures.
void PrintTo(const RefusedUrlCase& scenario, std::ostream* out) { *out << testing::PrintToString(scenario.url); }

class WebSocketClientUrlTest : public testing::TestWithParam<RefusedUrlCase> {};

TEST_P(WebSocketClientUrlTest, AcceptsWsAndWssOriginsOnly) {
  // The loop is never run: the URL is refused in the constructor.
  web::EventLoopThread loopThread("WebSocketUrl");
  try {
    // Constructing must throw invalid_argument whose message holds the expected text; a client
    // that gets built fails the test.
    web::WebSocketClient refused(loopThread.Loop(), GetParam().url);
    ADD_FAILURE() << "accepted " << GetParam().url;
  } catch (const std::invalid_argument& error) {
    EXPECT_THAT(error.what(), HasSubstr(GetParam().message));
  }
}

// 99999 is above the 16-bit port range, so it is an invalid port.
INSTANTIATE_TEST_SUITE_P(Urls, WebSocketClientUrlTest,
                         testing::Values(RefusedUrlCase{"http://127.0.0.1:8080", "expected ws:// or wss://"},
                                         RefusedUrlCase{"ftp://127.0.0.1", "expected ws:// or wss://"},
                                         RefusedUrlCase{"ws://", "has no host"},
                                         RefusedUrlCase{"ws://127.0.0.1:99999", "invalid port"}));

TEST_F(WebSocketClientTest, RefusesATargetOrCloseThatCouldNotBeSentAndASecondConnect) {
  client = MakeClient(WebSocketUrl());

  // A CRLF in the target would start a new header line, so the target is refused before anything
  // is sent.
  EXPECT_THROW(client->Connect({.target = "/ws/pose\r\nX-Injected: 1"}, recorder.Callbacks()),
               std::invalid_argument);
  EXPECT_THROW(client->Connect({.target = ""}, recorder.Callbacks()), std::invalid_argument);
  EXPECT_THROW(client->Connect({.target = "/ws/pose", .headers = {{"X-Reader", "a\r\nX-Injected: 1"}}},
                               recorder.Callbacks()),
               std::invalid_argument);
  // A header name may not contain a space.
  EXPECT_THROW(client->Connect({.target = "/ws/pose", .headers = {{"X Reader", "a"}}}, recorder.Callbacks()),
               std::invalid_argument);
  // The first valid connect is accepted; a second one on the same client is a logic error.
  client->Connect({.target = "/ws/pose"}, recorder.Callbacks());
  EXPECT_THROW(client->Connect({.target = "/ws/pose"}, recorder.Callbacks()), std::logic_error);
  // Codes an endpoint may not send: below 1000, 1004, 1005, 1006, 1015, 2000 in the reserved range
  // below 3000, and 5000 above 4999.
  for (const std::uint16_t code : {999, 1004, 1005, 1006, 1015, 2000, 5000}) {
    EXPECT_THROW(client->Close(code, ""), std::invalid_argument) << code;
  }
  // A close payload holds at most 125 bytes, 2 of them for the code, so a reason may have 123
  // bytes and 124 is refused.
  EXPECT_THROW(client->Close(1000, std::string(124, 'x')), std::invalid_argument);
  ASSERT_EQ(recorder.WaitForConnect(), web::RequestResult::Ok);
  // Only one upgrade request reached the server, so none of the refused calls sent anything.
  EXPECT_EQ(server.Requests().size(), 1U);
}

// A peer could make a client hold any number of unfinished messages of up to 64 MiB for as long as it liked. Now a
// message may not pass the size limit (a table: just under, at, just over), must be complete in time, and all
// messages being received share a budget; each refusal ends the connection with a close that says which.
TEST_F(WebSocketClientTest, MessagesUpToTheSizeLimitArriveAndALargerOneEndsTheConnection) {
  constexpr std::size_t kLimit = 1000;
  ConnectToPeer({.target = "/ws/pose", .maxMessageBytes = kLimit});
  peer.SendBinary(std::string(kLimit - 1, 'u'));
  peer.SendBinary(std::string(kLimit, 'a'));
  // The third message is one byte over the limit and ends the connection with 1009, message too
  // big.
  peer.SendBinary(std::string(kLimit + 1, 'o'));

  const auto closed = recorder.WaitForClose();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->code, 1009);
  EXPECT_EQ(closed->reason, "refused a message over the limit of 1000 bytes");
  const auto messages = recorder.Messages();
  // Only the two messages within the limit were delivered.
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(messages[0].data, std::string(kLimit - 1, 'u'));
  EXPECT_EQ(messages[1].data, std::string(kLimit, 'a'));
}

TEST_F(WebSocketClientTest, AMessageNotCompletedInTimeEndsTheConnection) {
  ConnectToPeer({.target = "/ws/pose", .messageCompletionTimeout = 300ms});
  peer.SendBinary("whole");
  // A 100-byte message that is never completed; after 300 ms the client closes with 1008, policy
  // violation.
  peer.SendUnfinishedBinary(std::string(100, 'p'));

  const auto closed = recorder.WaitForClose();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->code, 1008);
  EXPECT_EQ(closed->reason, "refused a message not completed within 300 ms");
  EXPECT_THAT(recorder.Messages(), testing::ElementsAre(ReceivedMessage{"whole", web::WebSocketMessageType::Binary}));
  // The connection itself ends as well, not only the client's report.
  EXPECT_TRUE(peer.WaitForEndedConnectionCount(1, kPatience));
}

TEST_F(WebSocketClientTest, MessagesBeyondTheSharedReceiveBudgetEndTheirConnectionAndGiveItBack) {
  constexpr std::size_t kBudget = 256 * 1024;
  const auto budget = std::make_shared<web::MemoryBudget>(kBudget, web::limits::kUnbudgetedBytesPerConnection);
  ConnectToPeer({.target = "/ws/pose", .receiveBudget = budget});
  // Sized to the budget plus the per-connection allowance, so the unfinished message cannot fit.
  peer.SendUnfinishedBinary(std::string(kBudget + web::limits::kUnbudgetedBytesPerConnection, 'b'));

  const auto closed = recorder.WaitForClose();
  ASSERT_TRUE(closed.has_value());
  // 1013, try again later; the reason gives the budget as 256 * 1024 = 262144 bytes.
  EXPECT_EQ(closed->code, 1013);
  EXPECT_EQ(closed->reason, "refused a message beyond the receive budget of 262144 bytes");
  // Once the connection has ended, the budget is whole again: the refused message's bytes were
  // given back.
  EXPECT_EQ(budget->Available(), static_cast<std::int64_t>(kBudget));

  // Another client of the same budget receives a message that needs most of it.
  CallbackRecorder second;
  auto other = MakeClient(WebSocketUrl());
  other->Connect({.target = "/ws/pose", .receiveBudget = budget}, second.Callbacks());
  ASSERT_EQ(second.WaitForConnect(), web::RequestResult::Ok);
  ASSERT_TRUE(peer.WaitForConnectionCount(2, kPatience));
  // Half the budget, 128 KiB; after delivery the budget again shows all 262144 bytes available.
  const std::string large(kBudget / 2, 'l');
  peer.SendBinary(large);
  const auto received = second.WaitForMessages(1);
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].data, large);
  EXPECT_EQ(budget->Available(), static_cast<std::int64_t>(kBudget));
}

}  // namespace
