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
  explicit BoundLoopbackPort(int socketType = SOCK_STREAM) : BoundLoopbackPort(socketType, false) {}

  // A port for a server of another process (a program under test) to listen on while this object holds it. Bound
  // with SO_REUSEADDR: a server that binds with it too, as ours do, can still take the port, while no other bind to
  // port 0 and no outgoing connection on this machine gets it meanwhile.
  static BoundLoopbackPort ForServer() { return BoundLoopbackPort(SOCK_STREAM, true); }

  ~BoundLoopbackPort() { ::close(socket_); }
  BoundLoopbackPort(const BoundLoopbackPort&) = delete;
  BoundLoopbackPort& operator=(const BoundLoopbackPort&) = delete;

  std::uint16_t Port() const { return port_; }

 private:
  BoundLoopbackPort(int socketType, bool sharedWithServer) : socket_(::socket(AF_INET, socketType, 0)) {
    if (socket_ < 0) {
      throw std::runtime_error("socket failed");
    }
    const int enabled = 1;
    if (sharedWithServer && ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &enabled, sizeof enabled) != 0) {
      ::close(socket_);
      throw std::runtime_error("SO_REUSEADDR failed");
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

  int socket_;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 that nothing used a moment ago (SOCK_STREAM or SOCK_DGRAM): for options that cannot take
// port 0, and for a port on which nothing listens.
inline std::uint16_t FreeLoopbackPort(int socketType = SOCK_STREAM) { return BoundLoopbackPort(socketType).Port(); }

}  // namespace nuvesta::distributed::test_support
