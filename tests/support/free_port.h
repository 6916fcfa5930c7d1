#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace nuvesta::distributed::test_support {

// A socket bound to a free port on 127.0.0.1 (SOCK_STREAM or SOCK_DGRAM), closed with this object. A stream socket
// that is bound and never listens refuses connections, and no other process (another test running beside this one)
// can take its port meanwhile, as it can take one from FreeLoopbackPort.
class BoundLoopbackPort {
 public:
  explicit BoundLoopbackPort(int socketType = SOCK_STREAM) : socket_(::socket(AF_INET, socketType, 0)) {
    if (socket_ < 0) {
      throw std::runtime_error("socket failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(socket_);
      throw std::runtime_error("no free loopback port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~BoundLoopbackPort() { ::close(socket_); }
  BoundLoopbackPort(const BoundLoopbackPort&) = delete;
  BoundLoopbackPort& operator=(const BoundLoopbackPort&) = delete;

  std::uint16_t Port() const { return port_; }

 private:
  int socket_;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 that nothing used a moment ago (SOCK_STREAM or SOCK_DGRAM): for options that cannot take
// port 0, and for a port on which nothing listens.
inline std::uint16_t FreeLoopbackPort(int socketType = SOCK_STREAM) { return BoundLoopbackPort(socketType).Port(); }

}  // namespace nuvesta::distributed::test_support
