#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ipv4_address.h"
#include "platform/socket_handle.h"

namespace nuvesta::distributed::platform {

// How one attempt to open a TCP connection ended.
enum class ConnectAttempt {
  Accepted,    // something listens there
  Refused,     // the host answered that nothing listens on the port
  NoAnswer,    // no answer within the time-out
  Unresolved,  // the host name did not resolve
  Failed,      // any other failure (no route, no socket)
};

// A connected, blocking TCP socket whose sends and receives give up after the time-out it was connected with.
class TcpConnection {
 public:
  // Empty when the socket cannot be made, the connect is refused or fails, or it has not completed within
  // the time-out. The connection then waits at most max(timeout, 1 ms) in each send and receive. outcome, when
  // given, says how the attempt ended.
  static std::optional<TcpConnection> Connect(const Ipv4Endpoint& peer, std::chrono::milliseconds timeout,
                                              ConnectAttempt* outcome = nullptr);

  // Sends every byte, never raising SIGPIPE; false when a send fails, times out or the peer has gone.
  bool SendAll(std::string_view bytes);
  // Waits at most the time-out (not the connection's) for something to read, or for the peer's close.
  ReadinessResult WaitReadable(std::chrono::milliseconds timeout);
  // One receive of at most maxBytes; empty when the peer closed, or the receive failed or timed out.
  std::string ReceiveSome(std::size_t maxBytes);

  const SocketHandle& Handle() const { return handle_; }

 private:
  explicit TcpConnection(SocketHandle handle) : handle_(std::move(handle)) {}

  SocketHandle handle_;
};

// Opens and closes at once a connection to the first address the host resolves to (IPv4 or IPv6): tells a port
// that nothing listens on from one whose server closes or does not answer.
ConnectAttempt TryTcpConnect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace nuvesta::distributed::platform
