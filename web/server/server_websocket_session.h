#pragma once

#include <memory>

#include "web/server/server_context.h"
#include "web/server_http.h"
#include "web/server/server_websocket.h"

namespace boost::asio {
class io_context;
}

namespace nuvesta::distributed::web {

// Takes over an accepted TCP connection whose upgrade request has been read and routed to the controller:
// answers the upgrade, then runs the connection until it closes. The socket arrives as a native handle,
// which keeps Asio's types out of the headers.
void StartWebSocketSession(boost::asio::io_context& io, int nativeSocket, bool ipv6,
                           HttpServerRequestPtr upgradeRequest, std::shared_ptr<IWebSocketController> controller,
                           std::shared_ptr<ServerContext> context, ConnectionSlot slot);

}  // namespace nuvesta::distributed::web
