#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "contracts/state_records.h"
#include "server/runtime/stored_state.h"

namespace nuvesta::distributed::runtime::server {

// One relay: pull sourceStreamName from the server at sourceBaseUri and republish it here under
// destinationStreamName (empty: the same name).
struct StreamRelayOptions {
  std::string relayName;
  std::string sourceBaseUri;
  std::string sourceStreamName;
  std::string destinationStreamName;

  bool operator==(const StreamRelayOptions&) const = default;
};

// Where a relay came from, which decides whether it may change at run time and whether it survives a restart.
enum class StreamRelayOrigin : std::uint8_t {
  // Listed in the server's options; read-only at run time.
  Config = 1,
  // Added at run time; gone after a stop.
  Ephemeral = 2,
  // Added at run time and kept in the relay set; needs durable state storage.
  Persistent = 3,
};

enum class StreamRelayStatus : std::uint8_t {
  Connecting = 1,
  Running = 2,
  Faulted = 3,
};

// What the relay routes and sink connections report about one relay.
struct StreamRelayInfo {
  std::string relayName;
  std::string sourceBaseUri;
  std::string sourceStreamName;
  // The effective destination, never empty.
  std::string destinationStreamName;
  StreamRelayOrigin origin = StreamRelayOrigin::Ephemeral;
  StreamRelayStatus status = StreamRelayStatus::Connecting;
  // Empty while nothing has been recorded; the times are UTC "YYYY-MM-DDTHH:MM:SSZ".
  std::string lastError;
  std::string connectedAtUtc;
  std::string lastMessageAtUtc;
};

// The payload type of the server state that keeps the persistent relays (kRelaySetStateName).
inline constexpr const char* kRelaySetPayloadType = "NuvestaStreamRelaySet";

// The relay set {"relays":[...]}; failures are std::invalid_argument.
std::vector<StreamRelayOptions> ParseStreamRelaySet(const Json::Value& json);
Json::Value StreamRelaySetToJson(const std::vector<StreamRelayOptions>& relays);

// Unknown origins and statuses fail with std::invalid_argument.
Json::Value StreamRelayInfoToJson(const StreamRelayInfo& info);
Json::Value StreamRelayInfoListToJson(const std::vector<StreamRelayInfo>& infos);

// Reads a relay create-or-replace body; failures are std::invalid_argument. A relay name from the request path
// takes the place of the body's "relayName", which is then not read.
contracts::StreamRelayUpsertRequest ParseStreamRelayUpsertRequest(const Json::Value& json,
                                                                  const std::optional<std::string>& pathRelayName);
contracts::StreamRelayMode ReadStreamRelayMode(const Json::Value& object, const std::string& key);

}  // namespace nuvesta::distributed::runtime::server
