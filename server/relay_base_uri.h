#pragma once

#include <cstdint>
#include <string>

namespace nuvesta::distributed::runtime::server {

// A relay source (or the server's own base URL) in the forms that connecting and comparing need.
struct NormalizedRelayUri {
  // Scheme, "://", authority and path without a trailing "/"; never a query or fragment.
  std::string baseUri;
  // baseUri with an http scheme turned into ws and https into wss.
  std::string webSocketBaseUri;
  // "/" when there is none.
  std::string path;
  // baseUri lower-cased byte by byte.
  std::string comparableBaseUri;
  // https or wss.
  bool secure = false;
  // Without IPv6 brackets, lower-cased.
  std::string host;
  // The explicit port or the scheme's default; 0 when the port text is no port number.
  std::uint16_t port = 0;
};

// Failures are GenericServerException InvalidEnvelope. Only http, https, ws and wss are accepted, and an authority
// with user information is refused: relay options are echoed by the relay routes and stored in the relay set.
NormalizedRelayUri NormalizeRelayBaseUri(const std::string& text);

}  // namespace nuvesta::distributed::runtime::server
