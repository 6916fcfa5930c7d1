/*
 * Keeps the counts behind connection admission and the set of open WebSockets, each under its own
 * mutex. Admit counts a new connection against the server's limit and its address's share, either
 * making room by taking the close of the longest idle connection or recording a refusal. Leave
 * undoes exactly what Admit recorded and may report that a crowd has left. Idle and Busy bracket
 * the time a connection waits for its next request. At shutdown the registry lists the WebSockets,
 * waits for their close handshakes and then ends the rest outside its lock.
 */
#include "web/server/server_context.h"

#include <algorithm>
#include <utility>

#include "web/server/server_websocket_impl.h"

namespace nuvesta::distributed::web {

void ConnectionTable::SetLimits(std::size_t limit, std::size_t perAddressLimit) {
  std::lock_guard lock(mutex_);
  limit_ = limit;
  perAddressLimit_ = perAddressLimit;
}

void ConnectionTable::SetOnCrowdLeft(std::function<void()> onCrowdLeft) {
  std::lock_guard lock(mutex_);
  onCrowdLeft_ = std::move(onCrowdLeft);
}

std::function<void()> ConnectionTable::TakeLongestIdle(const std::string& address) {
  // An empty address means any address: idle_ is ordered by ticket, so begin() is the longest idle
  // overall. With an address, the first match in ticket order is that address's longest idle.
  const auto found = address.empty() ? idle_.begin()
                                     : std::find_if(idle_.begin(), idle_.end(),
                                                    [&](const auto& entry) { return entry.second.address == address; });
  if (found == idle_.end()) {
    return {};
  }
  std::function<void()> close = std::move(found->second.close);
  idle_.erase(found);
  return close;
}

ConnectionTable::Admission ConnectionTable::Refusal(Admission kind) {
  // Only refusals counted here are given back by Leave; a Dropped connection takes no place, so
  // refusing_ stays balanced.
  if (refusing_ >= limits::kMaxRefusingConnections) {
    return Admission::Dropped;
  }
  ++refusing_;
  return kind;
}

ConnectionTable::Admission ConnectionTable::Admit(const std::string& address) {
  std::function<void()> closeIdle;
  {
    std::lock_guard lock(mutex_);
    // operator[] inserts a zero count for a new address, which is erased again on refusal so the
    // map keeps no address without connections.
    std::size_t& ofAddress = openPerAddress_[address];
    // The closing connection leaves the table once it has ended, so the counts pass their limits by the connections
    // still closing.
    const bool addressFull = ofAddress >= perAddressLimit_;
    if (addressFull || open_ >= limit_) {
      closeIdle = TakeLongestIdle(addressFull ? address : std::string());
      if (!closeIdle) {
        if (ofAddress == 0) {
          openPerAddress_.erase(address);
        }
        return Refusal(addressFull ? Admission::RefusedForAddress : Admission::Refused);
      }
    }
    ++open_;
    ++ofAddress;
    highestOpen_ = std::max(highestOpen_, open_);
  }
  // The new connection is already counted, and the idle one's close runs after the lock is
  // released, so a close that reaches back into the table does not wait on its own lock.
  if (closeIdle) {
    closeIdle();
  }
  return Admission::Admitted;
}

void ConnectionTable::Leave(Admission admission, const std::string& address) {
  bool crowdLeft = false;
  {
    std::lock_guard lock(mutex_);
    if (admission == Admission::Admitted) {
      --open_;
      if (const auto found = openPerAddress_.find(address); found != openPerAddress_.end() && --found->second == 0) {
        openPerAddress_.erase(found);
      }
      // Example: highestOpen_ 1000 and open_ falling to 500 qualifies once 500 connections have
      // gone; highestOpen_ then becomes 500, so the next call needs a fall to 250.
      crowdLeft = open_ * 2 <= highestOpen_ && highestOpen_ - open_ >= limits::kConnectionsGoneBeforeMemoryRelease;
      if (crowdLeft) {
        highestOpen_ = open_;
      }
    } else if (admission != Admission::Dropped) {
      // Refused and RefusedForAddress each took a place in refusing_; Dropped took none.
      --refusing_;
    }
  }
  if (crowdLeft && onCrowdLeft_) {
    onCrowdLeft_();
  }
}

bool ConnectionTable::AtLimit(const std::string& address) {
  std::lock_guard lock(mutex_);
  const auto found = openPerAddress_.find(address);
  // An address without an entry has no connections, so only the server's limit applies to it.
  return open_ >= limit_ || (found != openPerAddress_.end() && found->second >= perAddressLimit_);
}

std::uint64_t ConnectionTable::Idle(const std::string& address, std::function<void()> close) {
  std::lock_guard lock(mutex_);
  // Tickets only rise, so the map's order is the order in which the connections went idle.
  const std::uint64_t ticket = nextTicket_++;
  idle_.emplace(ticket, IdleConnection{address, std::move(close)});
  return ticket;
}

void ConnectionTable::Busy(std::uint64_t ticket) {
  std::function<void()> close;
  std::lock_guard lock(mutex_);
  if (const auto found = idle_.find(ticket); found != idle_.end()) {
    close = std::move(found->second.close);  // destroyed after the lock, with whatever it holds
    idle_.erase(found);
  }
}

void WebSocketRegistry::Add(const ServerWebSocketConnectionPtr& connection, ServerWebSocketConnection::Impl* state) {
  std::lock_guard lock(mutex_);
  // Keyed by the raw pointer, so Remove needs only that; the stored shared pointer keeps the
  // connection alive while it is registered.
  connections_.emplace(connection.get(), std::make_pair(connection, state));
}

void WebSocketRegistry::Remove(const ServerWebSocketConnection* connection) {
  {
    std::lock_guard lock(mutex_);
    connections_.erase(connection);
  }
  removed_.notify_all();
}

std::vector<ServerWebSocketConnectionPtr> WebSocketRegistry::Connections() const {
  std::lock_guard lock(mutex_);
  std::vector<ServerWebSocketConnectionPtr> connections;
  connections.reserve(connections_.size());
  for (const auto& [key, entry] : connections_) {
    connections.push_back(entry.first);
  }
  return connections;
}

void WebSocketRegistry::WaitForClosingHandshakes(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // Rechecked after every Remove; returns early once no registered connection's state reports
  // ShutdownRequested, else at the deadline.
  removed_.wait_until(lock, deadline, [this] {
    return std::none_of(connections_.begin(), connections_.end(),
                        [](const auto& entry) { return entry.second.second->ShutdownRequested(); });
  });
}

void WebSocketRegistry::EndAll() {
  std::unordered_map<const ServerWebSocketConnection*,
                     std::pair<ServerWebSocketConnectionPtr, ServerWebSocketConnection::Impl*>>
      connections;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the registry under the lock, and End runs outside it, so a Remove reached
    // from End finds nothing and does not block on mutex_.
    connections.swap(connections_);
  }
  for (auto& [key, entry] : connections) {
    entry.second->End(entry.first);
  }
}

}  // namespace nuvesta::distributed::web
