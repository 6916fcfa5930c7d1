/*
 * Builds and checks stream envelopes of both kinds. Each factory moves its arguments into a
 * default envelope, sets the kind and calls Validate, so every envelope it returns meets the
 * invariants. CloneStreamEnvelope and RebuildStreamEnvelope go back through the same factories, so
 * a copy or a handed-over envelope is checked again. Binary checks read only the metadata and
 * content type, never the bytes, and every check throws std::invalid_argument.
 */
#include "contracts/stream_envelope.h"

#include <stdexcept>
#include <utility>

namespace nuvesta::distributed::contracts {
namespace {

void RequireObjectPayload(const Json::Value& payload) {
  if (!payload.isObject()) {
    throw std::invalid_argument("payload must be a JSON object");
  }
}

// The checks of a binary payload's constructor. They never need the bytes, so they run without copying them:
// camera images pass here on every publish.
void ValidateBinaryPayloadFields(const Json::Value& metadata, const std::string& contentType) {
  // Metadata is checked before content type, so a payload broken in both reports the metadata
  // error, in the order the header documents.
  RequireObjectPayload(metadata);
  if (contentType.empty()) {
    throw std::invalid_argument("contentType is required");
  }
}

}  // namespace

BinaryStreamPayload::BinaryStreamPayload(std::vector<std::uint8_t> bytes, std::string contentType,
                                         Json::Value metadata)
    : bytes(std::move(bytes)), contentType(std::move(contentType)), metadata(std::move(metadata)) {
  // The parameters have been moved from by now, so the checks must read the members through this.
  ValidateBinaryPayloadFields(this->metadata, this->contentType);
}

// Goes through the constructor rather than a plain copy, so a payload whose public fields were
// broken after construction throws here.
BinaryStreamPayload CopyBinaryStreamPayload(const BinaryStreamPayload& payload) {
  return BinaryStreamPayload(payload.bytes, payload.contentType, payload.metadata);
}

void StreamEnvelope::Validate() const {
  if (streamName.empty()) {
    throw std::invalid_argument("streamName is required");
  }
  if (payloadType.empty()) {
    throw std::invalid_argument("payloadType is required");
  }
  if (payloadKind == StreamPayloadKind::Json) {
    RequireObjectPayload(payload);
    return;
  }
  // The kind says Binary but the optional is empty, which the public fields allow.
  if (!binaryPayload.has_value()) {
    throw std::invalid_argument("binaryPayload is required for binary stream payloads");
  }
  ValidateBinaryPayloadFields(binaryPayload->metadata, binaryPayload->contentType);
}

Json::Value StreamEnvelope::JsonPayloadObject() const {
  if (payloadKind != StreamPayloadKind::Json) {
    throw std::invalid_argument("stream payload is not JSON");
  }
  // Checked again because the public payload may have been replaced since the envelope was built.
  RequireObjectPayload(payload);
  return payload;
}

StreamEnvelope MakeJsonStreamEnvelope(std::string streamName, std::string payloadType, Json::Value payload,
                                      std::string source, std::string timestamp) {
  // Checked before Validate, which tests streamName first: a non-object payload with an empty
  // streamName reports the payload, the same order StateSnapshot documents.
  RequireObjectPayload(payload);
  StreamEnvelope envelope;
  envelope.streamName = std::move(streamName);
  envelope.payloadType = std::move(payloadType);
  envelope.payloadKind = StreamPayloadKind::Json;
  envelope.payload = std::move(payload);
  envelope.source = std::move(source);
  envelope.timestamp = std::move(timestamp);
  envelope.Validate();
  return envelope;
}

StreamEnvelope MakeBinaryStreamEnvelope(std::string streamName, std::string payloadType, BinaryStreamPayload payload,
                                        std::string source, std::string timestamp) {
  // The payload's fields are public and may have changed since it was built.
  ValidateBinaryPayloadFields(payload.metadata, payload.contentType);
  StreamEnvelope envelope;
  envelope.streamName = std::move(streamName);
  envelope.payloadType = std::move(payloadType);
  envelope.payloadKind = StreamPayloadKind::Binary;
  envelope.binaryPayload.emplace(std::move(payload));
  envelope.source = std::move(source);
  envelope.timestamp = std::move(timestamp);
  envelope.Validate();
  return envelope;
}

// The copy constructor makes the full copy, bytes included; rebuilding then moves that copy's
// parts into the factories.
StreamEnvelope CloneStreamEnvelope(const StreamEnvelope& envelope) {
  return RebuildStreamEnvelope(StreamEnvelope(envelope));
}

StreamEnvelope RebuildStreamEnvelope(StreamEnvelope&& envelope) {
  if (envelope.payloadKind == StreamPayloadKind::Binary) {
    // Throws before any part is moved, so the envelope is left whole on this failure.
    if (!envelope.binaryPayload.has_value()) {
      throw std::invalid_argument("stream payload is not binary");
    }
    return MakeBinaryStreamEnvelope(std::move(envelope.streamName), std::move(envelope.payloadType),
                                    std::move(*envelope.binaryPayload), std::move(envelope.source),
                                    std::move(envelope.timestamp));
  }
  RequireObjectPayload(envelope.payload);
  return MakeJsonStreamEnvelope(std::move(envelope.streamName), std::move(envelope.payloadType),
                                std::move(envelope.payload), std::move(envelope.source), std::move(envelope.timestamp));
}

}  // namespace nuvesta::distributed::contracts
