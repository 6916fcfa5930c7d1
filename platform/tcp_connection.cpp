/*
 * Opens TCP connections whose connect is bounded by a time-out. The socket is made non-blocking so
 * that connect returns at once, poll waits for it to finish, and the socket's pending error,
 * mapped by ToConnectAttempt, tells how it ended. Connect then makes the socket blocking again
 * with receive and send time-outs, so SendAll and ReceiveSome on the resulting TcpConnection wait
 * at most that long. TryTcpConnect follows the same path for a host name and keeps only the
 * outcome.
 */
#include "platform/tcp_connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "platform/clock.h"
#include "platform/posix_socket_helpers.h"

namespace nuvesta::distributed::platform {
namespace {

// Reads the flags first so that only O_NONBLOCK changes; false when either fcntl call fails.
bool SetBlocking(const SocketHandle& socket, bool blocking) {
  const int flags = ::fcntl(socket.Get(), F_GETFL);
  if (flags < 0) {
    return false;
  }
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(socket.Get(), F_SETFL, wanted) == 0;
}

// poll rather than select: select cannot watch descriptors numbered 1024 or above. The connect's own error, 0 once
// it completed; ETIMEDOUT when it has not within the time-out.
int WaitForConnectResult(const SocketHandle& socket, std::chrono::milliseconds timeout) {
  const auto deadline = DeadlineAfter(timeout);
  pollfd entry{socket.Get(), POLLOUT, 0};
  int ready = 0;
  do {
    // Recomputed on each turn so that a poll retried after EINTR waits only for what is left.
    // Rounding up makes 0.4 ms left a 1 ms wait rather than 0.
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ready = ::poll(&entry, 1, ToPollTimeout(remaining));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    return ETIMEDOUT;
  }
  int error = 0;
  socklen_t length = sizeof error;
  // A writable socket means the connect finished, well or badly; SO_ERROR says which, with 0 for
  // success.
  if (::getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    return errno;
  }
  return error;
}

ConnectAttempt ToConnectAttempt(int error) {
  switch (error) {
    case 0:
      return ConnectAttempt::Accepted;
    case ECONNREFUSED:
      return ConnectAttempt::Refused;
    case ETIMEDOUT:
      return ConnectAttempt::NoAnswer;
    default:
      return ConnectAttempt::Failed;
  }
}

bool SetTransferTimeouts(const SocketHandle& socket, std::chrono::milliseconds timeout) {
  // A zero timeval would mean no time-out at all, hence the 1 ms floor. For example, 2500 ms gives
  // 2 s and 500000 µs.
  const auto milliseconds = std::max<std::chrono::milliseconds::rep>(timeout.count(), 1);
  const timeval limit{static_cast<time_t>(milliseconds / 1000), static_cast<suseconds_t>((milliseconds % 1000) * 1000)};
  return ::setsockopt(socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
         ::setsockopt(socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

}  // namespace

std::optional<TcpConnection> TcpConnection::Connect(const Ipv4Endpoint& peer, std::chrono::milliseconds timeout,
                                                    ConnectAttempt* outcome) {
  ConnectAttempt ignored = ConnectAttempt::Failed;
  // attempt refers to the caller's outcome or to a local, so the assignments below need no null
  // check.
  ConnectAttempt& attempt = outcome != nullptr ? *outcome : ignored;
  attempt = ConnectAttempt::Failed;
  // Non-blocking so that connect returns at once instead of waiting as long as the system would.
  SocketHandle socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!socket.IsValid()) {
    return std::nullopt;
  }
  const sockaddr_in address = ToSocketAddress(peer);
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno == EINPROGRESS || errno == EAGAIN || errno == EALREADY
                          ? WaitForConnectResult(socket, timeout)
                          : errno;
    if (error != 0) {
      attempt = ToConnectAttempt(error);
      return std::nullopt;
    }
  }
  // Blocking again so that send and recv wait up to the transfer time-outs rather than failing at
  // once.
  if (!SetBlocking(socket, true) || !SetTransferTimeouts(socket, timeout)) {
    return std::nullopt;
  }
  attempt = ConnectAttempt::Accepted;
  return TcpConnection(std::move(socket));
}

bool TcpConnection::SendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes; the loop drops what was sent and retries the rest. A
    // result of 0 or less ends the loop, and the bytes sent so far stay sent.
    const ssize_t sent = ::send(handle_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

ReadinessResult TcpConnection::WaitReadable(std::chrono::milliseconds timeout) {
  return platform::WaitReadable(handle_, timeout);
}

std::string TcpConnection::ReceiveSome(std::size_t maxBytes) {
  // Sized to maxBytes and cut to what arrived: maxBytes 4096 with 100 bytes received gives a
  // 100-byte string.
  std::string buffer(maxBytes, '\0');
  const ssize_t received = ::recv(handle_.Get(), buffer.data(), buffer.size(), 0);
  if (received <= 0) {
    return {};
  }
  buffer.resize(static_cast<std::size_t>(received));
  return buffer;
}

ConnectAttempt TryTcpConnect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* results = nullptr;
  // AI_NUMERICSERV because the port is passed as decimal text. Only the first result is tried.
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &results) != 0 || results == nullptr) {
    return ConnectAttempt::Unresolved;
  }
  SocketHandle socket(::socket(results->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  int error = socket.IsValid() ? 0 : errno;
  if (socket.IsValid() && ::connect(socket.Get(), results->ai_addr, results->ai_addrlen) != 0) {
    error = errno == EINPROGRESS ? WaitForConnectResult(socket, timeout) : errno;
  }
  ::freeaddrinfo(results);
  return ToConnectAttempt(error);
}

}  // namespace nuvesta::distributed::platform
