// The server's own heartbeat: what it announces and under which addresses.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "server/nuvesta_server.h"

namespace nuvesta::distributed::runtime::server {

using contracts::BaseUriParts;
using heartbeats::HeartbeatCapability;

heartbeats::HeartbeatAdvertisement NuvestaServer::BuildHeartbeatAdvertisement() const {
  heartbeats::HeartbeatAdvertisement advertisement;
  advertisement.displayName = options_.nodeName.empty() ? std::string(kDefaultNodeName) : options_.nodeName;
  std::string baseUrl;
  std::string listenerIp;
  {
    std::lock_guard lock(serverMutex_);
    baseUrl = BaseUrlLocked();
    listenerIp = listenerIp_;
  }
  const BaseUriParts base = contracts::SplitBaseUri(baseUrl);
  const std::vector<AdvertisedEndpoint> endpoints = AdvertisedEndpointsFor(base.host, listenerIp);
  if (options_.advertiseServerCapability) {
    advertisement.capabilities = BuildServerCapabilities(base, endpoints);
  }
  for (HeartbeatCapability& capability : BuildPublishedCapabilities(published_, base, endpoints)) {
    advertisement.capabilities.push_back(std::move(capability));
  }
  if (advertisement.capabilities.empty()) {
    throw std::invalid_argument("Server heartbeat advertisement requires at least one capability");
  }
  return advertisement;
}

// A server on a wildcard host is reached through every interface, so it announces its loopback endpoint and its LAN
// addresses; otherwise it announces the host of its base URL alone.
std::vector<AdvertisedEndpoint> NuvestaServer::AdvertisedEndpointsFor(const std::string& baseUrlHost,
                                                                      const std::string& listenerIp) const {
  if (!contracts::IsWildcardHost(options_.host)) {
    return ListAdvertisedEndpoints(options_.host, baseUrlHost, {});
  }
  return ListAdvertisedEndpoints(options_.host, listenerIp, ListLanIpv4Addresses(localNetworks_));
}

ServerInventory NuvestaServer::CollectInventory() {
  return server::CollectInventory(stateRuntime_, streamRuntime_, published_);
}

}  // namespace nuvesta::distributed::runtime::server
