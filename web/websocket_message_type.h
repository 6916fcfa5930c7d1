#pragma once

namespace nuvesta::distributed::web {

// What a WebSocket message carries, as its opcode says; both the server's connections and the client use it.
enum class WebSocketMessageType { Text, Binary };

}  // namespace nuvesta::distributed::web
