#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// Relays and sink attaches connect where a remote caller pointed them, so some addresses they never reach: a host
// that is a link-local, unspecified, broadcast or multicast address throws GenericServerException InvalidEnvelope,
// "<what> names the <kind> address <host>, which this server does not connect to". Host names are checked once
// resolved, when the connection is made.
void RequireOrdinaryTargetHost(const std::string& what, const std::string& host);

// The same for the host as written and then for each address it resolved to (web::ResolveTargetAddresses), so that
// every spelling of a refused address is refused before anything connects: "<what> host <host> resolves to the
// <kind> address <address>, which this server does not connect to".
void RequireOrdinaryTargetAddresses(const std::string& what, const std::string& host,
                                    const std::vector<std::string>& addresses);

}  // namespace nuvesta::distributed::runtime::server
