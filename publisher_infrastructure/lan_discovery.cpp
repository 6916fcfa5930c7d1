#include "publisher_infrastructure/lan_discovery.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <tuple>

#include "platform/clock.h"
#include "publisher_infrastructure/health_probe.h"
#include "publisher_infrastructure/server_endpoints.h"
#include "publisher_infrastructure/stop_signal.h"

namespace nuvesta::distributed::publisher_infrastructure {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kLongestEventWait{250};

// Every server heard during the window, by instance id, with the URL that suits this machine; nothing
// when a stop signal cut the window short.
std::optional<std::map<std::string, LanTarget>> ListenForServers(const LanDiscoveryOptions& options) {
  heartbeats::NodeTracker tracker(options.tracker);
  const std::vector<std::string> localAddresses = ListLocalIpv4Addresses(options.listNetworks);
  std::map<std::string, LanTarget> heard;
  const Clock::time_point deadline = platform::DeadlineAfter(options.window);
  while (true) {
    const auto remaining = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (remaining <= milliseconds(0)) {
      return heard;
    }
    if (IsStopRequested()) {
      return std::nullopt;
    }
    const std::optional<heartbeats::NodeTrackerEvent> event =
        tracker.WaitForEvent(std::min(remaining, kLongestEventWait));
    if (!event) {
      continue;
    }
    const heartbeats::TrackedNode& node = event->node;
    const bool known = heard.contains(node.instanceId);
    if (!known && heard.size() >= options.maxServers) {
      continue;
    }
    if (const std::optional<ServerEndpoint> endpoint = SelectServerEndpoint(node, localAddresses)) {
      heard[node.instanceId] = LanTarget{node.instanceId, node.displayName, endpoint->url};
    }
  }
}

// The servers that answer "/health", probed a bounded number at a time.
std::vector<LanTarget> KeepHealthy(const std::vector<LanTarget>& servers, const LanDiscoveryOptions& options) {
  std::vector<char> healthy(servers.size(), 0);
  std::atomic<std::size_t> next{0};
  {
    std::vector<std::jthread> probes;
    const std::size_t count = std::min(servers.size(), std::max<std::size_t>(options.parallelProbes, 1));
    for (std::size_t i = 0; i < count; ++i) {
      probes.emplace_back([&] {
        for (std::size_t index = next++; index < servers.size(); index = next++) {
          healthy[index] = ProbeServerHealth(servers[index].targetUrl, options.probeBudgetMs) ? 1 : 0;
        }
      });
    }
  }
  std::vector<LanTarget> kept;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (healthy[i] != 0) {
      kept.push_back(servers[i]);
    }
  }
  return kept;
}

}  // namespace

std::vector<LanTarget> DiscoverLanTargets(std::int64_t windowMs) {
  LanDiscoveryOptions options;
  options.window = milliseconds(windowMs);
  return DiscoverLanTargets(options);
}

std::vector<LanTarget> DiscoverLanTargets(const LanDiscoveryOptions& options) {
  const std::optional<std::map<std::string, LanTarget>> heard = ListenForServers(options);
  if (!heard) {
    return {};
  }
  std::vector<LanTarget> servers;
  for (const auto& [instanceId, server] : *heard) {
    servers.push_back(server);
  }
  std::vector<LanTarget> kept = KeepHealthy(servers, options);
  std::sort(kept.begin(), kept.end(), CompareLanTargets);
  return kept;
}

bool CompareLanTargets(const LanTarget& a, const LanTarget& b) {
  return std::tie(a.displayName, a.targetUrl, a.key) < std::tie(b.displayName, b.targetUrl, b.key);
}

}  // namespace nuvesta::distributed::publisher_infrastructure
