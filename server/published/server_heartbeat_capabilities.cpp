/*
 * Works out what the server announces about itself: the host its own URLs use, the endpoints (host
 * plus "loopback" or "lan" scope) it advertises, summary metadata for published sources and sinks,
 * the heartbeat capability lists, and the inventory of states and streams. BuildServerCapabilities
 * and BuildPublishedCapabilities join the endpoints from ListAdvertisedEndpoints with the base
 * URL's scheme prefix and port. Reads of the published registry hold publishedMutex only while
 * copying entries or scanning stream names.
 */
#include "server/published/server_heartbeat_capabilities.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

namespace nuvesta::distributed::runtime::server {
namespace {

using contracts::BaseUriParts;
using heartbeats::HeartbeatCapability;

constexpr const char* kLoopbackScope = "loopback";
constexpr const char* kLanScope = "lan";

// Any host that is not a loopback address, a host name included, is scoped "lan".
const char* ScopeOf(const std::string& host) {
  return contracts::IsLoopbackAddress(host) ? kLoopbackScope : kLanScope;
}

// Sorting and removing repeats makes the metadata arrays independent of device and value order.
Json::Value ToJsonArray(std::vector<std::string> values) {
  Json::Value array(Json::arrayValue);
  for (std::string& value : SortUniqueStrings(std::move(values))) {
    array.append(std::move(value));
  }
  return array;
}

// Calls found(stream name, payload type) for every value of every published source and for every published sink,
// under publishedMutex, until it answers true; answers whether it did.
template <typename Found>
bool AnyAnnouncedStream(const PublishedRegistry& registry, Found found) {
  // found runs while publishedMutex is held, and sources are scanned before sinks.
  std::lock_guard lock(registry.publishedMutex);
  for (const auto& [id, source] : registry.publishedSources) {
    for (const contracts::SourceDeviceDescriptor& device : source.devices) {
      for (const contracts::SourceValueDescriptor& value : device.values) {
        if (found(value.streamName, value.payloadType)) {
          return true;
        }
      }
    }
  }
  return std::any_of(registry.publishedSinks.begin(), registry.publishedSinks.end(),
                     [&found](const auto& sink) { return found(sink.second.streamName, sink.second.payloadType); });
}

std::string EndpointBase(const BaseUriParts& base, const AdvertisedEndpoint& endpoint) {
  return base.schemePrefix + FormatUrlHost(endpoint.host) + ":" + base.port;
}

HeartbeatCapability MakeCapability(std::string_view kind, std::string_view protocol, std::string url,
                                   const AdvertisedEndpoint& endpoint, Json::Value metadata) {
  HeartbeatCapability capability;
  capability.kind = kind;
  capability.protocol = protocol;
  capability.endpoint.url = std::move(url);
  capability.endpoint.scope = endpoint.scope;
  capability.metadata = std::move(metadata);
  return capability;
}

// Copies of id and metadata let capabilities be built after the registry lock is released; entries
// order by id alone.
struct PublishedEntry {
  std::string id;
  Json::Value metadata;

  bool operator<(const PublishedEntry& other) const { return id < other.id; }
};

template <typename Map>
std::vector<PublishedEntry> CopyEntries(const Map& entries) {
  std::vector<PublishedEntry> copies;
  copies.reserve(entries.size());
  for (const auto& [id, entry] : entries) {
    copies.push_back({id, entry.metadata});
  }
  return copies;
}

// One capability of the given kind per entry and endpoint, entries in ascending id order.
void AppendPublishedCapabilities(std::vector<HeartbeatCapability>& capabilities, std::vector<PublishedEntry> entries,
                                 std::string_view kind, std::string_view protocol,
                                 const std::function<std::string(const std::string&, const std::string&)>& urlOf,
                                 const BaseUriParts& base, const std::vector<AdvertisedEndpoint>& endpoints) {
  // Sorting here makes the capability order ascending by id, whatever order the registry container
  // yields.
  std::sort(entries.begin(), entries.end());
  for (const PublishedEntry& entry : entries) {
    // The std::invalid_argument thrown here is not caught by BuildPublishedCapabilities, so one
    // bad entry fails the whole build.
    if (!entry.metadata.isObject()) {
      throw std::invalid_argument("published capability metadata must be a JSON object");
    }
    for (const AdvertisedEndpoint& endpoint : endpoints) {
      // urlOf gets the endpoint's base and the raw id; both URL builders passed in by
      // BuildPublishedCapabilities percent-encode the id themselves.
      capabilities.push_back(
          MakeCapability(kind, protocol, urlOf(EndpointBase(base, endpoint), entry.id), endpoint, entry.metadata));
    }
  }
}

}  // namespace

std::string ListenerHostToUrlHost(const std::string& configuredHost, const std::string& listenerIp) {
  std::string listener = contracts::StripIpv6Brackets(listenerIp);
  // A specific listener address wins after StripIpv6Brackets; only an empty or wildcard listener
  // falls back to the configured host.
  if (!listener.empty() && !contracts::IsWildcardHost(listenerIp)) {
    return listener;
  }
  const std::string configured = contracts::NormalizeHost(configuredHost);
  if (configured == "localhost") {
    return "localhost";
  }
  if (configured == "::") {
    return "::1";
  }
  if (contracts::IsWildcardHost(configured)) {
    return "127.0.0.1";
  }
  // A specific configured host such as "myhost" is returned with TrimHostBrackets applied.
  return contracts::TrimHostBrackets(configuredHost);
}

std::string LoopbackHostFor(const std::string& configuredHost, const std::string& listenerHost) {
  const std::string listener = contracts::NormalizeHost(listenerHost);
  const std::string& decisive = listener.empty() ? contracts::NormalizeHost(configuredHost) : listener;
  return decisive == "::" ? "::1" : "127.0.0.1";
}

std::string FormatUrlHost(const std::string& host) {
  // Any colon is taken as an IPv6 literal, so "fe80::1" becomes "[fe80::1]"; an already bracketed
  // host is left as it is.
  if (host.find(':') != std::string::npos && !host.starts_with('[')) {
    return "[" + host + "]";
  }
  return host;
}

std::vector<std::string> SortUniqueStrings(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

void AddAdvertisedEndpoint(std::vector<AdvertisedEndpoint>& endpoints, const std::string& host,
                           const std::string& scope) {
  AdvertisedEndpoint endpoint{contracts::NormalizeLocalhost(host), scope};
  if (endpoint.host.empty() || std::find(endpoints.begin(), endpoints.end(), endpoint) != endpoints.end()) {
    return;
  }
  endpoints.push_back(std::move(endpoint));
}

std::vector<AdvertisedEndpoint> ListAdvertisedEndpoints(const std::string& configuredHost,
                                                        const std::string& listenerHost,
                                                        const std::vector<std::string>& lanAddresses) {
  std::vector<AdvertisedEndpoint> endpoints;
  const std::string listener = contracts::StripIpv6Brackets(listenerHost);
  // A specific listener gives exactly one endpoint and ignores the LAN addresses.
  if (!listener.empty() && !contracts::IsWildcardHost(listener)) {
    const std::string host = contracts::NormalizeLocalhost(listener);
    AddAdvertisedEndpoint(endpoints, host, ScopeOf(host));
    return endpoints;
  }
  // With a wildcard listener, a specific configured host is likewise the only endpoint.
  if (!contracts::IsWildcardHost(configuredHost)) {
    const std::string host = contracts::NormalizeLocalhost(configuredHost);
    AddAdvertisedEndpoint(endpoints, host, ScopeOf(host));
    return endpoints;
  }
  AddAdvertisedEndpoint(endpoints, LoopbackHostFor(configuredHost, listenerHost), kLoopbackScope);
  for (const std::string& address : SortUniqueStrings(lanAddresses)) {
    if (address.empty() || contracts::IsWildcardHost(address) || contracts::IsLoopbackAddress(address)) {
      continue;
    }
    AddAdvertisedEndpoint(endpoints, address, kLanScope);
  }
  return endpoints;
}

std::vector<std::string> ListLanIpv4Addresses(const platform::LocalNetworkLister& localNetworks) {
  std::vector<std::string> addresses;
  for (platform::LocalIpv4Network& network : localNetworks()) {
    // Each network's address is moved out of the lister's result; an address repeated across
    // interfaces collapses to one.
    if (!network.loopback) {
      addresses.push_back(std::move(network.address));
    }
  }
  return SortUniqueStrings(std::move(addresses));
}

Json::Value BuildSourceCapabilityMetadata(const std::vector<contracts::SourceDeviceDescriptor>& devices) {
  contracts::ValidateSourceDescriptor(devices);
  contracts::ValidateUniqueSourcePaths(devices);
  // Classes, shapes and semantics are pooled across all devices, so two devices of one class list
  // that class once.
  std::vector<std::string> deviceClasses;
  std::vector<std::string> valueShapes;
  std::vector<std::string> valueSemantics;
  for (const contracts::SourceDeviceDescriptor& device : devices) {
    deviceClasses.push_back(device.deviceClass);
    for (const contracts::SourceValueDescriptor& value : device.values) {
      valueShapes.push_back(value.shape);
      valueSemantics.push_back(value.semantic);
    }
  }
  Json::Value metadata(Json::objectValue);
  metadata["deviceClasses"] = ToJsonArray(std::move(deviceClasses));
  metadata["valueShapes"] = ToJsonArray(std::move(valueShapes));
  metadata["valueSemantics"] = ToJsonArray(std::move(valueSemantics));
  return metadata;
}

Json::Value BuildSinkCapabilityMetadata(const std::vector<contracts::SinkDeviceDescriptor>& devices) {
  contracts::ValidateSinkDescriptor(devices);
  contracts::ValidateUniqueSinkPaths(devices);
  std::vector<std::string> deviceClasses;
  std::vector<std::string> valueShapes;
  std::vector<std::string> valueSemantics;
  // Sinks also summarize payload types, which source metadata leaves out.
  std::vector<std::string> payloadTypes;
  for (const contracts::SinkDeviceDescriptor& device : devices) {
    deviceClasses.push_back(device.deviceClass);
    for (const contracts::SinkValueDescriptor& value : device.values) {
      valueShapes.push_back(value.shape);
      valueSemantics.push_back(value.semantic);
      payloadTypes.push_back(value.payloadType);
    }
  }
  Json::Value metadata(Json::objectValue);
  metadata["deviceClasses"] = ToJsonArray(std::move(deviceClasses));
  metadata["valueShapes"] = ToJsonArray(std::move(valueShapes));
  metadata["valueSemantics"] = ToJsonArray(std::move(valueSemantics));
  metadata["payloadTypes"] = ToJsonArray(std::move(payloadTypes));
  return metadata;
}

std::vector<HeartbeatCapability> BuildServerCapabilities(const BaseUriParts& base,
                                                          const std::vector<AdvertisedEndpoint>& endpoints) {
  std::vector<HeartbeatCapability> capabilities;
  for (const AdvertisedEndpoint& endpoint : endpoints) {
    // The service capability's URL is the bare endpoint base with no path, and its metadata is an
    // empty object.
    capabilities.push_back(MakeCapability("service", kServiceCapabilityProtocol, EndpointBase(base, endpoint),
                                          endpoint, Json::Value(Json::objectValue)));
  }
  return capabilities;
}

std::vector<HeartbeatCapability> BuildPublishedCapabilities(const PublishedRegistry& registry,
                                                            const BaseUriParts& base,
                                                            const std::vector<AdvertisedEndpoint>& endpoints) {
  std::vector<PublishedEntry> sources;
  std::vector<PublishedEntry> sinks;
  {
    // Only the copies are made under the lock; URL building and metadata checks run after it is
    // released.
    std::lock_guard lock(registry.publishedMutex);
    sources = CopyEntries(registry.publishedSources);
    sinks = CopyEntries(registry.publishedSinks);
  }
  std::vector<HeartbeatCapability> capabilities;
  AppendPublishedCapabilities(capabilities, std::move(sources), "source", kSourceCapabilityProtocol,
                              PublishedSourceAttachUrl, base, endpoints);
  AppendPublishedCapabilities(capabilities, std::move(sinks), "sink", kSinkCapabilityProtocol, PublishedSinkUrl,
                              base, endpoints);
  return capabilities;
}

bool IsAnnouncedStream(const PublishedRegistry& registry, const std::string& streamName) {
  // The payload type is ignored, and the scan stops at the first stream with this name.
  return AnyAnnouncedStream(registry,
                            [&streamName](const std::string& announced, const std::string& /*payloadType*/) {
                              return announced == streamName;
                            });
}

ServerInventory CollectInventory(ServerStateRuntime& stateRuntime, const ServerStreamRuntime& streamRuntime,
                                 const PublishedRegistry& registry) {
  ServerInventory inventory;
  inventory.states = stateRuntime.ListStates();
  // The set orders the (stream name, payload type) pairs and drops repeats, so one stream name
  // with two payload types gives two entries.
  std::set<std::pair<std::string, std::string>> streams;
  for (StreamListEntry& stream : streamRuntime.ListStreams()) {
    streams.emplace(std::move(stream.streamName), std::move(stream.payloadType));
  }
  AnyAnnouncedStream(registry, [&streams](const std::string& streamName, const std::string& payloadType) {
    streams.emplace(streamName, payloadType);
    // Returning false keeps the scan going over every source value and sink; the overall result is
    // ignored.
    return false;
  });
  for (const auto& [streamName, payloadType] : streams) {
    inventory.streams.push_back({streamName, payloadType});
  }
  return inventory;
}

}  // namespace nuvesta::distributed::runtime::server
