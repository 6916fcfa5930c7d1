#include "heartbeats/node_tracker.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"

namespace nuvesta::distributed::heartbeats {
namespace {

// How long one receive may keep the receive thread from noticing a stop.
constexpr std::chrono::milliseconds kReceiveSlice{50};

NodeTrackerOptions ValidateTrackerOptions(NodeTrackerOptions options) {
  if (options.transport == HeartbeatTransport::Multicast) {
    MakeMulticastEndpoint(options.multicastAddress, options.port);
  }
  if (options.expiryScanInterval <= std::chrono::milliseconds::zero()) {
    throw std::invalid_argument("Node tracker expiryScanInterval must be > 0");
  }
  return options;
}

}  // namespace

class NodeTracker::Impl {
 public:
  Impl(NodeTrackerOptions trackerOptions, const platform::ISteadyClock& steadyClock)
      : options(ValidateTrackerOptions(std::move(trackerOptions))),
        clock(steadyClock),
        listener(HeartbeatListenerOptions{options.multicastAddress, options.port, options.transport}, clock) {
    receiveThread = std::thread([this] { ReceiveLoop(); });
    try {
      expiryThread = std::thread([this] { ExpiryLoop(); });
    } catch (...) {
      Stop();
      throw;
    }
  }

  ~Impl() { Stop(); }

  std::optional<NodeTrackerEvent> WaitForEvent(std::chrono::milliseconds timeout) {
    const auto deadline = platform::DeadlineAfter(timeout);
    std::unique_lock lock(stateMutex);
    ExpireNodes(clock.Now());
    while (events.empty() && !stopping) {
      if (condition.wait_until(lock, deadline) == std::cv_status::timeout) {
        break;
      }
      ExpireNodes(clock.Now());
    }
    if (events.empty()) {
      return std::nullopt;
    }
    NodeTrackerEvent event = std::move(events.front());
    events.pop_front();
    return event;
  }

  std::uint16_t BoundPort() const { return listener.BoundPort(); }

 private:
  void Stop() {
    {
      const std::lock_guard lock(stateMutex);
      stopping = true;
    }
    condition.notify_all();
    if (receiveThread.joinable()) {
      receiveThread.join();
    }
    if (expiryThread.joinable()) {
      expiryThread.join();
    }
  }

  bool IsStopping() {
    const std::lock_guard lock(stateMutex);
    return stopping;
  }

  // Called with stateMutex held.
  void ExpireNodes(std::chrono::system_clock::time_point now) {
    std::vector<std::string> expired;
    for (const auto& [instanceId, node] : nodes) {
      if (node.expiresAt <= now) {
        expired.push_back(instanceId);
      }
    }
    if (expired.empty()) {
      return;
    }
    std::sort(expired.begin(), expired.end());
    for (const std::string& instanceId : expired) {
      const auto entry = nodes.find(instanceId);
      events.push_back(NodeTrackerEvent{NodeTrackerEventKind::Expired, std::move(entry->second), now});
      nodes.erase(entry);
    }
    condition.notify_all();
  }

  // Called with stateMutex held.
  void Observe(HeartbeatObservation observation) {
    if (stopping) {
      return;
    }
    ExpireNodes(observation.receivedAt);
    const auto stored = nodes.find(observation.instanceId);
    const bool known = stored != nodes.end();
    // A repeated or older datagram changes nothing, not even the expiry time.
    if (known && stored->second.sequence >= observation.sequence) {
      return;
    }
    const auto expiresAt = observation.receivedAt + std::chrono::milliseconds(observation.ttlMs);
    TrackedNode node{std::move(observation), expiresAt};
    const std::string instanceId = node.instanceId;
    events.push_back(NodeTrackerEvent{known ? NodeTrackerEventKind::Updated : NodeTrackerEventKind::Discovered, node,
                                      node.receivedAt});
    nodes.insert_or_assign(instanceId, std::move(node));
    condition.notify_all();
  }

  void ReceiveLoop() {
    while (!IsStopping()) {
      try {
        std::optional<HeartbeatObservation> observation = listener.Receive(kReceiveSlice);
        if (observation) {
          const std::lock_guard lock(stateMutex);
          Observe(std::move(*observation));
        }
      } catch (...) {
        // Nothing a datagram or the socket does may end the tracker's hearing; the next receive tries again.
      }
    }
  }

  void ExpiryLoop() {
    std::unique_lock lock(stateMutex);
    // Only a stop ends a wait early; new events do not.
    while (!condition.wait_for(lock, options.expiryScanInterval, [this] { return stopping; })) {
      try {
        ExpireNodes(clock.Now());
      } catch (...) {
        // Out of memory for one scan; the next scan expires the same nodes.
      }
    }
  }

  const NodeTrackerOptions options;
  const HeartbeatClock clock;
  HeartbeatListener listener;
  std::mutex stateMutex;
  std::condition_variable condition;                   // used with stateMutex
  std::unordered_map<std::string, TrackedNode> nodes;  // guarded by stateMutex
  std::deque<NodeTrackerEvent> events;                 // guarded by stateMutex
  bool stopping = false;                               // guarded by stateMutex
  std::thread receiveThread;
  std::thread expiryThread;
};

NodeTracker::NodeTracker(NodeTrackerOptions options, const platform::ISteadyClock& clock)
    : impl_(std::make_unique<Impl>(std::move(options), clock)) {}

NodeTracker::~NodeTracker() = default;

std::optional<NodeTrackerEvent> NodeTracker::WaitForEvent(std::chrono::milliseconds timeout) {
  return impl_->WaitForEvent(timeout);
}

std::uint16_t NodeTracker::BoundPort() const { return impl_->BoundPort(); }

}  // namespace nuvesta::distributed::heartbeats
