#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "web/server_handler_pool.h"
#include "web/server_router.h"
#include "web/server_websocket.h"

namespace nuvesta::distributed::web {

// Every step from another thread into the network side (answering a request, waking a WebSocket writer) runs
// inside this gate. Once the server closes it, nothing outside the network threads holds a network object any
// more, so the network side can be torn down while users still hold requests, callbacks and connections.
class NetworkGate {
 public:
  template <typename Step>
  void RunIfOpen(Step&& step) {
    std::lock_guard lock(mutex_);
    if (open_) {
      step();
    }
  }

  void Close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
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

// What the network sessions of one server share. Built by the application, which keeps it until it is
// destroyed; sessions and callbacks keep it alive beyond that through shared ownership.
struct ServerContext {
  ServerRouter router;
  std::shared_ptr<HandlerPool> handlers;
  std::shared_ptr<NetworkGate> gate = std::make_shared<NetworkGate>();
  WebSocketRegistry webSockets;
  // Called with the native handle of every accepted socket.
  std::function<void(int)> socketOptionHook;
};

}  // namespace nuvesta::distributed::web
