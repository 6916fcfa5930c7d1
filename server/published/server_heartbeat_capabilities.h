#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

#include "contracts/descriptors.h"
#include "contracts/url_helpers.h"
#include "heartbeats/heartbeat_datagram.h"
#include "platform/local_networks.h"
#include "server/published/published_registry.h"
#include "server/state/state_runtime.h"
#include "server/streams/stream_runtime.h"

namespace nuvesta::distributed::runtime::server {

inline constexpr std::string_view kServiceCapabilityProtocol = "nuvesta.server.v1";
inline constexpr std::string_view kSourceCapabilityProtocol = "nuvesta.publisher-attach.v1";
inline constexpr std::string_view kSinkCapabilityProtocol = "nuvesta.sink.v1";

// One address under which the server announces each of its capabilities.
struct AdvertisedEndpoint {
  std::string host;   // without brackets
  std::string scope;  // "loopback" or "lan"

  friend bool operator==(const AdvertisedEndpoint&, const AdvertisedEndpoint&) = default;
};

// What GET "/__nuvesta/inventory" lists.
struct ServerInventory {
  std::vector<StateListEntry> states;
  std::vector<StreamListEntry> streams;
};

// The host of the server's own URLs: the listener's address, or a loopback host that reaches a wildcard listener.
std::string ListenerHostToUrlHost(const std::string& configuredHost, const std::string& listenerIp);
// "::1" for an IPv6 wildcard listener (or configured host), else "127.0.0.1".
std::string LoopbackHostFor(const std::string& configuredHost, const std::string& listenerHost);
// IPv6 literals in brackets; any other host unchanged.
std::string FormatUrlHost(const std::string& host);
// Sorted by bytes, repeats removed.
std::vector<std::string> SortUniqueStrings(std::vector<std::string> values);

// Appends the pair unless the host is empty or the same pair is already listed; "localhost" becomes 127.0.0.1.
void AddAdvertisedEndpoint(std::vector<AdvertisedEndpoint>& endpoints, const std::string& host,
                           const std::string& scope);
// A specific listener host gives that one endpoint. A wildcard listener gives the configured host when that is
// specific, else its loopback endpoint followed by one "lan" endpoint per LAN address.
std::vector<AdvertisedEndpoint> ListAdvertisedEndpoints(const std::string& configuredHost,
                                                        const std::string& listenerHost,
                                                        const std::vector<std::string>& lanAddresses);
// The IPv4 addresses of this machine's interfaces, sorted, without repeats; interfaces flagged loopback are left
// out. An interface list that cannot be read gives an empty list.
std::vector<std::string> ListLanIpv4Addresses(const platform::LocalNetworkLister& localNetworks);

// Summary metadata of a source or sink capability; the descriptor validators' std::invalid_argument propagates.
Json::Value BuildSourceCapabilityMetadata(const std::vector<contracts::SourceDeviceDescriptor>& devices);
Json::Value BuildSinkCapabilityMetadata(const std::vector<contracts::SinkDeviceDescriptor>& devices);

// One "service" capability per endpoint, each on the base URL's scheme and port.
std::vector<heartbeats::HeartbeatCapability> BuildServerCapabilities(
    const contracts::BaseUriParts& base, const std::vector<AdvertisedEndpoint>& endpoints);
// One "source" capability per published source and endpoint, then one "sink" capability per published sink and
// endpoint, both in ascending id order. The registry lock is held only to copy the entries.
std::vector<heartbeats::HeartbeatCapability> BuildPublishedCapabilities(
    const PublishedRegistry& registry, const contracts::BaseUriParts& base,
    const std::vector<AdvertisedEndpoint>& endpoints);

// Whether a published source has a value on this stream, or a published sink reads it. Takes publishedMutex.
bool IsAnnouncedStream(const PublishedRegistry& registry, const std::string& streamName);

// The states in the state runtime's order; the streams published and not forgotten, of every published source value and of
// every published sink, each (stream name, payload type) pair once, sorted. Takes one lock at a time.
ServerInventory CollectInventory(ServerStateRuntime& stateRuntime, const ServerStreamRuntime& streamRuntime,
                                 const PublishedRegistry& registry);

}  // namespace nuvesta::distributed::runtime::server
