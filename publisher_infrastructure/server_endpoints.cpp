#include "publisher_infrastructure/server_endpoints.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "contracts/url_helpers.h"

namespace nuvesta::distributed::publisher_infrastructure {
namespace {

bool IsAllDecimalDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<ServerEndpoint> SelectServerEndpoint(const heartbeats::HeartbeatObservation& observation,
                                                   const std::vector<std::string>& localAddresses) {
  const bool local = IsLocalHost(observation.sourceAddress, localAddresses);
  const std::string senderHost = ParseAuthorityHost(observation.sourceAddress).second;
  std::vector<ServerEndpointCandidate> candidates;
  for (const heartbeats::HeartbeatCapability& capability : observation.capabilities) {
    std::optional<ServerEndpointCandidate> candidate;
    try {
      candidate = ToServerEndpointCandidate(capability, senderHost);
    } catch (const std::invalid_argument&) {
      continue;
    }
    if (candidate && (local || candidate->scope != "loopback")) {
      candidates.push_back(*std::move(candidate));
    }
  }
  if (std::optional<ServerEndpoint> endpoint = ChooseEndpointByScope(candidates, local ? "loopback" : "lan")) {
    return endpoint;
  }
  return local ? ChooseEndpointByScope(candidates, "lan") : std::nullopt;
}

std::optional<ServerEndpointCandidate> ToServerEndpointCandidate(const heartbeats::HeartbeatCapability& capability,
                                                                 const std::string& senderHost) {
  const std::string& scope = capability.endpoint.scope;
  if (capability.kind != "service" || capability.protocol != "nuvesta.server.v1" ||
      (scope != "loopback" && scope != "lan")) {
    return std::nullopt;
  }
  const std::string url = contracts::AbsoluteUrlOrigin(capability.endpoint.url);
  const std::string urlHost = ExtractUrlHost(url);
  const bool matchesSenderHost =
      !senderHost.empty() && contracts::ToLowerAscii(senderHost) == contracts::ToLowerAscii(urlHost);
  return ServerEndpointCandidate{url, scope, matchesSenderHost};
}

std::optional<ServerEndpoint> ChooseEndpointByScope(const std::vector<ServerEndpointCandidate>& candidates,
                                                    const std::string& scope) {
  std::vector<ServerEndpointCandidate> matching;
  std::copy_if(candidates.begin(), candidates.end(), std::back_inserter(matching),
               [&](const ServerEndpointCandidate& candidate) { return candidate.scope == scope; });
  if (matching.empty()) {
    return std::nullopt;
  }
  const auto best = std::min_element(
      matching.begin(), matching.end(), [](const ServerEndpointCandidate& a, const ServerEndpointCandidate& b) {
        if (a.matchesSenderHost != b.matchesSenderHost) {
          return a.matchesSenderHost;
        }
        return a.url < b.url;
      });
  return ServerEndpoint{best->url, best->scope};
}

std::string ExtractUrlHost(const std::string& url) {
  const std::string origin = contracts::AbsoluteUrlOrigin(url);
  // The origin check has refused an empty authority already.
  const std::string authority = origin.substr(origin.find("://") + 3);
  if (authority.front() == '[') {
    const std::size_t closing = authority.find(']');
    if (closing == std::string::npos || closing == 1) {
      throw std::invalid_argument("URL must include a valid IPv6 host");
    }
    return authority.substr(1, closing - 1);
  }
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    throw std::invalid_argument("URL must include an explicit host and port");
  }
  return authority.substr(0, colon);
}

std::pair<bool, std::string> ParseAuthorityHost(const std::string& text) {
  if (text.empty()) {
    return {false, ""};
  }
  if (text.size() > 3 && text.front() == '[') {
    const std::size_t closing = text.find(']');
    if (closing != 1) {
      return {true, text.substr(1, closing == std::string::npos ? std::string::npos : closing - 1)};
    }
  }
  const std::size_t colon = text.find(':');
  const bool singleColon = colon != std::string::npos && text.find(':', colon + 1) == std::string::npos;
  if (singleColon && IsAllDecimalDigits(text.substr(colon + 1))) {
    const std::string host = text.substr(0, colon);
    return host.empty() ? std::pair<bool, std::string>{false, ""} : std::pair<bool, std::string>{true, host};
  }
  return {true, text};
}

bool IsLocalHost(const std::string& address, const std::vector<std::string>& localAddresses) {
  const auto [found, rawHost] = ParseAuthorityHost(address);
  if (!found) {
    return false;
  }
  const std::string host = contracts::ToLowerAscii(rawHost);
  return host == "127.0.0.1" || host == "::1" || MatchesAnyHostIgnoringCase(localAddresses, host);
}

bool MatchesAnyHostIgnoringCase(const std::vector<std::string>& addresses, const std::string& host) {
  return std::any_of(addresses.begin(), addresses.end(), [&](const std::string& address) {
    return contracts::ToLowerAscii(address) == host;
  });
}

std::vector<std::string> ListLocalIpv4Addresses(const platform::LocalNetworkLister& listNetworks) {
  std::vector<std::string> addresses{"127.0.0.1"};
  for (const platform::LocalIpv4Network& network : listNetworks()) {
    addresses.push_back(network.address);
  }
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return addresses;
}

}  // namespace nuvesta::distributed::publisher_infrastructure
