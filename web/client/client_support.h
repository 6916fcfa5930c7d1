#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "web/limits.h"
#include "web/target_address.h"

// Helpers that the HTTP and the WebSocket client share: where a URL leads, and what may go on the wire.
namespace nuvesta::distributed::web {

// The largest response body or WebSocket message a client accepts: what the server accepts from a peer.
inline constexpr std::size_t kMaxClientMessageBytes = limits::kMaxRequestBodyBytes;

// The largest status line and header fields of an answer a client accepts (Beast's own default), and the most that
// each chunk line (with its extensions) and the trailer fields of a chunked answer may hold, and that the answer to a
// WebSocket upgrade may hold whole: a server's answers hold a few hundred bytes of them, while a server that never
// ended one would otherwise have the client keep all it sends until the request's time-out.
inline constexpr std::size_t kMaxClientHeaderBytes = 8 * 1024;

struct ClientEndpoint {
  bool secure = false;
  std::string host;        // without IPv6 brackets: what name resolution and TLS are given
  std::uint16_t port = 0;  // the explicit port, or the scheme's default
  std::string hostHeader;  // the Host field: the host as written, with the port unless it is the default
};

// Reads "scheme://host[:port]" followed by anything: only the scheme and the authority count, so a
// base URL with a path prefix leads to the same endpoint. The scheme (any case) must be plainScheme or
// secureScheme; anything else, a missing host, a bad port, spaces or control characters throw
// std::invalid_argument.
ClientEndpoint ParseClientEndpoint(std::string_view url, std::string_view plainScheme, std::string_view secureScheme);

// A request target ("/path?query") must be non-empty and free of spaces and control characters, which
// would end the request line early; otherwise std::invalid_argument.
void RequireValidRequestTarget(std::string_view target);

// A header name must be an HTTP token and a value must hold no control character but tab, so that
// neither can start a header of its own; otherwise std::invalid_argument.
void RequireValidHeader(std::string_view name, std::string_view value);

using platform::DeadlineAfter;

// The resolved addresses that the rule lets a client connect to, in their order.
template <typename Endpoint, typename Results>
std::vector<Endpoint> AllowedEndpoints(const Results& resolved, TargetAddressRule rule) {
  std::vector<Endpoint> allowed;
  for (const auto& entry : resolved) {
    const Endpoint endpoint = entry.endpoint();
    if (rule == TargetAddressRule::Any || !SpecialPurposeAddressKind(endpoint.address().to_string())) {
      allowed.push_back(endpoint);
    }
  }
  return allowed;
}

}  // namespace nuvesta::distributed::web
