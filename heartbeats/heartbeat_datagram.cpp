#include "heartbeats/heartbeat_datagram.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "contracts/json_helpers.h"

namespace nuvesta::distributed::heartbeats {
namespace {

using std::invalid_argument;

std::string RequireHeartbeatString(const Json::Value& object, const char* name) {
  const Json::Value& member = object[name];
  if (!member.isString() || member.asString().empty()) {
    throw invalid_argument(std::string("Heartbeat field '") + name + "' is required");
  }
  return member.asString();
}

std::vector<HeartbeatCapability> ParseHeartbeatCapabilities(const Json::Value& entries) {
  if (!entries.isArray()) {
    throw invalid_argument("Heartbeat capabilities must be an array");
  }
  std::vector<HeartbeatCapability> capabilities;
  for (const Json::Value& entry : entries) {
    if (!entry.isObject()) {
      throw invalid_argument("Heartbeat capability entries must be objects");
    }
    const Json::Value& metadata = entry["metadata"];
    if (!metadata.isObject()) {
      throw invalid_argument("Heartbeat capability metadata is required");
    }
    HeartbeatCapability capability;
    capability.kind = RequireHeartbeatString(entry, "kind");
    capability.protocol = RequireHeartbeatString(entry, "protocol");
    const Json::Value& endpoint = entry["endpoint"];
    if (!endpoint.isObject()) {
      throw invalid_argument("Heartbeat capability endpoint is required");
    }
    capability.endpoint.url = RequireHeartbeatString(endpoint, "url");
    capability.endpoint.scope = RequireHeartbeatString(endpoint, "scope");
    capability.metadata = metadata;
    capabilities.push_back(std::move(capability));
  }
  return capabilities;
}

// A non-empty scheme, "://", then an authority (up to the next "/") that is not empty and holds no blank.
bool IsAbsoluteHeartbeatUrl(std::string_view url) {
  const std::size_t separator = url.find("://");
  if (url.size() < 3 || separator == std::string_view::npos || separator == 0) {
    return false;
  }
  const std::string_view rest = url.substr(separator + 3);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  return !authority.empty() && authority.find_first_of(" \t\n") == std::string_view::npos;
}

void ValidateStringArray(const Json::Value& value, const std::string& label) {
  if (!value.isArray()) {
    throw invalid_argument(label + " must be an array");
  }
  for (const Json::Value& entry : value) {
    if (!entry.isString() || entry.asString().empty()) {
      throw invalid_argument(label + " entries must be non-empty strings");
    }
  }
}

void ValidateDetailedDevices(const Json::Value& devices, const std::string& kind, const std::string& valuesKey) {
  const std::string prefix = "Heartbeat " + kind + " capability ";
  if (!devices.isArray()) {
    throw invalid_argument(prefix + "devices must be an array");
  }
  for (const Json::Value& device : devices) {
    if (!device.isObject()) {
      throw invalid_argument(prefix + "devices must contain objects");
    }
    for (const char* name : {"displayName", "deviceClass", "devicePath"}) {
      RequireHeartbeatString(device, name);
    }
    const Json::Value& values = device[valuesKey];
    if (!values.isArray()) {
      throw invalid_argument(prefix + "'" + valuesKey + "' must be an array");
    }
    for (const Json::Value& value : values) {
      if (!value.isObject()) {
        throw invalid_argument(prefix + "'" + valuesKey + "' must contain objects");
      }
      for (const char* name : {"path", "shape", "semantic"}) {
        RequireHeartbeatString(value, name);
      }
      if (kind == "sink") {
        RequireHeartbeatString(value, "payloadType");
      }
    }
  }
}

std::string SummaryLabel(const char* member) { return std::string("Heartbeat capability metadata '") + member + "'"; }

void ValidateSummary(const Json::Value& metadata, const std::string& kind) {
  ValidateStringArray(metadata["deviceClasses"], SummaryLabel("deviceClasses"));
  for (const char* member : {"roles", "valueShapes", "valueSemantics"}) {
    if (metadata.isMember(member)) {
      ValidateStringArray(metadata[member], SummaryLabel(member));
    }
  }
  if (kind == "sink" && metadata.isMember("payloadTypes")) {
    ValidateStringArray(metadata["payloadTypes"], SummaryLabel("payloadTypes"));
  }
}

// A member counts by its key alone, whatever its value.
bool HasSummaryMember(const Json::Value& metadata, const std::string& kind) {
  const std::array<const char*, 4> members =
      kind == "sink" ? std::array<const char*, 4>{"deviceClasses", "valueShapes", "valueSemantics", "payloadTypes"}
                     : std::array<const char*, 4>{"deviceClasses", "roles", "valueShapes", "valueSemantics"};
  return std::any_of(members.begin(), members.end(), [&](const char* member) { return metadata.isMember(member); });
}

void ValidateCapabilityMetadata(const HeartbeatCapability& capability) {
  const Json::Value& metadata = capability.metadata;
  if (!metadata.isObject()) {
    throw invalid_argument("Heartbeat capability metadata must be an object");
  }
  if (capability.kind == "service") {
    if (!metadata.empty()) {
      throw invalid_argument("Service capability metadata must be an empty object");
    }
    return;
  }
  const bool detailed = metadata.isMember("devices");
  const bool summary = HasSummaryMember(metadata, capability.kind);
  if (detailed == summary) {
    throw invalid_argument("Heartbeat " + capability.kind +
                           " capability metadata must use exactly one of summary or detailed form");
  }
  if (detailed) {
    ValidateDetailedDevices(metadata["devices"], capability.kind, "values");
  } else {
    ValidateSummary(metadata, capability.kind);
  }
}

std::string ParserErrorText(const std::invalid_argument& error) {
  constexpr std::string_view kHelperPrefix = "invalid JSON: ";
  std::string_view text = error.what();
  if (text.starts_with(kHelperPrefix)) {
    text.remove_prefix(kHelperPrefix.size());
  }
  return std::string(text);
}

}  // namespace

Json::Value SerializeHeartbeatPacket(const HeartbeatPacket& packet) {
  Json::Value root(Json::objectValue);
  root["kind"] = packet.kind;
  root["instanceId"] = packet.instanceId;
  root["sequence"] = Json::Value(static_cast<Json::UInt64>(packet.sequence));
  root["ttlMs"] = Json::Value(static_cast<Json::Int>(packet.ttlMs));
  root["node"]["displayName"] = packet.displayName;
  Json::Value capabilities(Json::arrayValue);
  for (const HeartbeatCapability& capability : packet.capabilities) {
    Json::Value entry(Json::objectValue);
    entry["kind"] = capability.kind;
    entry["protocol"] = capability.protocol;
    entry["endpoint"]["url"] = capability.endpoint.url;
    entry["endpoint"]["scope"] = capability.endpoint.scope;
    entry["metadata"] = capability.metadata;
    capabilities.append(std::move(entry));
  }
  root["capabilities"] = std::move(capabilities);
  return root;
}

HeartbeatPacket ParseHeartbeatPacket(std::string_view datagram) {
  Json::Value root;
  try {
    root = contracts::ParseJson(datagram);
  } catch (const invalid_argument& error) {
    throw invalid_argument("Heartbeat payload must be valid JSON: " + ParserErrorText(error));
  }
  return HeartbeatPacketFromJson(root);
}

HeartbeatPacket HeartbeatPacketFromJson(const Json::Value& root) {
  if (!root.isObject()) {
    throw invalid_argument("Heartbeat payload must be a JSON object");
  }
  if (!root["sequence"].isUInt64()) {
    throw invalid_argument("Heartbeat field 'sequence' must be an unsigned integer");
  }
  if (!root["ttlMs"].isInt()) {
    throw invalid_argument("Heartbeat field 'ttlMs' must be an int");
  }
  HeartbeatPacket packet;
  packet.sequence = root["sequence"].asUInt64();
  packet.ttlMs = root["ttlMs"].asInt();
  packet.kind = RequireHeartbeatString(root, "kind");
  packet.instanceId = RequireHeartbeatString(root, "instanceId");
  const Json::Value& node = root["node"];
  if (!node.isObject()) {
    throw invalid_argument("Heartbeat node is required");
  }
  packet.displayName = RequireHeartbeatString(node, "displayName");
  packet.capabilities = ParseHeartbeatCapabilities(root["capabilities"]);
  if (packet.kind != kHeartbeatKind) {
    throw invalid_argument("Unsupported heartbeat kind '" + packet.kind + "'");
  }
  if (packet.ttlMs <= 0) {
    throw invalid_argument("Heartbeat ttlMs must be > 0");
  }
  for (const HeartbeatCapability& capability : packet.capabilities) {
    ValidateHeartbeatCapability(capability);
  }
  return packet;
}

void ValidateHeartbeatCapability(const HeartbeatCapability& capability) {
  const std::string& kind = capability.kind;
  if (kind != "service" && kind != "source" && kind != "sink") {
    throw invalid_argument("Unsupported heartbeat capability kind '" + kind + "'");
  }
  if (capability.protocol.empty()) {
    throw invalid_argument("Heartbeat capability protocol is required");
  }
  const std::string& scope = capability.endpoint.scope;
  if (scope != "loopback" && scope != "lan") {
    throw invalid_argument("Unsupported heartbeat endpoint scope '" + scope + "'");
  }
  if (!IsAbsoluteHeartbeatUrl(capability.endpoint.url)) {
    throw invalid_argument("Heartbeat capability endpoint URL must be absolute");
  }
  ValidateCapabilityMetadata(capability);
}

}  // namespace nuvesta::distributed::heartbeats
