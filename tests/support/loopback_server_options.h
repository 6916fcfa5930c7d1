#pragma once

#include <sys/socket.h>

#include "server/nuvesta_server.h"
#include "tests/support/free_port.h"

namespace nuvesta::distributed::test_support {

// A server for one test that stays on this machine: 127.0.0.1 at a port the system chooses, and its heartbeats on
// loopback to a free port, so that tests running side by side never hear each other.
inline runtime::server::NuvestaServerOptions LoopbackServerOptions() {
  runtime::server::NuvestaServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.heartbeatTransport = heartbeats::HeartbeatTransport::Loopback;
  options.heartbeatPort = FreeLoopbackPort(SOCK_DGRAM);
  return options;
}

}  // namespace nuvesta::distributed::test_support
