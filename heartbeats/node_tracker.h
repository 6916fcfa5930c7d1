#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "heartbeats/heartbeat_listener.h"
#include "heartbeats/heartbeat_transport.h"
#include "platform/clock.h"

namespace nuvesta::distributed::heartbeats {

struct NodeTrackerOptions {
  std::string multicastAddress;                     // the group, dotted; used only with Multicast
  std::uint16_t port = 0;                           // 0 lets the system choose
  std::chrono::milliseconds expiryScanInterval{0};  // > 0
  HeartbeatTransport transport = HeartbeatTransport::Multicast;
};

// A live node as last heard: its latest accepted observation and when it lapses (receivedAt + ttlMs).
struct TrackedNode : HeartbeatObservation {
  std::chrono::system_clock::time_point expiresAt;
};

enum class NodeTrackerEventKind : std::int32_t {
  Discovered = 0,  // an instance id that was not in the table
  Updated = 1,     // a newer datagram of a known instance
  Expired = 2,     // a node whose expiresAt has passed; it has been removed
};

struct NodeTrackerEvent {
  NodeTrackerEventKind kind = NodeTrackerEventKind::Discovered;
  TrackedNode node;                                  // as stored, or as it was when removed
  std::chrono::system_clock::time_point occurredAt;  // receivedAt, or the expiry scan's time
};

// Listens from construction to destruction and keeps the table of live nodes by instance id. Its user learns
// of nodes only through the queue of events. A datagram whose sequence is not above the stored one is dropped,
// and so is every datagram that the listener refuses.
class NodeTracker {
 public:
  // Throws std::invalid_argument for a bad group or scan interval and std::runtime_error when the socket
  // cannot be set up, before any thread starts. The clock stamps receipts and expiry scans; waits always follow
  // real time.
  explicit NodeTracker(NodeTrackerOptions options, const platform::ISteadyClock& clock = platform::SystemSteadyClock());
  // Returns within about one 50 ms receive; queued events are discarded.
  ~NodeTracker();

  NodeTracker(const NodeTracker&) = delete;
  NodeTracker& operator=(const NodeTracker&) = delete;

  // The oldest queued event, or empty when none came within the time-out (negative counts as 0).
  std::optional<NodeTrackerEvent> WaitForEvent(std::chrono::milliseconds timeout);

  // The port the tracker listens on; the system's choice when the options said 0.
  std::uint16_t BoundPort() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nuvesta::distributed::heartbeats
