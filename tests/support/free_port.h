#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace nuvesta::distributed::test_support {

// A port on 127.0.0.1 that nothing used a moment ago (SOCK_STREAM or SOCK_DGRAM): for options that cannot take
// port 0, and for a port on which nothing listens.
inline std::uint16_t FreeLoopbackPort(int socketType = SOCK_STREAM) {
  const int socketHandle = ::socket(AF_INET, socketType, 0);
  if (socketHandle < 0) {
    throw std::runtime_error("socket failed");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  const bool bound = ::bind(socketHandle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                     ::getsockname(socketHandle, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(socketHandle);
  if (!bound) {
    throw std::runtime_error("no free loopback port");
  }
  return ntohs(address.sin_port);
}

}  // namespace nuvesta::distributed::test_support
