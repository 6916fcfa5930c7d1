// Each test is one server scenario and runs in a process of its own: a process hosts one server lifetime.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contracts/exceptions.h"
#include "server/server_registry.h"
#include "tests/server/server_test_fixture.h"

namespace nuvesta::distributed::runtime::server::testing {
namespace {

using ::testing::HasSubstr;

// Refusals after a spent lifetime are matched with HasSubstr, so only this part of their message
// is checked.
const char* const kOneLifetimeMessage = "only one server lifetime per process";

// A TCP socket that the test owns, closed on destruction.
class OwnedSocket {
 public:
  // socket() can return -1; the bind in ListenOnLoopback then fails and throws.
  OwnedSocket() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {}
  ~OwnedSocket() { ::close(fd_); }
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  int Fd() const { return fd_; }

  // Listens on 127.0.0.1 with a port of the system's choice and returns that port.
  std::uint16_t ListenOnLoopback() {
    // The zeroed address leaves sin_port at 0, so bind takes a port of the system's choice and
    // getsockname reads it back; a backlog of 1 is enough because the socket only has to hold the
    // port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

 private:
  int fd_;
};

class ServerLifecycleTest : public ::testing::Test {
 protected:
  // The sink is bound first, so every server a test builds sends its heartbeats to a port the test
  // owns.
  ServerLifecycleTest() : heartbeatSink_(MakeHeartbeatSink()) {}

  NuvestaServerOptions Options() const { return LoopbackServerOptions(heartbeatSink_.BoundPort()); }

  // Each call opens a fresh connection; once the server has stopped the request fails with
  // std::runtime_error, which the first test expects.
  static int HealthStatus(const NuvestaServer& server) {
    return test_support::PlainHttpRequest(kLoopback, PortOf(server), "GET", "/health").status;
  }

  heartbeats::HeartbeatListener heartbeatSink_;
};

TEST_F(ServerLifecycleTest, StartsOnPortZeroOnceAndStopsOnce) {
  NuvestaServer server(Options());
  // Before Start no port has been chosen yet, so the URL shows port 0.
  EXPECT_EQ(server.BaseUrl(), "http://127.0.0.1:0");
  server.Stop();  // never started: nothing happens, the lifetime stays unspent
  EXPECT_EQ(CurrentServerLifetime(), ServerLifetime::Idle);

  ASSERT_TRUE(server.Start());
  EXPECT_NE(PortOf(server), 0);
  EXPECT_EQ(server.BaseUrl(), "http://127.0.0.1:" + std::to_string(PortOf(server)));
  EXPECT_EQ(GetActiveServer(), &server);
  EXPECT_EQ(HealthStatus(server), 200);
  // A second Start on a running server returns false instead of throwing, and the server keeps
  // answering.
  EXPECT_FALSE(server.Start());
  EXPECT_EQ(HealthStatus(server), 200);

  server.Stop();
  EXPECT_EQ(GetActiveServer(), nullptr);
  // Stop ends the lifetime; the later Stop on an ended server must also return quietly.
  EXPECT_EQ(CurrentServerLifetime(), ServerLifetime::Ended);
  EXPECT_THROW(HealthStatus(server), std::runtime_error);
  server.Stop();
}

// One host option with the base URL expected before Start, the URL host expected once listening,
// and the address the test connects to.
struct BaseUrlCase {
  std::string host;
  std::string beforeStart;
  std::string afterStartHost;  // the URL host once the listener is up
  std::string clientAddress;   // where the test reaches the server
};

// gtest prints a failing case by its host alone.
void PrintTo(const BaseUrlCase& row, std::ostream* out) { *out << "host '" << row.host << "'"; }

class ServerBaseUrlTest : public ServerLifecycleTest, public ::testing::WithParamInterface<BaseUrlCase> {};

TEST_P(ServerBaseUrlTest, NamesAHostThatReachesTheListener) {
  NuvestaServerOptions options = Options();
  options.host = GetParam().host;
  NuvestaServer server(options);
  EXPECT_EQ(server.BaseUrl(), GetParam().beforeStart);

  ASSERT_TRUE(server.Start());
  const std::uint16_t port = PortOf(server);
  EXPECT_EQ(server.BaseUrl(), "http://" + GetParam().afterStartHost + ":" + std::to_string(port));
  EXPECT_EQ(test_support::PlainHttpRequest(GetParam().clientAddress, port, "GET", "/health").status, 200);
  server.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, ServerBaseUrlTest,
    ::testing::Values(BaseUrlCase{"127.0.0.1", "http://127.0.0.1:0", "127.0.0.1", "127.0.0.1"},
                      BaseUrlCase{"0.0.0.0", "http://127.0.0.1:0", "127.0.0.1", "127.0.0.1"},
                      BaseUrlCase{"::", "http://[::1]:0", "[::1]", "::1"},
                      BaseUrlCase{"::1", "http://[::1]:0", "[::1]", "::1"},
                      BaseUrlCase{"localhost", "http://localhost:0", "127.0.0.1", "127.0.0.1"},
                      BaseUrlCase{"", "http://127.0.0.1:0", "127.0.0.1", "127.0.0.1"},
                      BaseUrlCase{"*", "http://127.0.0.1:0", "127.0.0.1", "127.0.0.1"}),
    [](const ::testing::TestParamInfo<BaseUrlCase>& info) { return "Case" + std::to_string(info.index); });

// Two instances can be constructed; only Start competes for the single active slot. The first
// refusal has its own exact message, and after first stops the spent lifetime still refuses
// second, now with the one-lifetime message.
TEST_F(ServerLifecycleTest, SecondServerIsRefusedWhileOneIsActiveAndAfterTheLifetimeEnded) {
  NuvestaServer first(Options());
  NuvestaServer second(Options());
  ASSERT_TRUE(first.Start());

  try {
    second.Start();
    FAIL() << "a second server started";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "another NuvestaServer instance is already active");
  }
  EXPECT_EQ(GetActiveServer(), &first);
  EXPECT_EQ(HealthStatus(first), 200);

  first.Stop();
  try {
    second.Start();
    FAIL() << "a server started after the lifetime ended";
  } catch (const std::runtime_error& failure) {
    EXPECT_THAT(failure.what(), HasSubstr(kOneLifetimeMessage));
  }
  EXPECT_EQ(GetActiveServer(), nullptr);
}

// An unparsable host fails with std::invalid_argument before any listener exists, so the slot is
// freed, the lifetime stays Idle and a later server can still start.
TEST_F(ServerLifecycleTest, FailureBeforeTheListenerFreesTheSlot) {
  NuvestaServerOptions options = Options();
  options.host = "not-an-address";
  NuvestaServer refused(options);
  EXPECT_THROW(refused.Start(), std::invalid_argument);
  EXPECT_EQ(GetActiveServer(), nullptr);
  EXPECT_EQ(CurrentServerLifetime(), ServerLifetime::Idle);

  NuvestaServer server(Options());
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(HealthStatus(server), 200);
  server.Stop();
}

TEST_F(ServerLifecycleTest, DurableLoadFailureLeavesTheSlotUntouched) {
  NuvestaServerOptions options = Options();
  // Durable mode with no snapshot directory fails the load with PersistenceError, and the lifetime
  // stays Idle as in the other failures before the listener.
  options.runtime.stateStorageMode = StateStorageMode::Durable;  // without a snapshot directory
  NuvestaServer refused(options);
  try {
    refused.Start();
    FAIL() << "a durable server started without a snapshot directory";
  } catch (const GenericServerException& failure) {
    EXPECT_EQ(failure.code, static_cast<std::int32_t>(ServerErrorCode::PersistenceError));
  }
  EXPECT_EQ(CurrentServerLifetime(), ServerLifetime::Idle);

  NuvestaServer server(Options());
  ASSERT_TRUE(server.Start());
  server.Stop();
}

TEST_F(ServerLifecycleTest, PortInUseFailsAsAnUnavailableListenerAndFreesTheSlot) {
  OwnedSocket occupant;
  NuvestaServerOptions options = Options();
  // The occupant listens on the port, so the server's own bind on it fails; the error carries
  // errc::address_in_use as its cause, and the lifetime again stays Idle.
  options.port = occupant.ListenOnLoopback();
  NuvestaServer refused(options);
  try {
    refused.Start();
    FAIL() << "a server started on a port in use";
  } catch (const ListenerUnavailableError& failure) {
    EXPECT_STREQ(failure.what(), "server listener did not become available");
    EXPECT_EQ(failure.Cause(), std::errc::address_in_use);
  }
  EXPECT_EQ(GetActiveServer(), nullptr);
  EXPECT_EQ(CurrentServerLifetime(), ServerLifetime::Idle);

  NuvestaServer server(Options());
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(HealthStatus(server), 200);
  server.Stop();
}

// A failure after the listener is up spends the lifetime: it ends as Ended, unlike the three
// failures above, and no later server may start in this process.
TEST_F(ServerLifecycleTest, FailureAfterTheListenerSpendsTheLifetime) {
  NuvestaServerOptions options = Options();
  // Two start-up relays of one name cannot start.
  options.relays = {{"twin", "http://127.0.0.1:1", "a", ""}, {"twin", "http://127.0.0.1:1", "b", ""}};
  NuvestaServer refused(options);
  EXPECT_THROW(refused.Start(), std::runtime_error);
  EXPECT_EQ(GetActiveServer(), nullptr);
  EXPECT_EQ(CurrentServerLifetime(), ServerLifetime::Ended);

  NuvestaServer server(Options());
  try {
    server.Start();
    FAIL() << "a server started after a failure behind the listener";
  } catch (const std::runtime_error& failure) {
    EXPECT_THAT(failure.what(), HasSubstr(kOneLifetimeMessage));
  }
}

TEST_F(ServerLifecycleTest, StopClosesOpenWebSocketsWithServerStopping) {
  NuvestaServer server(Options());
  ASSERT_TRUE(server.Start());
  const std::uint16_t port = PortOf(server);
  PlainHttpClient client(kLoopback, port);
  // The state must exist before its socket opens, because state sockets are checked before the
  // upgrade.
  ASSERT_EQ(client.Request("POST", "/state/lamp/get-or-init", {},
                           R"({"stateName":"lamp","payloadType":"Lamp","payload":{"on":true}})")
                .status,
            200);
  WebSocketTestPeer statePeer(kLoopback, port, "/ws/state/lamp");
  // Waiting for a first message on each socket makes sure both are attached before Stop runs.
  ASSERT_TRUE(statePeer.Read().has_value());
  WebSocketTestPeer streamPeer(kLoopback, port, "/ws/pose");
  // Its own envelope comes back once the socket is subscribed.
  streamPeer.SendText(R"({"streamName":"pose","payloadType":"Pose","payload":{}})");
  ASSERT_TRUE(streamPeer.Read().has_value());

  server.Stop();

  for (WebSocketTestPeer* peer : {&statePeer, &streamPeer}) {
    ASSERT_TRUE(peer->WaitForClose());
    // Each open socket is closed with code 1001 and the reason "server stopping".
    EXPECT_EQ(peer->CloseCode(), 1001);
    EXPECT_EQ(peer->CloseReason(), "server stopping");
  }
}

TEST_F(ServerLifecycleTest, StopOnAServerThreadIsRefusedAndLeavesTheServerRunning) {
  // The process id in the name keeps runs in separate processes apart; removing first clears
  // anything left from an earlier run.
  const std::filesystem::path snapshots =
      std::filesystem::temp_directory_path() / ("nuvesta-server-stop-" + std::to_string(::getpid()));
  std::filesystem::remove_all(snapshots);
  std::filesystem::create_directories(snapshots);

  // The durable write hook runs on the thread that handles the state request.
  NuvestaServer* serverUnderTest = nullptr;
  std::mutex refusalMutex;
  std::string refusal;
  NuvestaServerOptions options = Options();
  options.runtime.stateStorageMode = StateStorageMode::Durable;
  options.runtime.stateSnapshotDir = snapshots.string();
  options.runtime.snapshotWriteHook = [&](const std::string& stateName, const StoredState&, std::int64_t,
                                          const Json::Value&) -> std::optional<std::string> {
    // The relay manager also writes its relay set while the server starts, on the starting thread.
    if (stateName != "lamp") {
      return std::nullopt;
    }
    try {
      // Here Stop runs on a server thread and throws std::logic_error; the message is stored under
      // the mutex because it is written on that thread and read on the test thread.
      serverUnderTest->Stop();
    } catch (const std::logic_error& failure) {
      std::lock_guard lock(refusalMutex);
      refusal = failure.what();
    }
    return std::nullopt;
  };
  NuvestaServer server(options);
  serverUnderTest = &server;
  ASSERT_TRUE(server.Start());

  PlainHttpClient client(kLoopback, PortOf(server));
  EXPECT_EQ(client.Request("POST", "/state/lamp/get-or-init", {},
                           R"({"stateName":"lamp","payloadType":"Lamp","payload":{}})")
                .status,
            200);
  {
    // Read after the POST has been answered; the hook ran while that request was handled.
    std::lock_guard lock(refusalMutex);
    EXPECT_EQ(refusal, "NuvestaServer::Stop cannot run on the server's own threads");
  }
  // The refused Stop left the server serving.
  EXPECT_EQ(client.Request("GET", "/health").status, 200);

  server.Stop();
  EXPECT_EQ(CurrentServerLifetime(), ServerLifetime::Ended);
  std::filesystem::remove_all(snapshots);
}

TEST(SetTcpNoDelayTest, TurnsNagleOffOnASocketAndLeavesNegativeDescriptorsAlone) {
  OwnedSocket socket;
  // Turns on TCP_NODELAY, which getsockopt reads back as non-zero; the call with -1 must return
  // without throwing.
  SetTcpNoDelay(socket.Fd());
  int value = 0;
  socklen_t length = sizeof value;
  ASSERT_EQ(::getsockopt(socket.Fd(), IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
  EXPECT_NE(value, 0);
  SetTcpNoDelay(-1);
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::server::testing
