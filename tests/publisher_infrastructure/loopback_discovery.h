#pragma once

#include <chrono>
#include <cstdint>

#include "tests/support/free_port.h"
#include "publisher_infrastructure/lan_discovery.h"

namespace nuvesta::distributed::publisher_infrastructure {

// Tests listen on a free UDP port instead of the heartbeat port, which parallel tests and real servers share.
inline std::uint16_t FreeUdpPort() { return test_support::FreeLoopbackPort(SOCK_DGRAM); }

// Discovery that listens on 127.0.0.1 at the port for the window.
inline LanDiscoveryOptions LoopbackDiscovery(std::uint16_t port, std::chrono::milliseconds window) {
  LanDiscoveryOptions options;
  options.tracker = {"", port, std::chrono::milliseconds(250), heartbeats::HeartbeatTransport::Loopback};
  options.window = window;
  return options;
}

}  // namespace nuvesta::distributed::publisher_infrastructure
