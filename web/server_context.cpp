#include "web/server_context.h"

#include <algorithm>

#include "web/server_websocket_impl.h"

namespace nuvesta::distributed::web {

void WebSocketRegistry::Add(const ServerWebSocketConnectionPtr& connection, ServerWebSocketConnection::Impl* state) {
  std::lock_guard lock(mutex_);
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
    connections.swap(connections_);
  }
  for (auto& [key, entry] : connections) {
    entry.second->End(entry.first);
  }
}

}  // namespace nuvesta::distributed::web
