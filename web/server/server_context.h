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
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "web/limits.h"
#include "web/memory_budget.h"
#include "web/server/server_application.h"
#include "web/server/server_handler_pool.h"
#include "web/server/server_router.h"
#include "web/server/server_websocket.h"
#include "web/server/turn_queue.h"
#include "web/server/websocket_send_pace.h"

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

// The open connections of a server against its limit and each client address's share of it, and those of them idle,
// waiting for their next request, which may be closed to make room for a new one.
class ConnectionTable {
 public:
  enum class Admission { Admitted, Refused, RefusedForAddress, Dropped };

  // Set before the server accepts.
  void SetLimits(std::size_t limit, std::size_t perAddressLimit);
  // Called, outside the table's lock, whenever the open connections have fallen to half their highest number since
  // the last call, and by at least kConnectionsGoneBeforeMemoryRelease: a crowd has left. Set before the server
  // accepts.
  void SetOnCrowdLeft(std::function<void()> onCrowdLeft);
  // A new connection from the address: admitted within the limits, or after the longest idle connection (of the
  // address, when the address has used its share up) was told to close; else to be refused with an answer, or
  // dropped at once when too many refusals are under way.
  Admission Admit(const std::string& address);
  void Leave(Admission admission, const std::string& address);
  // True when the next connection from the address would meet a limit (the server's or the address's).
  bool AtLimit(const std::string& address);

  // close is called, on any thread, when the connection is chosen to make room; it must end the connection. Returns
  // a ticket for Busy, which ends the idle time.
  std::uint64_t Idle(const std::string& address, std::function<void()> close);
  void Busy(std::uint64_t ticket);

 private:
  struct IdleConnection {
    std::string address;
    std::function<void()> close;
  };

  // Under the mutex: takes the close of the longest idle connection (of the address, unless empty) off the table.
  std::function<void()> TakeLongestIdle(const std::string& address);
  Admission Refusal(Admission kind);

  std::mutex mutex_;
  std::size_t limit_ = limits::kMaxConnections;
  std::size_t perAddressLimit_ = limits::kMaxConnectionsPerAddress;
  std::size_t open_ = 0;
  std::size_t highestOpen_ = 0;  // since onCrowdLeft_ was last called
  std::function<void()> onCrowdLeft_;
  std::unordered_map<std::string, std::size_t> openPerAddress_;
  std::size_t refusing_ = 0;
  std::uint64_t nextTicket_ = 1;
  // By ticket, so the first is the longest idle.
  std::map<std::uint64_t, IdleConnection> idle_;
};

// Holds an admitted or refused connection's place in the table for the connection's life, through an upgrade too.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<ConnectionTable> table, ConnectionTable::Admission admission, std::string address)
      : table_(std::move(table)), admission_(admission), address_(std::move(address)) {}
  ~ConnectionSlot() {
    if (table_) table_->Leave(admission_, address_);
  }
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  const std::string& Address() const { return address_; }

 private:
  std::shared_ptr<ConnectionTable> table_;
  ConnectionTable::Admission admission_;
  std::string address_;
};

// What the network sessions of one server share. Built by the application, which keeps it until it is
// destroyed; sessions and callbacks keep it alive beyond that through shared ownership.
struct ServerContext {
  ServerRouter router;
  std::shared_ptr<HandlerPool> handlers;
  std::shared_ptr<NetworkGate> gate = std::make_shared<NetworkGate>();
  // Runs steps that a thread held (HeldNetworkSteps) on a network thread, in order, while the gate is open.
  HeldNetworkSteps::NetworkSide runHeldSteps;
  // The upgrades of the server's connections, started a share per turn of the network thread.
  std::shared_ptr<TurnQueue> upgrades;
  // The network work that comes in crowds (writes to many sockets, reads of large messages and of what is discarded,
  // the ends of connections whose time ran out together), a share per turn of the network thread.
  std::shared_ptr<TurnQueue> turns;
  WebSocketRegistry webSockets;
  // Called with the native handle of every accepted socket.
  std::function<void(int)> socketOptionHook;
  ServerCapacity capacity;
  std::shared_ptr<MemoryBudget> receiveBudget;
  std::shared_ptr<MemoryBudget> sendBudget;
  const std::shared_ptr<ConnectionTable> connections = std::make_shared<ConnectionTable>();
  // Set before the server accepts. With one network thread a connection's handlers run one at a time anyway, and
  // its sockets and timers do without a strand: no lock and no extra hand-over for each of its steps.
  bool oneNetworkThread = true;
  WebSocketSendPace sendPace;
};

}  // namespace nuvesta::distributed::web
