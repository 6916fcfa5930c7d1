#pragma once

#include <string>
#include <utility>

namespace nuvesta::distributed::runtime::client {

// Splits a request path into (origin, target). A relative path goes to baseOrigin with a leading "/";
// an absolute "http://", "https://", "ws://" or "wss://" URL, its scheme in any case, names its own origin
// (with the scheme in lower case, WebSocket schemes becoming their HTTP twins) and loses its fragment. An empty path throws std::invalid_argument
// "path is required".
std::pair<std::string, std::string> ResolveRequestTarget(const std::string& baseOrigin, const std::string& path);

// Every byte other than letters, digits, "-", ".", "_" and "~" written as "%" and two upper-case hex
// digits: a name taken into a path this way reaches its server as exactly one segment.
std::string PercentEncodePathSegment(const std::string& segment);

// "http://" becomes "ws://" and "https://" becomes "wss://"; any other text is returned unchanged.
std::string ToWebSocketUrl(const std::string& url);

}  // namespace nuvesta::distributed::runtime::client
