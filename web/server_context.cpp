/*
 * Implements the bookkeeping shared by one server's connections. A lock-free receive budget is
 * drawn on by BudgetHold beyond each connection's free allowance. A connection table admits,
 * refuses or drops new connections, and can close the longest idle one to make room. A registry of
 * open WebSockets lets shutdown wait for close handshakes and then end the rest. Callbacks and
 * removed entries are moved out of the lock before they run or are destroyed.
 */
#include "web/server_context.h"

#include <algorithm>
#include <utility>

#include "web/server_websocket_impl.h"

namespace nuvesta::distributed::web {

bool ReceiveBudget::TryTake(std::size_t bytes) {
  std::size_t available = available_.load();
  do {
    if (available < bytes) {
      return false;
    }
  } while (!available_.compare_exchange_weak(available, available - bytes));
  return true;
}

bool BudgetHold::Cover(std::size_t heldBytes) {
  // For example, with an allowance of A bytes, holding A+100 needs 100 budget bytes, while holding
  // A or less needs none.
  const std::size_t needed =
      heldBytes > limits::kUnbudgetedBytesPerConnection ? heldBytes - limits::kUnbudgetedBytesPerConnection : 0;
  // Only growth is taken: a hold with 100 that now needs 150 takes 50. A smaller need gives
  // nothing back until Release.
  if (needed <= taken_) {
    return true;
  }
  if (!budget_->TryTake(needed - taken_)) {
    return false;
  }
  taken_ = needed;
  return true;
}

void BudgetHold::Release() {
  if (taken_ != 0) {
    budget_->Give(std::exchange(taken_, 0));
  }
}

std::unique_ptr<BudgetHold> BudgetHold::Hand() {
  auto handed = std::make_unique<BudgetHold>(budget_);
  // The old hold keeps zero, so its destructor returns nothing and the bytes are given back once,
  // by the new hold.
  handed->taken_ = std::exchange(taken_, 0);
  return handed;
}

void ConnectionTable::SetLimit(std::size_t limit) {
  std::lock_guard lock(mutex_);
  limit_ = limit;
}

ConnectionTable::Admission ConnectionTable::Admit() {
  std::function<void()> closeIdle;
  {
    std::lock_guard lock(mutex_);
    if (open_ >= limit_ && !idle_.empty()) {
      // The closing connection leaves the table once it has ended, so the count passes the limit by the
      // connections still closing.
      closeIdle = std::move(idle_.begin()->second);
      idle_.erase(idle_.begin());
    }
    // When an idle connection was chosen to close, the new one is admitted even at the limit.
    if (open_ < limit_ || closeIdle) {
      ++open_;
    } else if (refusing_ < limits::kMaxRefusingConnections) {
      ++refusing_;
      return Admission::Refused;
    } else {
      return Admission::Dropped;
    }
  }
  if (closeIdle) {
    // Run after the lock is released, so the close callback does not run under the table's mutex.
    closeIdle();
  }
  return Admission::Admitted;
}

void ConnectionTable::Leave(Admission admission) {
  std::lock_guard lock(mutex_);
  // Dropped connections were never counted, so leaving with Dropped changes nothing.
  if (admission == Admission::Admitted) {
    --open_;
  } else if (admission == Admission::Refused) {
    --refusing_;
  }
}

std::uint64_t ConnectionTable::Idle(std::function<void()> close) {
  std::lock_guard lock(mutex_);
  // Tickets only increase, so the map's first entry is always the oldest idle connection.
  const std::uint64_t ticket = nextTicket_++;
  idle_.emplace(ticket, std::move(close));
  return ticket;
}

void ConnectionTable::Busy(std::uint64_t ticket) {
  std::function<void()> close;
  std::lock_guard lock(mutex_);
  // A ticket that Admit already took, or that was busied before, is not found and is ignored.
  if (const auto found = idle_.find(ticket); found != idle_.end()) {
    close = std::move(found->second);  // destroyed after the lock, with whatever it holds
    idle_.erase(found);
  }
}

void WebSocketRegistry::Add(const ServerWebSocketConnectionPtr& connection, ServerWebSocketConnection::Impl* state) {
  std::lock_guard lock(mutex_);
  connections_.emplace(connection.get(), std::make_pair(connection, state));
}

void WebSocketRegistry::Remove(const ServerWebSocketConnection* connection) {
  {
    std::lock_guard lock(mutex_);
    connections_.erase(connection);
  }
  // Wakes WaitForClosingHandshakes so it checks its predicate again.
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
  removed_.wait_until(lock, deadline, [this] {
    // The wait ends before the deadline only when no registered connection reports
    // ShutdownRequested.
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
    // Swapped out so each End runs without the mutex, and the registry is already empty for Remove
    // calls that follow.
    connections.swap(connections_);
  }
  for (auto& [key, entry] : connections) {
    entry.second->End(entry.first);
  }
}

}  // namespace nuvesta::distributed::web
