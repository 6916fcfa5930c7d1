/*
 * Free helpers behind the published-sink and source-attach routes, sharing no state. They name the
 * relay of a sink connection, convert sink descriptors and connection states to JSON, and validate
 * connection requests. IsThisServerUrl and ParseLocalAttachPath together let an attach URL that
 * points back at this server be recognised by host, port and path.
 */
#include "server/published/published_sinks.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "contracts/json_helpers.h"
#include "server/published/server_heartbeat_capabilities.h"
#include "web/server_http.h"

namespace nuvesta::distributed::runtime::server {
namespace {

using client::SinkConnectionStatus;

// Must match the route that PublishedSourceAttachUrl builds, or local attach URLs stop being
// recognised.
constexpr std::string_view kAttachPathPrefix = "/__nuvesta/publishers/";
constexpr std::string_view kAttachPathSuffix = "/attach";

// Strips IPv6 brackets and lower-cases, so "[::1]" and "::1", or "Host" and "host", compare equal.
std::string NormalizedHost(const std::string& host) {
  return contracts::ToLowerAscii(contracts::StripIpv6Brackets(host));
}

const char* StatusText(SinkConnectionStatus status) {
  switch (status) {
    case SinkConnectionStatus::Unbound:
      return "unbound";
    case SinkConnectionStatus::Connecting:
      return "connecting";
    case SinkConnectionStatus::Running:
      return "running";
    case SinkConnectionStatus::Faulted:
      return "faulted";
  }
  // Reached only for a value outside the four enumerators, such as an integer cast to the enum.
  throw std::invalid_argument("unsupported sink connection status");
}

// An empty URL becomes JSON null; any other URL is first passed through keep.
Json::Value UrlOrNull(const std::string& url, std::string (*keep)(const std::string&)) {
  return url.empty() ? Json::Value(Json::nullValue) : Json::Value(keep(url));
}

}  // namespace

// Hex-encodes every byte of the id after the prefix, two upper-case digits per byte. Any id thus
// gives a name of hex digits alone, and distinct ids give distinct names; e.g. "a/" becomes the
// prefix plus "612F".
std::string PublishedSinkRelayName(const std::string& sinkId) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string name(kPublishedSinkRelayPrefix);
  // The name grows by exactly two characters per byte of the id.
  name.reserve(name.size() + 2 * sinkId.size());
  for (const char c : sinkId) {
    const auto byte = static_cast<unsigned char>(c);
    name.push_back(kHexDigits[byte >> 4]);
    name.push_back(kHexDigits[byte & 0x0F]);
  }
  return name;
}

// One binding yields one device carrying exactly one value descriptor.
contracts::SinkDeviceDescriptor ToPublishedSink(const contracts::SinkBinding& sink) {
  return {sink.deviceDisplayName,
          sink.deviceClass,
          sink.devicePath,
          {contracts::SinkValueDescriptor{sink.path, sink.shape, sink.semantic, sink.payloadType}}};
}

bool IsThisServerUrl(const contracts::BaseUriParts& attachUrl, const std::string& urlHost, std::uint16_t actualPort,
                     const std::string& configuredHost, const platform::LocalNetworkLister& localNetworks) {
  // Ports are compared as text, so an attach URL without a port, or one spelled "08080", never
  // matches a listener on 8080.
  if (attachUrl.port != std::to_string(actualPort)) {
    return false;
  }
  const std::string attachHost = NormalizedHost(attachUrl.host);
  const std::string ownHost = NormalizedHost(urlHost);
  const std::string configured = NormalizedHost(configuredHost);
  // A match with either the listener's own host or the configured host is enough.
  if (attachHost == ownHost || attachHost == configured) {
    return true;
  }
  // Two loopback hosts count as the same host even when spelled differently.
  if (contracts::IsLoopbackHost(attachHost) && contracts::IsLoopbackHost(ownHost)) {
    return true;
  }
  // A server on one specific address is reached through that address alone. Every spelling of "all
  // interfaces" that the listener accepts counts here.
  if (!contracts::IsWildcardHost(configured) && !contracts::IsWildcardAddress(configured)) {
    return false;
  }
  // A wildcard listener is reached through loopback even when its own URL host is not a loopback
  // address.
  if (contracts::IsLoopbackHost(attachHost)) {
    return true;
  }
  // Otherwise the attach host must be one of the machine's LAN IPv4 addresses, listed afresh on
  // each call.
  const std::vector<std::string> lanAddresses = ListLanIpv4Addresses(localNetworks);
  return std::find(lanAddresses.begin(), lanAddresses.end(), attachHost) != lanAddresses.end();
}

// Gives the decoded source id of "/__nuvesta/publishers/{id}/attach", ignoring any query; e.g.
// "/__nuvesta/publishers/cam%201/attach?x=1" gives "cam 1".
std::optional<std::string> ParseLocalAttachPath(const std::string& pathAndQuery) {
  const std::string_view path = std::string_view(pathAndQuery).substr(0, pathAndQuery.find('?'));
  // The strict length check demands a non-empty id, and keeps the prefix and suffix from
  // overlapping.
  if (path.size() <= kAttachPathPrefix.size() + kAttachPathSuffix.size() || !path.starts_with(kAttachPathPrefix) ||
      !path.ends_with(kAttachPathSuffix)) {
    return std::nullopt;
  }
  const std::string_view id =
      path.substr(kAttachPathPrefix.size(), path.size() - kAttachPathPrefix.size() - kAttachPathSuffix.size());
  // The check runs on the still-encoded id, so "%2F" passes and decodes to "/", while a literal
  // "/" means a deeper path.
  if (id.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  // Decoded like a route parameter: "+" stays a plus sign.
  return web::PercentDecode(id);
}

Json::Value SinkDescriptorToJson(const std::vector<contracts::SinkDeviceDescriptor>& devices) {
  // Both checks run before any JSON is built, so an invalid descriptor throws and produces no
  // body.
  contracts::ValidateSinkDescriptor(devices);
  contracts::ValidateUniqueSinkPaths(devices);
  Json::Value devicesJson(Json::arrayValue);
  // Devices and their values keep their given order in the output array.
  for (const contracts::SinkDeviceDescriptor& device : devices) {
    Json::Value values(Json::arrayValue);
    for (const contracts::SinkValueDescriptor& value : device.values) {
      Json::Value valueJson(Json::objectValue);
      valueJson["path"] = value.path;
      valueJson["shape"] = value.shape;
      valueJson["semantic"] = value.semantic;
      valueJson["payloadType"] = value.payloadType;
      values.append(std::move(valueJson));
    }
    Json::Value deviceJson(Json::objectValue);
    deviceJson["displayName"] = device.displayName;
    deviceJson["deviceClass"] = device.deviceClass;
    deviceJson["devicePath"] = device.devicePath;
    deviceJson["values"] = std::move(values);
    devicesJson.append(std::move(deviceJson));
  }
  Json::Value body(Json::objectValue);
  body["devices"] = std::move(devicesJson);
  return body;
}

client::SinkConnectionRequest ParseSinkConnectionRequest(const Json::Value& body) {
  if (!body.isObject()) {
    throw std::invalid_argument("sink connection request must be a JSON object");
  }
  client::SinkConnectionRequest request;
  // Both members must be present, non-empty strings, and sourceAttachUrl must be absolute; any
  // other members of the body are ignored.
  request.sourceAttachUrl = contracts::RequireAbsoluteUrl(contracts::ReadNonEmptyStringMember(body, "sourceAttachUrl"));
  request.path = contracts::ReadNonEmptyStringMember(body, "path");
  // A path that is not canonical is refused with std::invalid_argument naming that path.
  if (!contracts::IsCanonicalPath(request.path)) {
    throw std::invalid_argument("sink connection path '" + request.path + "' must be a canonical path");
  }
  return request;
}

// Only the two URLs become null when empty; other empty fields stay "". The attach URL goes
// through RequireAbsoluteUrl, the server URL through AbsoluteUrlOrigin.
Json::Value SinkConnectionStateToJson(const client::SinkConnectionState& state) {
  Json::Value json(Json::objectValue);
  json["status"] = StatusText(state.status);
  json["sourceAttachUrl"] = UrlOrNull(state.sourceAttachUrl, contracts::RequireAbsoluteUrl);
  json["path"] = state.path;
  json["serverUrl"] = UrlOrNull(state.serverUrl, contracts::AbsoluteUrlOrigin);
  json["streamName"] = state.streamName;
  json["payloadType"] = state.payloadType;
  json["lastError"] = state.lastError;
  json["connectedAtUtc"] = state.connectedAtUtc;
  json["lastMessageAtUtc"] = state.lastMessageAtUtc;
  return json;
}

}  // namespace nuvesta::distributed::runtime::server
