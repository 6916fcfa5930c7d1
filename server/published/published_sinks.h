#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/sink_connection.h"
#include "contracts/bindings.h"
#include "contracts/descriptors.h"
#include "contracts/url_helpers.h"
#include "platform/local_networks.h"

namespace nuvesta::distributed::runtime::server {

inline constexpr std::string_view kPublishedSinkRelayPrefix = "__nuvesta.published-sink.";

// The relay that feeds a sink: the prefix and two upper-case hexadecimal digits per byte of the sink id.
std::string PublishedSinkRelayName(const std::string& sinkId);

// The sink's one device with its one value; the sink id and stream name are not part of it.
contracts::SinkDeviceDescriptor ToPublishedSink(const contracts::SinkBinding& sink);

// Whether an attach URL reaches this server: same port, and a host that is the server's URL host, its configured
// host, a loopback host, or (for a server on all interfaces) one of this machine's LAN addresses.
bool IsThisServerUrl(const contracts::BaseUriParts& attachUrl, const std::string& urlHost, std::uint16_t actualPort,
                     const std::string& configuredHost, const platform::LocalNetworkLister& localNetworks);

// The decoded source id of "/__nuvesta/publishers/{id}/attach" (a query is ignored); none for any other path.
std::optional<std::string> ParseLocalAttachPath(const std::string& pathAndQuery);

// The body of GET "/__nuvesta/sinks/{id}": {"devices": [...]}, each value without a stream. Validates the devices
// first (std::invalid_argument).
Json::Value SinkDescriptorToJson(const std::vector<contracts::SinkDeviceDescriptor>& devices);

// The body of a connection PUT; every failure is std::invalid_argument.
client::SinkConnectionRequest ParseSinkConnectionRequest(const Json::Value& body);

// The answer body of the connection routes; empty URLs are written as null.
Json::Value SinkConnectionStateToJson(const client::SinkConnectionState& state);

}  // namespace nuvesta::distributed::runtime::server
