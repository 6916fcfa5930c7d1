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

// A port on 127.0.0.1 that refuses connections for as long as this object lives: a socket is bound to it and never
// listens, so no other process (another test running beside this one) can take the port meanwhile, as it can take
// one from FreeLoopbackPort.
class RefusingLoopbackPort {
 public:
  RefusingLoopbackPort() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      Close();
      throw std::runtime_error("no free loopback port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~RefusingLoopbackPort() { Close(); }
  RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
  RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;

  std::uint16_t Port() const { return port_; }

 private:
  void Close() {
    if (socket_ >= 0) {
      ::close(socket_);
    }
  }

  int socket_;
  std::uint16_t port_ = 0;
};

}  // namespace nuvesta::distributed::test_support
