#include "platform/tcp_connection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "platform/posix_socket_helpers.h"

namespace nuvesta::distributed::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kGenerousDeadline = 10s;

// A listening TCP socket on 127.0.0.1 with a port of the system's choice.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 8) : handle_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_in address = ToSocketAddress({kIpv4LoopbackAddress, 0});
    EXPECT_EQ(::bind(handle_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(handle_.Get(), backlog), 0);
  }

  Ipv4Endpoint Endpoint() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(handle_.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    return FromSocketAddress(address);
  }

  SocketHandle Accept() { return SocketHandle(::accept4(handle_.Get(), nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  SocketHandle handle_;
};

TEST(TcpConnectionTest, ConnectsAndCarriesBytesBothWays) {
  LoopbackListener listener;
  ConnectAttempt outcome = ConnectAttempt::Failed;
  auto connection = TcpConnection::Connect(listener.Endpoint(), 1000ms, &outcome);
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(outcome, ConnectAttempt::Accepted);
  SocketHandle peer = listener.Accept();

  ASSERT_TRUE(connection->SendAll("dtrack2 get system access"));
  char received[64] = {};
  EXPECT_EQ(::recv(peer.Get(), received, sizeof received, 0), 25);
  ASSERT_EQ(::send(peer.Get(), "dtrack2 set system access full", 30, 0), 30);
  EXPECT_EQ(connection->ReceiveSome(511), "dtrack2 set system access full");
}

TEST(TcpConnectionTest, ARefusedConnectGivesNothingAndSaysItWasRefused) {
  Ipv4Endpoint closedPort;
  {
    LoopbackListener listener;
    closedPort = listener.Endpoint();
  }
  ConnectAttempt outcome = ConnectAttempt::Accepted;
  EXPECT_FALSE(TcpConnection::Connect(closedPort, 1000ms, &outcome).has_value());
  EXPECT_EQ(outcome, ConnectAttempt::Refused);
}

// A full accept queue makes the kernel drop further connection requests, so the connect cannot complete.
TEST(TcpConnectionTest, AConnectThatCannotCompleteGivesUpAtTheTimeOut) {
  LoopbackListener listener(0);
  std::vector<TcpConnection> queued;
  while (true) {
    const auto start = std::chrono::steady_clock::now();
    ConnectAttempt outcome = ConnectAttempt::Accepted;
    std::optional<TcpConnection> attempt = TcpConnection::Connect(listener.Endpoint(), 100ms, &outcome);
    const auto waited = std::chrono::steady_clock::now() - start;
    if (!attempt) {
      EXPECT_EQ(outcome, ConnectAttempt::NoAnswer);
      EXPECT_GE(waited, 100ms);
      EXPECT_LT(waited, kGenerousDeadline);
      break;
    }
    queued.push_back(std::move(*attempt));
    ASSERT_LT(queued.size(), 64u) << "the accept queue never filled";
  }
}

TEST(TcpConnectionTest, AReceiveFromASilentPeerEndsAtTheTimeOut) {
  LoopbackListener listener;
  auto connection = TcpConnection::Connect(listener.Endpoint(), 50ms);
  ASSERT_TRUE(connection.has_value());
  SocketHandle peer = listener.Accept();

  EXPECT_EQ(connection->ReceiveSome(511), "");
}

TEST(TcpConnectionTest, WaitReadableSeesDataAndThePeersCloseAndOtherwiseTimesOut) {
  LoopbackListener listener;
  auto connection = TcpConnection::Connect(listener.Endpoint(), 1000ms);
  ASSERT_TRUE(connection.has_value());
  SocketHandle peer = listener.Accept();

  EXPECT_EQ(connection->WaitReadable(20ms), ReadinessResult::TimedOut);
  ASSERT_EQ(::send(peer.Get(), "a", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(connection->WaitReadable(kGenerousDeadline), ReadinessResult::Ready);
  EXPECT_EQ(connection->ReceiveSome(8), "a");
  peer.Close();
  EXPECT_EQ(connection->WaitReadable(kGenerousDeadline), ReadinessResult::Ready);
  EXPECT_EQ(connection->ReceiveSome(8), "");
}

TEST(TcpConnectionTest, SendingToAPeerThatLeftFailsWithoutKillingTheProcess) {
  LoopbackListener listener;
  auto connection = TcpConnection::Connect(listener.Endpoint(), 1000ms);
  ASSERT_TRUE(connection.has_value());
  listener.Accept().Close();

  const std::string chunk(65536, 'x');
  const auto end = std::chrono::steady_clock::now() + kGenerousDeadline;
  bool failed = false;
  while (!failed && std::chrono::steady_clock::now() < end) {
    failed = !connection->SendAll(chunk);
  }
  EXPECT_TRUE(failed);
}

// select() cannot watch descriptors numbered 1024 and above; connecting must not depend on it.
TEST(TcpConnectionTest, WorksWithDescriptorsAbove1023) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 1100) {
    GTEST_SKIP() << "the descriptor limit is " << limit.rlim_max;
  }
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<SocketHandle> fillers;
  while (fillers.empty() || fillers.back().Get() < 1030) {
    fillers.emplace_back(::dup(STDERR_FILENO));
    ASSERT_TRUE(fillers.back().IsValid());
  }
  LoopbackListener listener;

  auto connection = TcpConnection::Connect(listener.Endpoint(), 1000ms);

  ASSERT_TRUE(connection.has_value());
  EXPECT_GE(connection->Handle().Get(), 1024);
  SocketHandle peer = listener.Accept();
  EXPECT_TRUE(connection->SendAll("x"));
}

}  // namespace
}  // namespace nuvesta::distributed::platform
