#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "web/limits.h"
#include "web/server_http.h"
#include "web/server/server_websocket.h"

namespace nuvesta::distributed::web {

struct ListenerAddress {
  std::string ip;
  std::uint16_t port = 0;
};

// What the connections of one server may hold together; the defaults are those of web/limits.h, with their reasons.
struct ServerCapacity {
  // 0: DefaultConnectionLimit of the process's descriptor limit.
  std::size_t maxConnections = 0;
  std::size_t maxConnectionsPerAddress = limits::kMaxConnectionsPerAddress;
  std::size_t receiveBudgetBytes = limits::kReceiveBudgetBytes;
  std::size_t sendBudgetBytes = limits::kSendBudgetBytes;
  std::chrono::milliseconds messageCompletionTimeout = limits::kMessageCompletionTimeout;
  std::chrono::milliseconds webSocketIdleTimeout = limits::kWebSocketIdleTimeout;
  std::chrono::milliseconds headerCompletionTimeout = limits::kHeaderCompletionTimeout;
  // How long one turn of a network thread spends on work that comes in crowds before it serves what else has come.
  std::chrono::microseconds networkTurnSlice = limits::kNetworkTurnSlice;
  // The kernel's send buffer of every connection (SO_SNDBUF), set before the socket option callback runs; 0 leaves
  // its size to the kernel.
  std::size_t socketSendBufferBytes = limits::kSocketSendBufferBytes;
};

// limits::kMaxConnections, lowered to stay limits::kDescriptorsKeptFree below the descriptor limit (and to half of a
// limit too small for that).
std::size_t DefaultConnectionLimit(std::uint64_t descriptorLimit);

// Raises the process's soft open-file limit toward its hard limit, as far as limits::kMaxConnections and
// limits::kDescriptorsKeptFree need, and returns the soft limit then in force; logs a warning when that is too low for
// limits::kMaxConnections.
std::uint64_t RaiseDescriptorLimit();

// An HTTP and WebSocket server: listeners, a routing table, network threads and a pool of handler threads.
// Configure it (threads, socket options, listeners, routes), then Run it on a thread of the caller's; Quit
// from anywhere ends Run. One application runs once.
//
// Handlers, advices and WebSocket callbacks run on the handler pool, never on a network thread, so they may
// block (on another server, or on this one through one of its own addresses) without stalling the network.
class ServerApplication {
 public:
  ServerApplication();
  // Quits and waits for a Run on another thread to return.
  ~ServerApplication();
  ServerApplication(const ServerApplication&) = delete;
  ServerApplication& operator=(const ServerApplication&) = delete;

  // Network threads; below 1 means the hardware's concurrency (at least 1). Default 1.
  void SetThreadCount(int count);
  // Called with the native handle of every accepted socket, for example to set TCP_NODELAY.
  void SetSocketOptionCallback(std::function<void(int nativeSocket)> callback);
  // Bounds the connections and what they hold while receiving.
  void SetCapacity(const ServerCapacity& capacity);

  // Binds an IPv4 or IPv6 address (optionally in brackets) and listens at once; port 0 lets the system choose.
  // A host that is not an IP address throws std::invalid_argument; a failed bind (port in use) throws
  // std::runtime_error, and the application stays usable.
  void AddListener(const std::string& host, std::uint16_t port);
  // The bound addresses in the order they were added, with the real ports. Safe from any thread.
  std::vector<ListenerAddress> Listeners() const;

  // A request meets, in this order: the pre-routing advice (every request, upgrades and OPTIONS included); for
  // a GET upgrade request, the WebSocket routes, whose expression must match the whole decoded path (the
  // first one registered wins); then the handlers. A handler pattern is a path whose "{n}" segments each match
  // one segment of the decoded path, possibly empty, and reach the handler in order; the first pattern that
  // matches path and method wins, a path that matches only with other methods answers 405, any other 404.
  // The post-handling advice runs on every answer of a handler. An exception escaping an advice or a handler
  // answers 500.
  void RegisterHandler(const std::string& pattern, std::vector<HttpMethod> methods, HttpHandler handler,
                       HandlerBlocking blocking = HandlerBlocking::MayBlock);
  void RegisterWebSocketController(const std::string& pathExpression, std::shared_ptr<IWebSocketController> controller,
                                   HandlerBlocking blocking = HandlerBlocking::MayBlock);
  void SetPreRoutingAdvice(PreRoutingAdvice advice);
  void SetPostHandlingAdvice(PostHandlingAdvice advice);

  // Serves until Quit, then stops accepting, gives WebSocket close handshakes under way up to their
  // time-out, drops the remaining connections, runs the closed callbacks of the WebSockets that were still
  // open, waits for running handlers and returns once every network and handler thread has ended. Returns at
  // once when Quit came first or when the application already ran. Configuration must be complete: the
  // setters above throw std::logic_error once Run has begun.
  void Run();
  // Ends Run; safe from any thread (handlers included), any number of times, before or during Run.
  void Quit();

  // Shuts every open WebSocket down with this code and reason.
  void CloseAllWebSockets(std::uint16_t code, const std::string& reason);

  // How long the WebSockets now gather messages before they write: it stretches while they send fast together.
  std::chrono::microseconds WebSocketSendInterval() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nuvesta::distributed::web
