#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nuvesta::distributed::heartbeats {

inline constexpr std::string_view kHeartbeatKind = "nuvesta.heartbeat.v2";

// Where a capability is reached.
struct HeartbeatEndpoint {
  std::string url;
  std::string scope;  // "loopback" or "lan"

  friend bool operator==(const HeartbeatEndpoint&, const HeartbeatEndpoint&) = default;
};

struct HeartbeatCapability {
  std::string kind;  // "service", "source" or "sink"
  std::string protocol;
  HeartbeatEndpoint endpoint;
  Json::Value metadata{Json::objectValue};  // checked by form, never decoded

  friend bool operator==(const HeartbeatCapability&, const HeartbeatCapability&) = default;
};

// What a node announces each time it sends.
struct HeartbeatAdvertisement {
  std::string displayName;
  std::vector<HeartbeatCapability> capabilities;

  friend bool operator==(const HeartbeatAdvertisement&, const HeartbeatAdvertisement&) = default;
};

// One heartbeat as sent or received.
struct HeartbeatPacket {
  std::string kind;
  std::string instanceId;
  std::uint64_t sequence = 0;
  std::int32_t ttlMs = 0;
  std::string displayName;
  std::vector<HeartbeatCapability> capabilities;

  friend bool operator==(const HeartbeatPacket&, const HeartbeatPacket&) = default;
};

// The datagram's JSON object; checks nothing. Write it with contracts::WriteJson (compact, sorted, UTF-8).
Json::Value SerializeHeartbeatPacket(const HeartbeatPacket& packet);

// Reads and validates a datagram; every failure is std::invalid_argument naming the first failed check.
// Text that is not JSON (nesting too deep included) fails with "Heartbeat payload must be valid JSON: ...".
HeartbeatPacket ParseHeartbeatPacket(std::string_view datagram);
HeartbeatPacket HeartbeatPacketFromJson(const Json::Value& root);

// Kind, protocol, scope, URL, then the metadata's form; throws std::invalid_argument.
void ValidateHeartbeatCapability(const HeartbeatCapability& capability);

}  // namespace nuvesta::distributed::heartbeats
