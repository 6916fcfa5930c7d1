#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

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

}  // namespace nuvesta::distributed::test_support
