#include "publisher_infrastructure/lan_discovery.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/clock.h"
#include "publisher_infrastructure/health_probe.h"
#include "publisher_infrastructure/server_endpoints.h"
#include "publisher_infrastructure/stop_signal.h"

namespace nuvesta::distributed::publisher_infrastructure {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kLongestEventWait{250};

struct HeardServer {
  LanTarget target;
  std::string senderAddress;
  std::uint64_t lastHeard = 0;  // when, in heartbeats counted during this window
};

// The servers heard during the window, by instance id, within the bounds of the options.
class HeardServers {
 public:
  explicit HeardServers(const LanDiscoveryOptions& options) : options_(options) {}

  void Record(LanTarget target, const std::string& senderAddress) {
    if (!servers_.contains(target.key)) {
      MakeRoomFor(senderAddress);
    }
    const std::string key = target.key;
    servers_[key] = HeardServer{std::move(target), senderAddress, ++heartbeats_};
  }

  std::vector<LanTarget> Targets() const {
    std::vector<LanTarget> targets;
    for (const auto& [instanceId, server] : servers_) {
      targets.push_back(server.target);
    }
    return targets;
  }

 private:
  void MakeRoomFor(const std::string& senderAddress) {
    const auto fromSender = [&](const HeardServer& server) { return server.senderAddress == senderAddress; };
    const auto anyServer = [](const HeardServer&) { return true; };
    const auto senderCount = static_cast<std::size_t>(
        std::count_if(servers_.begin(), servers_.end(), [&](const auto& entry) { return fromSender(entry.second); }));
    if (senderCount >= std::max<std::size_t>(options_.maxServersPerSender, 1)) {
      ForgetLeastRecentlyHeard(fromSender);
    } else if (servers_.size() >= std::max<std::size_t>(options_.maxServers, 1)) {
      ForgetLeastRecentlyHeard(anyServer);
    }
  }

  template <typename Predicate>
  void ForgetLeastRecentlyHeard(const Predicate& among) {
    auto oldest = servers_.end();
    for (auto entry = servers_.begin(); entry != servers_.end(); ++entry) {
      if (among(entry->second) && (oldest == servers_.end() || entry->second.lastHeard < oldest->second.lastHeard)) {
        oldest = entry;
      }
    }
    if (oldest != servers_.end()) {
      servers_.erase(oldest);
    }
  }

  const LanDiscoveryOptions& options_;
  std::map<std::string, HeardServer> servers_;
  std::uint64_t heartbeats_ = 0;
};

// The servers heard during the window with the URL that suits this machine; nothing when a stop signal cut the
// window short.
std::optional<std::vector<LanTarget>> ListenForServers(const LanDiscoveryOptions& options) {
  heartbeats::NodeTracker tracker(options.tracker);
  const std::vector<std::string> localAddresses = ListLocalIpv4Addresses(options.listNetworks);
  HeardServers heard(options);
  const Clock::time_point deadline = platform::DeadlineAfter(options.window);
  while (true) {
    const auto remaining = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (remaining <= milliseconds(0)) {
      return heard.Targets();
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
    if (const std::optional<ServerEndpoint> endpoint = SelectServerEndpoint(node, localAddresses)) {
      heard.Record(LanTarget{node.instanceId, node.displayName, endpoint->url}, node.sourceAddress);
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
  const std::optional<std::vector<LanTarget>> heard = ListenForServers(options);
  if (!heard) {
    return {};
  }
  std::vector<LanTarget> kept = KeepHealthy(*heard, options);
  std::sort(kept.begin(), kept.end(), CompareLanTargets);
  return kept;
}

bool CompareLanTargets(const LanTarget& a, const LanTarget& b) {
  return std::tie(a.displayName, a.targetUrl, a.key) < std::tie(b.displayName, b.targetUrl, b.key);
}

}  // namespace nuvesta::distributed::publisher_infrastructure
