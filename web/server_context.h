#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "web/limits.h"
#include "web/server_application.h"
#include "web/server_handler_pool.h"
#include "web/server_router.h"
#include "web/server_websocket.h"

namespace nuvesta::distributed::web {

// Every step from another thread into the network side (answering a request, waking a WebSocket writer) runs
// inside this gate. Once the server closes it, nothing outside the network threads holds a network object any
// more, so the network side can be torn down while users still hold requests, callbacks and connections. Steps
// of several threads run side by side: an answer being written does not hold up the others.
class NetworkGate {
 public:
  template <typename Step>
  void RunIfOpen(Step&& step) {
    std::shared_lock lock(mutex_);
    if (open_) {
      step();
    }
  }

  void Close() {
    std::unique_lock lock(mutex_);
    open_ = false;
  }

 private:
  std::shared_mutex mutex_;
  bool open_ = true;
};

// The open WebSocket connections of a server.
class WebSocketRegistry {
 public:
  void Add(const ServerWebSocketConnectionPtr& connection, ServerWebSocketConnection::Impl* state);
  void Remove(const ServerWebSocketConnection* connection);
  std::vector<ServerWebSocketConnectionPtr> Connections() const;
  // Waits until no registered connection is in its close handshake, or until the deadline.
  void WaitForClosingHandshakes(std::chrono::steady_clock::time_point deadline);
  // Ends every connection that is still registered (each one's closed callback is posted) and forgets them.
  void EndAll();

 private:
  mutable std::mutex mutex_;
  std::condition_variable removed_;
  std::unordered_map<const ServerWebSocketConnection*,
                     std::pair<ServerWebSocketConnectionPtr, ServerWebSocketConnection::Impl*>>
      connections_;
};

// The bytes that all connections of a server may hold while receiving (limits::kReceiveBudgetBytes).
class ReceiveBudget {
 public:
  explicit ReceiveBudget(std::size_t bytes) : available_(bytes) {}
  ReceiveBudget(const ReceiveBudget&) = delete;
  ReceiveBudget& operator=(const ReceiveBudget&) = delete;

  // All or nothing.
  bool TryTake(std::size_t bytes);
  void Give(std::size_t bytes) { available_ += bytes; }
  std::size_t Available() const { return available_.load(); }

 private:
  std::atomic<std::size_t> available_;
};

// What one connection holds of the receive budget for the message it receives: the bytes beyond its own free
// allowance (limits::kUnbudgetedBytesPerConnection). Gives them back when released or destroyed.
class BudgetHold {
 public:
  explicit BudgetHold(std::shared_ptr<ReceiveBudget> budget) : budget_(std::move(budget)) {}
  ~BudgetHold() { Release(); }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;

  // Takes from the budget what holding heldBytes needs beyond what this hold has; false, keeping what it had, when
  // the budget cannot give that much.
  bool Cover(std::size_t heldBytes);
  void Release();
  // Moves what this hold has taken into a new hold (for the handler of a received message) and keeps none.
  std::unique_ptr<BudgetHold> Hand();

 private:
  std::shared_ptr<ReceiveBudget> budget_;
  std::size_t taken_ = 0;
};

// The open connections of a server against its limit, and those of them idle, waiting for their next request,
// which may be closed to make room for a new one.
class ConnectionTable {
 public:
  enum class Admission { Admitted, Refused, Dropped };

  // Set before the server accepts.
  void SetLimit(std::size_t limit);
  // A new connection: admitted within the limit, or after the longest idle connection was told to close; else
  // to be refused with an answer, or dropped at once when too many refusals are under way.
  Admission Admit();
  void Leave(Admission admission);

  // close is called, on any thread, when the connection is chosen to make room; it must end the connection. Returns
  // a ticket for Busy, which ends the idle time.
  std::uint64_t Idle(std::function<void()> close);
  void Busy(std::uint64_t ticket);

 private:
  std::mutex mutex_;
  std::size_t limit_ = limits::kMaxConnections;
  std::size_t open_ = 0;
  std::size_t refusing_ = 0;
  std::uint64_t nextTicket_ = 1;
  // By ticket, so the first is the longest idle.
  std::map<std::uint64_t, std::function<void()>> idle_;
};

// Holds an admitted or refused connection's place in the table for the connection's life, through an upgrade too.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<ConnectionTable> table, ConnectionTable::Admission admission)
      : table_(std::move(table)), admission_(admission) {}
  ~ConnectionSlot() {
    if (table_) table_->Leave(admission_);
  }
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::shared_ptr<ConnectionTable> table_;
  ConnectionTable::Admission admission_;
};

// What the network sessions of one server share. Built by the application, which keeps it until it is
// destroyed; sessions and callbacks keep it alive beyond that through shared ownership.
struct ServerContext {
  ServerRouter router;
  std::shared_ptr<HandlerPool> handlers;
  std::shared_ptr<NetworkGate> gate = std::make_shared<NetworkGate>();
  WebSocketRegistry webSockets;
  // Called with the native handle of every accepted socket.
  std::function<void(int)> socketOptionHook;
  ServerCapacity capacity;
  std::shared_ptr<ReceiveBudget> receiveBudget;
  const std::shared_ptr<ConnectionTable> connections = std::make_shared<ConnectionTable>();
};

}  // namespace nuvesta::distributed::web
