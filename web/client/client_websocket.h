#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "web/client/client_result.h"
#include "web/event_loop.h"
#include "web/limits.h"
#include "web/memory_budget.h"
#include "web/server_http.h"
#include "web/target_address.h"
#include "web/websocket_message_type.h"

namespace nuvesta::distributed::web {

// How a connection ended.
struct WebSocketCloseStatus {
  // The peer's close code; 1005 when its close frame carried none, 1006 when the connection ended
  // without a close frame (dropped, broken, idle or shut down). When this client ended the connection
  // because the peer sent too much or too slowly, the code this client closed with: 1009 a message
  // over maxMessageBytes, 1013 the receive budget used up, 1008 a message not completed in time.
  std::uint16_t code = 1006;
  // The peer's close reason, for 1006 what ended the connection, or what this client refused.
  std::string reason;
};

struct WebSocketConnectOptions {
  std::string target = "/";  // path and query of the upgrade request
  // Fields added to the upgrade request; a later field of the same name replaces an earlier one.
  HttpHeaderList headers{};
  // Bounds resolving, connecting, the TLS and the upgrade handshake together, and later the wait for
  // the peer's answer to a close.
  std::chrono::milliseconds timeout{10000};
  // 0: none. Otherwise a ping goes out after half of it without anything received, and the connection
  // ends (1006) when nothing arrives for all of it, so a half-open connection is noticed.
  std::chrono::milliseconds idleTimeout{0};
  // Which of the resolved addresses the client connects to; a host with none allowed fails with RefusedAddress.
  TargetAddressRule addressRule = TargetAddressRule::Any;
  // The largest message received.
  std::size_t maxMessageBytes = limits::kMaxWebSocketMessageBytes;
  // From its first bytes on, a received message must be complete within this time.
  std::chrono::milliseconds messageCompletionTimeout = limits::kMessageCompletionTimeout;
  // What the message being received may hold, shared with other clients; null: the budget that all
  // clients of the process share (limits::kClientReceiveBudgetBytes).
  std::shared_ptr<MemoryBudget> receiveBudget = nullptr;
};

// Every callback runs on the client's loop thread.
struct WebSocketCallbacks {
  // Once per Connect: Ok when the upgrade succeeded, else why the attempt failed.
  std::function<void(RequestResult)> onConnect;
  // Each text or binary message, in order of arrival; control frames are answered and not passed on.
  std::function<void(std::string message, WebSocketMessageType type)> onMessage;
  // Once, when a connection that had opened ends, whoever ended it.
  std::function<void(const WebSocketCloseStatus&)> onClose;
};

// A WebSocket client of one origin ("ws://host[:port]" or "wss://..."; a path after the authority is
// ignored, the request target is given to Connect). wss verifies the peer as the HTTP client does.
// Any thread may call every member; nothing is called back once Stop (or the destructor) has
// returned, except a callback that was already running.
class WebSocketClient {
 public:
  // Throws std::invalid_argument for a URL of another scheme or without a valid host and port, and
  // std::runtime_error when TLS cannot be set up.
  WebSocketClient(EventLoop loop, std::string_view url);
  // Stops the client; safe on any thread, its loop's included.
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Starts the one connection attempt of this client. A target with spaces or control characters, or a header
  // that RequireValidHeader refuses, throws std::invalid_argument, a second call std::logic_error.
  void Connect(WebSocketConnectOptions options, WebSocketCallbacks callbacks);
  // Queues a message; messages go out in order. Dropped unless the connection is open.
  void Send(std::string message, WebSocketMessageType type);
  // Starts the closing handshake after the queued messages; onClose reports its end. Does nothing
  // unless the connection is open. A code that may not be sent (1000-1003, 1007-1013 and 3000-4999
  // may) or a reason over 123 bytes throws std::invalid_argument.
  void Close(std::uint16_t code, std::string reason);
  // Drops the connection at once, without a closing handshake and without callbacks.
  void Stop();

 private:
  struct Impl;
  EventLoop loop_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nuvesta::distributed::web
