#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "contracts/stream_payload_kind.h"

namespace nuvesta::distributed::contracts {

// The bytes of a binary envelope with their media type and a metadata object.
struct BinaryStreamPayload {
  // Throws "payload must be a JSON object" for non-object metadata, then "contentType is required".
  BinaryStreamPayload(std::vector<std::uint8_t> bytes, std::string contentType, Json::Value metadata);

  std::vector<std::uint8_t> bytes;
  std::string contentType;
  Json::Value metadata;
};

// A validated deep copy.
BinaryStreamPayload CopyBinaryStreamPayload(const BinaryStreamPayload& payload);

// One message of a named stream. Build it through MakeJsonStreamEnvelope or MakeBinaryStreamEnvelope;
// the fields stay public so that a publisher can stamp the source or timestamp later.
struct StreamEnvelope {
  std::string streamName;
  std::string payloadType;
  StreamPayloadKind payloadKind = StreamPayloadKind::Json;
  // The object payload of a Json envelope; an empty object for a Binary one.
  Json::Value payload = Json::Value(Json::objectValue);
  // Engaged exactly for a Binary envelope.
  std::optional<BinaryStreamPayload> binaryPayload;
  // Empty: the writer puts its own default source in its place.
  std::string source;
  // Empty: the publishing server or the writer stamps the current time.
  std::string timestamp;

  // Throws std::invalid_argument at the first broken invariant.
  void Validate() const;
  // A copy of the object payload of a Json envelope.
  Json::Value JsonPayloadObject() const;
};

StreamEnvelope MakeJsonStreamEnvelope(std::string streamName, std::string payloadType, Json::Value payload,
                                      std::string source = {}, std::string timestamp = {});
StreamEnvelope MakeBinaryStreamEnvelope(std::string streamName, std::string payloadType, BinaryStreamPayload payload,
                                        std::string source = {}, std::string timestamp = {});

// A deep copy rebuilt through the factories, so validated again; shares nothing with the original.
StreamEnvelope CloneStreamEnvelope(const StreamEnvelope& envelope);
// The envelope rebuilt through the factories from its own parts, validated as a clone is, without copying its
// payload: a publisher hands over its envelope, camera images included. The one given is left moved from.
StreamEnvelope RebuildStreamEnvelope(StreamEnvelope&& envelope);

}  // namespace nuvesta::distributed::contracts
