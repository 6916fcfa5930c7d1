#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "heartbeats/heartbeat_datagram.h"
#include "heartbeats/heartbeat_listener.h"
#include "platform/local_networks.h"

namespace nuvesta::distributed::publisher_infrastructure {

// One endpoint that a server announces for itself.
struct ServerEndpointCandidate {
  std::string url;  // an origin: scheme, "://" and authority
  std::string scope;  // "loopback" or "lan"
  bool matchesSenderHost = false;  // the URL's host is the address that the heartbeat came from

  bool operator==(const ServerEndpointCandidate&) const = default;
};

struct ServerEndpoint {
  std::string url;
  std::string scope;

  bool operator==(const ServerEndpoint&) const = default;
};

// The URL under which this machine should reach the server that sent the heartbeat: a server on this
// machine by its loopback endpoint (its LAN one when it has none), a server elsewhere by its LAN endpoint
// only. A capability whose URL cannot be read is skipped, so one bad announcement never ends discovery.
std::optional<ServerEndpoint> SelectServerEndpoint(const heartbeats::HeartbeatObservation& observation,
                                                   const std::vector<std::string>& localAddresses);

// A server's own endpoint ("service" capability of protocol "nuvesta.server.v1", scope "loopback" or
// "lan"); nothing for any other capability. Fails with std::invalid_argument when the URL is not absolute
// or has no explicit host and port.
std::optional<ServerEndpointCandidate> ToServerEndpointCandidate(const heartbeats::HeartbeatCapability& capability,
                                                                 const std::string& senderHost);

// Among the candidates of exactly this scope: those on the sender's own host first, then by URL.
std::optional<ServerEndpoint> ChooseEndpointByScope(const std::vector<ServerEndpointCandidate>& candidates,
                                                    const std::string& scope);

// The host of a URL with an explicit port ("h" of "http://h:1/x", "::1" of "http://[::1]:1"); fails
// with std::invalid_argument for a URL that is not absolute or lacks an explicit host and port.
std::string ExtractUrlHost(const std::string& url);

// The host of an address text that may carry a port: (true, host), or (false, "") when there is none.
std::pair<bool, std::string> ParseAuthorityHost(const std::string& text);

// Whether the address names this machine: loopback or one of the local addresses.
bool IsLocalHost(const std::string& address, const std::vector<std::string>& localAddresses);

// Whether an entry of the list, lower-cased, equals the host (which the caller passes lower-cased).
bool MatchesAnyHostIgnoringCase(const std::vector<std::string>& addresses, const std::string& host);

// This machine's IPv4 addresses as dotted text, sorted, without repeats, "127.0.0.1" always among them.
std::vector<std::string> ListLocalIpv4Addresses(
    const platform::LocalNetworkLister& listNetworks = platform::ListLocalIpv4Networks);

}  // namespace nuvesta::distributed::publisher_infrastructure
