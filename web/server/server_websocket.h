#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "web/server/server_handler_pool.h"
#include "web/server_http.h"
#include "web/websocket_message_type.h"

namespace nuvesta::distributed::web {

// Thrown by a send that would pass the connection's outbound queue bounds (web/limits.h).
class WebSocketSendQueueFull : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One whole message framed as a server sends it: the frame header, made once, and the payload. A message that goes
// to many connections is framed once and its bytes are shared by all of them; each connection writes them as they
// are, without a copy.
class ServerWebSocketFrame {
 public:
  ServerWebSocketFrame(WebSocketMessageType type, std::shared_ptr<const std::string> payload);
  ServerWebSocketFrame(WebSocketMessageType type, std::string payload);

  WebSocketMessageType Type() const { return type_; }
  std::string_view Header() const { return {header_, headerBytes_}; }
  const std::string& Payload() const { return *payload_; }

 private:
  WebSocketMessageType type_;
  std::shared_ptr<const std::string> payload_;
  char header_[10];
  std::size_t headerBytes_ = 0;
};

using ServerWebSocketFramePtr = std::shared_ptr<const ServerWebSocketFrame>;

// One accepted WebSocket connection. The same shared object is handed to every callback of the connection,
// so it can serve as a map key. Every member is safe to call from any thread and never blocks on the network.
class ServerWebSocketConnection : public std::enable_shared_from_this<ServerWebSocketConnection> {
 public:
  class Impl;
  explicit ServerWebSocketConnection(std::unique_ptr<Impl> impl);
  ~ServerWebSocketConnection();
  ServerWebSocketConnection(const ServerWebSocketConnection&) = delete;
  ServerWebSocketConnection& operator=(const ServerWebSocketConnection&) = delete;

  // True from the upgrade until Shutdown is called or the connection ends.
  bool Connected() const;

  // Queues one message; messages go out in the order of the calls. Shared bytes let one encoded message go
  // to many connections without a copy each. A send on a connection that is no longer connected is dropped;
  // one that would overflow the outbound queue throws WebSocketSendQueueFull and queues nothing.
  void SendText(std::shared_ptr<const std::string> text);
  void SendText(std::string text);
  void SendBinary(std::shared_ptr<const std::string> bytes);
  void SendBinary(std::string bytes);
  // The same for a message framed already, which costs the connection no allocation.
  void Send(ServerWebSocketFramePtr frame);

  // Sends what is already queued, then a close frame with this code and reason (cut to the 123 bytes a close
  // frame can hold), and ends the connection once the peer answers or the close time-out passes. Only the
  // first call counts.
  void Shutdown(std::uint16_t code, const std::string& reason);

  // Bytes of messages queued or being written.
  std::size_t QueuedSendBytes() const;

 private:
  std::unique_ptr<Impl> impl_;
};

using ServerWebSocketConnectionPtr = std::shared_ptr<ServerWebSocketConnection>;

// While one is open on a thread, the messages that thread sends wake their connections' writers together: the wakes
// go to the network thread in one hand-over when the batch closes, and it writes to all those connections in one
// turn, rather than each connection costing a hand-over and a turn of its own. For a thread that sends one message
// to many connections, such as a publisher's fan-out; a server's own handlers send this way already. Only the
// outermost batch of a thread counts.
class ServerWebSocketSendBatch {
 private:
  const HeldNetworkSteps hold_;
};

// Receives the events of the connections on its routes. The callbacks of one connection run one at a time,
// in order (new connection, messages, closed), on the handler threads, never on a network thread. The closed
// callback runs exactly once for every connection whose new-connection callback ran.
class IWebSocketController {
 public:
  virtual ~IWebSocketController() = default;
  // After the upgrade response is out; messages sent from here follow it.
  virtual void HandleNewConnection(const HttpServerRequestPtr& upgradeRequest,
                                   const ServerWebSocketConnectionPtr& connection) = 0;
  virtual void HandleNewMessage(const ServerWebSocketConnectionPtr& connection, std::string message,
                                WebSocketMessageType type) = 0;
  virtual void HandleConnectionClosed(const ServerWebSocketConnectionPtr& connection) = 0;
};

}  // namespace nuvesta::distributed::web
