#pragma once

#include <optional>
#include <string>

#include "server/nuvesta_server.h"
#include "web/server_http.h"
#include "web/server/server_websocket.h"

namespace nuvesta::distributed::runtime::server {

// The "maxRateHz" query parameter of a stream socket; nothing (no rate limit) when it is absent or not above 0.
// A value that is not a finite decimal number ("abc", "0x10", "nan") throws std::invalid_argument naming the
// parameter: read as no limit, or as a hexadecimal number, it would quietly mean something else than was asked.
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
