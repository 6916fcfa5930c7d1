#pragma once

#include <optional>
#include <string>

#include "server/nuvesta_server.h"
#include "web/server_http.h"
#include "web/server/server_websocket.h"

namespace nuvesta::distributed::runtime::server {

// The "maxRateHz" query parameter of a stream socket, read as a whole number of the double range as the C library
// reads it ("2.5", "1e1", "0x10"); nothing (no rate limit) when it is absent, unreadable ("abc", "5x", "1e999"),
// not above 0, NaN or infinite. A reader with a typo in its query still gets its stream, at the full rate.
std::optional<double> ReadMaxRateHz(const web::HttpServerRequest& request);

// "/ws/state/" and a state name: pushes every version of the state; takes no messages.
class NuvestaServer::StateSubscribeWebSocketController final : public web::IWebSocketController {
 public:
  void HandleNewConnection(const web::HttpServerRequestPtr& upgradeRequest,
                           const web::ServerWebSocketConnectionPtr& connection) override;
  void HandleNewMessage(const web::ServerWebSocketConnectionPtr& connection, std::string message,
                        web::WebSocketMessageType type) override;
  void HandleConnectionClosed(const web::ServerWebSocketConnectionPtr& connection) override;
};

// "/ws/" and a stream name: delivers the stream's envelopes and publishes the envelopes that the peer sends.
class NuvestaServer::StreamWebSocketController final : public web::IWebSocketController {
 public:
  void HandleNewConnection(const web::HttpServerRequestPtr& upgradeRequest,
                           const web::ServerWebSocketConnectionPtr& connection) override;
  void HandleNewMessage(const web::ServerWebSocketConnectionPtr& connection, std::string message,
                        web::WebSocketMessageType type) override;
  void HandleConnectionClosed(const web::ServerWebSocketConnectionPtr& connection) override;
};

}  // namespace nuvesta::distributed::runtime::server
