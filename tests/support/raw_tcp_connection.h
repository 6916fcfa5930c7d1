#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace nuvesta::distributed::test_support {

// A bare TCP connection to a loopback port, for peers that misbehave on purpose: requests and frames cut off
// anywhere, connections that send nothing. Blocking, with a deadline on every wait.
class RawTcpConnection {
 public:
  // From the given loopback address (any of 127.0.0.0/8), so that one test can be several clients.
  explicit RawTcpConnection(std::uint16_t port, const char* fromAddress = "127.0.0.1")
      : descriptor_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, fromAddress, &from.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (descriptor_ < 0 || ::bind(descriptor_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      Close();
      throw std::runtime_error("cannot connect from " + std::string(fromAddress) + " to 127.0.0.1:" +
                               std::to_string(port));
    }
  }
  // Takes over a connected socket (RawTcpListener::Accept).
  explicit RawTcpConnection(int connected) : descriptor_(connected) {}
  ~RawTcpConnection() { Close(); }
  RawTcpConnection(const RawTcpConnection&) = delete;
  RawTcpConnection& operator=(const RawTcpConnection&) = delete;

  // Sends every byte, or stops early without throwing once the server has closed the connection.
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(descriptor_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) {
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  // Waits until the peer's side has taken every byte sent so far (nothing left unacknowledged), so that the peer
  // finds them whenever it next looks, however late the machine delivers them. False when the time is up.
  bool WaitUntilTaken(std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
      int unacknowledged = 0;
      if (::ioctl(descriptor_, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= end) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Reads what arrives until the text holds `marker` (empty: until the server closes), or until the time is up;
  // reads at least once. Everything received so far stays in Received().
  bool ReceiveUntil(std::string_view marker, std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (marker.empty() || received_.find(marker) == std::string::npos) {
      if (closedByPeer_) {
        return marker.empty();
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() < 0) {
        return false;
      }
      ReadOnce(static_cast<int>(left.count()));
    }
    return true;
  }

  // Reads what is there now, without waiting.
  void Poll() { ReadOnce(0); }

  // Whether the server has closed the connection, judged by what is there now.
  bool IsClosedNow() { return ReceiveUntil("", std::chrono::milliseconds(0)); }

  const std::string& Received() const { return received_; }
  bool ClosedByPeer() const { return closedByPeer_; }

 private:
  void ReadOnce(int timeoutMs) {
    pollfd ready{descriptor_, POLLIN, 0};
    if (::poll(&ready, 1, timeoutMs) <= 0) {
      return;
    }
    char chunk[16 * 1024];
    const ssize_t count = ::recv(descriptor_, chunk, sizeof chunk, 0);
    if (count <= 0) {
      closedByPeer_ = true;
      return;
    }
    received_.append(chunk, static_cast<std::size_t>(count));
  }

  void Close() {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
      descriptor_ = -1;
    }
  }

  int descriptor_;
  std::string received_;
  bool closedByPeer_ = false;
};

// A TCP listener on 127.0.0.1, on a port the system chooses, whose connections a test serves by hand: to see what a
// client writes before it has any answer, or to end a connection at any byte.
class RawTcpListener {
 public:
  RawTcpListener() : descriptor_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (descriptor_ < 0 || ::bind(descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(descriptor_, 16) != 0 ||
        ::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(descriptor_);
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }
  ~RawTcpListener() { ::close(descriptor_); }
  RawTcpListener(const RawTcpListener&) = delete;
  RawTcpListener& operator=(const RawTcpListener&) = delete;

  std::uint16_t Port() const { return port_; }

  // The next connection, or null when none comes in time.
  std::unique_ptr<RawTcpConnection> Accept(std::chrono::milliseconds within) {
    pollfd ready{descriptor_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(within.count())) <= 0) {
      return nullptr;
    }
    const int connected = ::accept(descriptor_, nullptr, nullptr);
    return connected < 0 ? nullptr : std::make_unique<RawTcpConnection>(connected);
  }

 private:
  int descriptor_;
  std::uint16_t port_ = 0;
};

}  // namespace nuvesta::distributed::test_support
