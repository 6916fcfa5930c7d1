#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/wait_until.h"

namespace nuvesta::distributed::test_support {

// The descriptor of this process's IPv4 TCP socket connected to the given peer port, if there is one: a way to
// look at a connection that the code under test opened or accepted on its own.
inline std::optional<int> FindOwnTcpSocketWithPeerPort(std::uint16_t peerPort) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int descriptor = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == peerPort) {
      return descriptor;
    }
  }
  return std::nullopt;
}

// The local port of a bound socket; 0 when it has none.
inline std::uint16_t LocalPortOf(int descriptor) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  return ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length) == 0 ? ntohs(local.sin_port) : 0;
}

inline bool HasTcpNoDelay(int descriptor) {
  int value = 0;
  socklen_t length = sizeof value;
  return ::getsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0 && value != 0;
}

// Asks the HTTP server at the other end of a connected socket for "/health" and waits (20 s at most) for the first
// byte of its answer.
inline bool HttpServerAnswered(int client) {
  static constexpr char kRequest[] = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const timeval deadline{20, 0};
  char first = 0;
  return ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline) == 0 &&
         ::send(client, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kRequest - 1) &&
         ::recv(client, &first, 1, 0) == 1;
}

// Connects to an HTTP server of this process on 127.0.0.1 and tells whether the connection it accepted has
// TCP_NODELAY; nullopt when the connection cannot be made or the accepted socket is not found in time. The server
// sets its socket options between the accept and the connection's first read: only once it has answered on the
// connection are they certainly in place.
inline std::optional<bool> AcceptedConnectionHasTcpNoDelay(std::uint16_t port) {
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (client < 0) {
    return std::nullopt;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<bool> noDelay;
  if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      HttpServerAnswered(client)) {
    std::optional<int> accepted;
    if (WaitUntil([&] {
          accepted = FindOwnTcpSocketWithPeerPort(LocalPortOf(client));
          return accepted.has_value();
        })) {
      noDelay = HasTcpNoDelay(*accepted);
    }
  }
  ::close(client);
  return noDelay;
}

}  // namespace nuvesta::distributed::test_support
