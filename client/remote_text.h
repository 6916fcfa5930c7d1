#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "web/client/client_websocket.h"

namespace nuvesta::distributed::runtime::client {

inline constexpr std::size_t kRemoteTextLimit = 512;

// Text chosen by a remote peer, made fit for an error message or a log line: control characters are
// escaped so that the peer cannot forge lines, and the escaped text is cut to at most kRemoteTextLimit
// bytes (the cut marked with the original length) so that it cannot flood them either.
std::string CapRemoteText(std::string_view text);

// A peer's close of a WebSocket for a message or a log line: its code, then its reason as CapRemoteText makes it (a
// reason that is not UTF-8 is replaced by a note saying so).
std::string DescribeCloseStatus(const web::WebSocketCloseStatus& status);

}  // namespace nuvesta::distributed::runtime::client
