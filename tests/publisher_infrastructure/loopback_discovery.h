#pragma once

#include <chrono>
#include <cstdint>

#include "platform/ipv4_address.h"
#include "platform/udp_socket.h"
#include "publisher_infrastructure/lan_discovery.h"

namespace nuvesta::distributed::publisher_infrastructure {

// A UDP port on 127.0.0.1 that was free a moment ago: tests listen there instead of on the heartbeat
// port, which parallel tests and real servers share.
inline std::uint16_t FreeUdpPort() {
  platform::UdpSocket probe;
  probe.Bind({platform::kIpv4LoopbackAddress, 0});
  return probe.LocalEndpoint().port;
}

// Discovery that listens on 127.0.0.1 at the port for the window.
inline LanDiscoveryOptions LoopbackDiscovery(std::uint16_t port, std::chrono::milliseconds window) {
  LanDiscoveryOptions options;
  options.tracker = {"", port, std::chrono::milliseconds(250), heartbeats::HeartbeatTransport::Loopback};
  options.window = window;
  return options;
}

}  // namespace nuvesta::distributed::publisher_infrastructure
