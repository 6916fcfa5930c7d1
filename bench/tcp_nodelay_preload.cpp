// A preload library for benchmarks: sets TCP_NODELAY on every connection that a program accepts, so that the
// cost of Nagle's algorithm on a program that leaves it on can be measured without changing the program.
// Use: LD_PRELOAD=.../libtcp_nodelay_preload.so program ...

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace nuvesta::distributed::bench {
namespace {

using Accept = int (*)(int, sockaddr*, socklen_t*);
using Accept4 = int (*)(int, sockaddr*, socklen_t*, int);

// Not a TCP socket (or no socket at all): setsockopt fails and changes nothing.
int WithNoDelay(int socket) {
  if (socket >= 0) {
    const int enabled = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &enabled, sizeof(enabled));
  }
  return socket;
}

template <typename Function>
Function NextDefinition(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace
}  // namespace nuvesta::distributed::bench

extern "C" int accept(int socket, sockaddr* address, socklen_t* length) {
  using namespace nuvesta::distributed::bench;
  static const Accept next = NextDefinition<Accept>("accept");
  return WithNoDelay(next(socket, address, length));
}

extern "C" int accept4(int socket, sockaddr* address, socklen_t* length, int flags) {
  using namespace nuvesta::distributed::bench;
  static const Accept4 next = NextDefinition<Accept4>("accept4");
  return WithNoDelay(next(socket, address, length, flags));
}
