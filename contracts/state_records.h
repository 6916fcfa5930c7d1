#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

namespace nuvesta::distributed::contracts {

// One version of a named state as the server hands it out.
struct StateSnapshot {
  // Throws std::invalid_argument: payload object, stateName, payloadType, stateVersion >= 0, in that order.
  StateSnapshot(std::string stateName, std::string payloadType, Json::Value payload, std::int64_t stateVersion,
                std::string source, std::string timestamp);
  StateSnapshot(const StateSnapshot&) = default;
  StateSnapshot& operator=(const StateSnapshot&) = default;
  // Leaves the moved-from snapshot's texts empty.
  StateSnapshot(StateSnapshot&& other) noexcept;
  StateSnapshot& operator=(StateSnapshot&& other) noexcept;
  ~StateSnapshot() = default;

  std::string stateName;
  std::string payloadType;
  Json::Value payload;
  std::int64_t stateVersion;
  std::string source;
  std::string timestamp;
};

// The body of a state get-or-init request.
struct StateEnvelope {
  // Throws std::invalid_argument: payload object, stateName, payloadType, in that order.
  StateEnvelope(std::string stateName, std::string payloadType, Json::Value payload, std::string source,
                std::string timestamp);

  std::string stateName;
  std::string payloadType;
  Json::Value payload;
  std::string source;
  std::string timestamp;
};

// The body of a state write that names the version the writer last saw.
struct StateWriteRequest {
  // Throws std::invalid_argument: payload object, stateName, payloadType, expectedStateVersion >= 0, in that order.
  StateWriteRequest(std::string stateName, std::string payloadType, Json::Value payload,
                    std::int64_t expectedStateVersion, std::string source, std::string timestamp);

  std::string stateName;
  std::string payloadType;
  Json::Value payload;
  std::int64_t expectedStateVersion;
  std::string source;
  std::string timestamp;
};

enum class StreamRelayMode : std::uint8_t {
  Ephemeral = 1,
  // Kept in the durable state "__nuvesta.relays" and restored at start.
  Persistent = 2,
};

// The body of a relay create-or-replace request; checked when the relay is created, not here.
struct StreamRelayUpsertRequest {
  StreamRelayUpsertRequest() = default;
  StreamRelayUpsertRequest(std::string relayName, std::string sourceBaseUri, std::string sourceStreamName,
                           std::string destinationStreamName, StreamRelayMode mode);

  std::string relayName;
  std::string sourceBaseUri;
  std::string sourceStreamName;
  std::string destinationStreamName;
  StreamRelayMode mode = StreamRelayMode::Ephemeral;
};

// The JSON form of a snapshot; an empty source becomes defaultSource, an empty timestamp the current time.
Json::Value StateSnapshotToJson(const StateSnapshot& snapshot, const std::string& defaultSource);

}  // namespace nuvesta::distributed::contracts
