#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

#include "contracts/stream_envelope.h"
#include "contracts/stream_payload_kind.h"

namespace nuvesta::distributed::contracts {

// The JSON form of an envelope (without binary bytes). An empty source becomes defaultSource, an empty
// timestamp the current UTC time.
Json::Value StreamEnvelopeToJson(const StreamEnvelope& envelope, const std::string& defaultSource);

// The compact text of StreamEnvelopeToJson, byte for byte; a JSON envelope is written without building that tree
// and copying its payload into it.
std::string WriteStreamEnvelopeJson(const StreamEnvelope& envelope, const std::string& defaultSource);

// Reads the JSON form. A "payloadKind" member overrides defaultKind; rawPayload holds the bytes of a binary
// envelope and must be empty for a JSON one.
StreamEnvelope ParseStreamEnvelope(const Json::Value& value, StreamPayloadKind defaultKind = StreamPayloadKind::Json,
                                   std::vector<std::uint8_t> rawPayload = {});
// The same for a value that the caller gives up: a JSON envelope's payload is taken out of it, not copied.
StreamEnvelope ParseStreamEnvelope(Json::Value&& value, StreamPayloadKind defaultKind = StreamPayloadKind::Json,
                                   std::vector<std::uint8_t> rawPayload = {});

// The "NVSF" frame of an envelope: header, compact JSON form, payload bytes.
std::string EncodeStreamFrame(const StreamEnvelope& envelope, const std::string& defaultSource);
// The same with the metadata given: the compact JSON form of the envelope, with members of the caller's besides.
std::string EncodeStreamFrameWithMetadata(const StreamEnvelope& envelope, std::string_view metadata);

// A frame taken apart: the header's kind, the parsed metadata and the payload bytes.
struct StreamFrameParts {
  StreamPayloadKind payloadKind = StreamPayloadKind::Json;
  Json::Value metadata;
  std::vector<std::uint8_t> payload;
};

// Reads exactly one frame of the given length; never reads outside it.
StreamEnvelope DecodeStreamFrame(const void* data, std::size_t length);
// The checks of DecodeStreamFrame up to the envelope's own: for a caller that reads members of the metadata besides
// the envelope's. ParseStreamEnvelope(metadata, payloadKind, payload) gives what DecodeStreamFrame does.
StreamFrameParts SplitStreamFrame(const void* data, std::size_t length);

}  // namespace nuvesta::distributed::contracts
