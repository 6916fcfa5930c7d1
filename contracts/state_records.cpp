/*
 * Builds the state and relay records, checking each state record when it is constructed. A
 * constructed snapshot, envelope or write request therefore holds an object payload, a non-empty
 * name and payload type, and a non-negative version. StreamRelayUpsertRequest is taken as given,
 * with no checks. StateSnapshotToJson writes a snapshot and fills in an empty source or timestamp.
 */
#include "contracts/state_records.h"

#include <stdexcept>
#include <utility>

#include "contracts/json_helpers.h"

namespace nuvesta::distributed::contracts {
namespace {

// The checks that every state record shares, in their fixed order.
void ValidateStateFields(const Json::Value& payload, const std::string& stateName, const std::string& payloadType) {
  // The payload is checked first, so a record whose payload is not an object and whose name is
  // empty reports the payload error.
  if (!payload.isObject()) {
    throw std::invalid_argument("payload must be a JSON object");
  }
  if (stateName.empty()) {
    throw std::invalid_argument("stateName is required");
  }
  if (payloadType.empty()) {
    throw std::invalid_argument("payloadType is required");
  }
}

// For example, a stateVersion of -1 throws "stateVersion must be >= 0", while 0 passes.
void RequireNonNegative(std::int64_t value, const char* name) {
  if (value < 0) {
    throw std::invalid_argument(std::string(name) + " must be >= 0");
  }
}

}  // namespace

StateSnapshot::StateSnapshot(std::string stateName, std::string payloadType, Json::Value payload,
                             std::int64_t stateVersion, std::string source, std::string timestamp)
    : stateName(std::move(stateName)),
      payloadType(std::move(payloadType)),
      payload(std::move(payload)),
      stateVersion(stateVersion),
      source(std::move(source)),
      timestamp(std::move(timestamp)) {
  // The checks read the members through this->, because the parameters of the same names have
  // already been moved from by this point.
  ValidateStateFields(this->payload, this->stateName, this->payloadType);
  RequireNonNegative(this->stateVersion, "stateVersion");
}

// std::exchange leaves the source's strings empty rather than in an unspecified state, and
// stateVersion is copied and stays as it was.
StateSnapshot::StateSnapshot(StateSnapshot&& other) noexcept
    : stateName(std::exchange(other.stateName, {})),
      payloadType(std::exchange(other.payloadType, {})),
      payload(std::move(other.payload)),
      stateVersion(other.stateVersion),
      source(std::exchange(other.source, {})),
      timestamp(std::exchange(other.timestamp, {})) {}

StateSnapshot& StateSnapshot::operator=(StateSnapshot&& other) noexcept {
  stateName = std::exchange(other.stateName, {});
  payloadType = std::exchange(other.payloadType, {});
  payload = std::move(other.payload);
  stateVersion = other.stateVersion;
  source = std::exchange(other.source, {});
  timestamp = std::exchange(other.timestamp, {});
  return *this;
}

StateEnvelope::StateEnvelope(std::string stateName, std::string payloadType, Json::Value payload, std::string source,
                             std::string timestamp)
    : stateName(std::move(stateName)),
      payloadType(std::move(payloadType)),
      payload(std::move(payload)),
      source(std::move(source)),
      timestamp(std::move(timestamp)) {
  // An envelope carries no version, so only the shared checks apply.
  ValidateStateFields(this->payload, this->stateName, this->payloadType);
}

StateWriteRequest::StateWriteRequest(std::string stateName, std::string payloadType, Json::Value payload,
                                     std::int64_t expectedStateVersion, std::string source, std::string timestamp)
    : stateName(std::move(stateName)),
      payloadType(std::move(payloadType)),
      payload(std::move(payload)),
      expectedStateVersion(expectedStateVersion),
      source(std::move(source)),
      timestamp(std::move(timestamp)) {
  ValidateStateFields(this->payload, this->stateName, this->payloadType);
  RequireNonNegative(this->expectedStateVersion, "expectedStateVersion");
}

// Names, URIs and mode are stored without any check.
StreamRelayUpsertRequest::StreamRelayUpsertRequest(std::string relayName, std::string sourceBaseUri,
                                                   std::string sourceStreamName, std::string destinationStreamName,
                                                   StreamRelayMode mode)
    : relayName(std::move(relayName)),
      sourceBaseUri(std::move(sourceBaseUri)),
      sourceStreamName(std::move(sourceStreamName)),
      destinationStreamName(std::move(destinationStreamName)),
      mode(mode) {}

Json::Value StateSnapshotToJson(const StateSnapshot& snapshot, const std::string& defaultSource) {
  Json::Value json(Json::objectValue);
  json["stateName"] = snapshot.stateName;
  json["payloadType"] = snapshot.payloadType;
  json["stateVersion"] = Json::Int64{snapshot.stateVersion};
  // This throws std::invalid_argument with kPayloadNotAnObject unless the payload is an object.
  json["payload"] = CopyJsonObjectPayload(snapshot.payload);
  // An empty source takes defaultSource. An empty timestamp is filled with the current UTC second
  // at write time, so two writes of the same snapshot can give different timestamps.
  json["source"] = snapshot.source.empty() ? defaultSource : snapshot.source;
  json["timestamp"] = snapshot.timestamp.empty() ? CurrentUtcTimestamp() : snapshot.timestamp;
  return json;
}

}  // namespace nuvesta::distributed::contracts
