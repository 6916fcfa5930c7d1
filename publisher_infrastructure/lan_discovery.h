#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "heartbeats/heartbeat_transport.h"
#include "heartbeats/node_tracker.h"
#include "platform/local_networks.h"
#include "publisher_infrastructure/startup_target.h"

namespace nuvesta::distributed::publisher_infrastructure {

// How start-up discovery listens and probes. The defaults are what the programs use: the heartbeat
// group and port whatever the programs' own heartbeat options say.
struct LanDiscoveryOptions {
  heartbeats::NodeTrackerOptions tracker{std::string(heartbeats::kDefaultHeartbeatMulticastAddress),
                                         heartbeats::kDefaultHeartbeatPort, std::chrono::milliseconds(250),
                                         heartbeats::HeartbeatTransport::Multicast};
  std::chrono::milliseconds window{2500};
  std::int64_t probeBudgetMs = 600;
  // Heartbeats cost nothing to make up, so the servers held for probing are bounded: at most maxServers in all
  // and maxServersPerSender from one sender address. A new server past a bound replaces the one heard least
  // recently (of its sender, else of all), so made-up instance ids from one sender never hide the others. The
  // probes run parallelProbes at a time: start-up takes at most the window plus two probe budgets.
  std::size_t maxServers = 32;
  std::size_t maxServersPerSender = 8;
  std::size_t parallelProbes = 16;
  platform::LocalNetworkLister listNetworks = platform::ListLocalIpv4Networks;
};

// Listens to heartbeats for the window, then keeps the servers that answer "/health"; sorted with
// CompareLanTargets. Ends early with nothing found when a stop signal arrives. Fails only when the
// tracker cannot listen.
std::vector<LanTarget> DiscoverLanTargets(std::int64_t windowMs);
std::vector<LanTarget> DiscoverLanTargets(const LanDiscoveryOptions& options);

// By display name, then target URL, then key, each compared byte by byte.
bool CompareLanTargets(const LanTarget& a, const LanTarget& b);

}  // namespace nuvesta::distributed::publisher_infrastructure
