/*
 * Converts stream envelopes to and from a JSON object, its compact text and the binary NVSF frame.
 * Writing goes from envelope to JSON text, where WriteStreamEnvelopeJson produces the same bytes
 * as the StreamEnvelopeToJson tree. EncodeStreamFrameWithMetadata then puts that text behind a
 * frame header and appends any binary bytes. Reading runs the other way: SplitStreamFrame checks
 * the header and parses the metadata, and ParseStreamEnvelope picks the kind and rebuilds the
 * envelope through the factories, so a decoded envelope has passed the same checks as a built one.
 */
#include "contracts/stream_envelope_codec.h"

#include <stdexcept>
#include <string_view>
#include <utility>

#include "contracts/json_helpers.h"
#include "contracts/stream_frame_header.h"

namespace nuvesta::distributed::contracts {
namespace {

// A kind value outside the two enumerators, as a cast can make, throws here rather than being
// written.
const char* PayloadKindText(StreamPayloadKind kind) {
  switch (kind) {
    case StreamPayloadKind::Json:
      return "json";
    case StreamPayloadKind::Binary:
      return "binary";
  }
  throw std::invalid_argument("unsupported stream payload kind");
}

const BinaryStreamPayload& RequireBinaryPayload(const StreamEnvelope& envelope) {
  if (!envelope.binaryPayload.has_value()) {
    throw std::invalid_argument("stream payload is not binary");
  }
  return *envelope.binaryPayload;
}

void AddBinaryPayloadMembers(const BinaryStreamPayload& payload, Json::Value& json) {
  // Built without the bytes: it runs the payload's checks on copies of just the members written here.
  BinaryStreamPayload checked({}, payload.contentType, payload.metadata);
  // The checked copies are moved into the tree, so the metadata is copied once, not twice.
  json["contentType"] = std::move(checked.contentType);
  json["payloadMetadata"] = std::move(checked.metadata);
}

struct EnvelopeOrigin {
  std::string timestamp;
  std::string source;
};

EnvelopeOrigin ReadEnvelopeOrigin(const Json::Value& object) {
  EnvelopeOrigin origin;
  origin.timestamp = ReadOptionalStringMember(object, "timestamp");
  origin.source = ReadOptionalStringMember(object, "source");
  return origin;
}

// The object's "payload" member, which must be a JSON object: copied, or taken out of a value the caller gives up.
Json::Value ReadPayloadMember(const Json::Value& object) { return ReadObjectMember(object, "payload"); }
Json::Value ReadPayloadMember(Json::Value&& object) { return TakeObjectMember(object, "payload"); }

template <typename Object>
StreamEnvelope ParseJsonKindEnvelope(Object&& object, const std::vector<std::uint8_t>& rawPayload) {
  // For a JSON envelope the frame's payload must be empty, so stray bytes fail rather than being
  // dropped.
  if (!rawPayload.empty()) {
    throw std::invalid_argument("JSON stream envelopes must not carry raw payload bytes");
  }
  // Members are read in the order timestamp, source, payload, payloadType, streamName, which is
  // the order in which a malformed envelope's errors surface.
  EnvelopeOrigin origin = ReadEnvelopeOrigin(object);
  // The rvalue overload takes only the payload member out, so the reads below still find the other
  // members.
  Json::Value payload = ReadPayloadMember(std::forward<Object>(object));
  std::string payloadType = ReadNonEmptyStringMember(object, "payloadType");
  std::string streamName = ReadNonEmptyStringMember(object, "streamName");
  return MakeJsonStreamEnvelope(std::move(streamName), std::move(payloadType), std::move(payload),
                                std::move(origin.source), std::move(origin.timestamp));
}

// Zero raw bytes are accepted: only a metadata object and a non-empty contentType are required of
// a binary payload.
StreamEnvelope ParseBinaryKindEnvelope(const Json::Value& object, std::vector<std::uint8_t> rawPayload) {
  EnvelopeOrigin origin = ReadEnvelopeOrigin(object);
  Json::Value metadata = ReadObjectMember(object, "payloadMetadata");
  std::string contentType = ReadNonEmptyStringMember(object, "contentType");
  BinaryStreamPayload payload(std::move(rawPayload), std::move(contentType), std::move(metadata));
  std::string payloadType = ReadNonEmptyStringMember(object, "payloadType");
  std::string streamName = ReadNonEmptyStringMember(object, "streamName");
  return MakeBinaryStreamEnvelope(std::move(streamName), std::move(payloadType), std::move(payload),
                                  std::move(origin.source), std::move(origin.timestamp));
}

}  // namespace

Json::Value StreamEnvelopeToJson(const StreamEnvelope& envelope, const std::string& defaultSource) {
  Json::Value json(Json::objectValue);
  json["streamName"] = envelope.streamName;
  json["payloadType"] = envelope.payloadType;
  json["payloadKind"] = PayloadKindText(envelope.payloadKind);
  if (envelope.payloadKind == StreamPayloadKind::Binary) {
    AddBinaryPayloadMembers(RequireBinaryPayload(envelope), json);
  } else {
    json["payload"] = CopyJsonObjectPayload(envelope.payload);
  }
  // An empty source or timestamp is filled only in the output; the envelope itself is left
  // unchanged.
  json["source"] = envelope.source.empty() ? defaultSource : envelope.source;
  json["timestamp"] = envelope.timestamp.empty() ? CurrentUtcTimestamp() : envelope.timestamp;
  return json;
}

std::string WriteStreamEnvelopeJson(const StreamEnvelope& envelope, const std::string& defaultSource) {
  const char* kind = PayloadKindText(envelope.payloadKind);
  // A binary envelope's JSON leaves the bytes out, so going through the tree copies no image data.
  if (envelope.payloadKind == StreamPayloadKind::Binary) {
    return WriteJson(StreamEnvelopeToJson(envelope, defaultSource));
  }
  // This path builds no tree, so the object rule on the payload is checked by hand.
  if (!envelope.payload.isObject()) {
    throw std::invalid_argument(kPayloadNotAnObject);
  }
  const auto member = [](std::string& text, std::string_view name, std::string_view value) {
    text += ",\"";
    text += name;
    text += "\":";
    AppendJsonString(text, value);
  };
  // The members in the order of the tree's sorted keys.
  std::string text = "{\"payload\":";
  AppendJson(text, envelope.payload);
  // Byte order puts payload before payloadKind, its prefix, and 'K' before 'T' puts payloadKind
  // before payloadType; source, streamName and timestamp follow the same way. A new member must go
  // in at its sorted place to keep both writers identical.
  member(text, "payloadKind", kind);
  member(text, "payloadType", envelope.payloadType);
  member(text, "source", envelope.source.empty() ? defaultSource : envelope.source);
  member(text, "streamName", envelope.streamName);
  // The current time is read at each call, so two writes of one envelope without a timestamp can
  // differ.
  if (envelope.timestamp.empty()) {
    member(text, "timestamp", CurrentUtcTimestamp());
  } else {
    member(text, "timestamp", envelope.timestamp);
  }
  text += '}';
  return text;
}

StreamEnvelope ParseStreamEnvelope(const Json::Value& value, StreamPayloadKind defaultKind,
                                   std::vector<std::uint8_t> rawPayload) {
  if (!value.isObject()) {
    throw std::invalid_argument("stream envelope must be a JSON object");
  }
  // A payloadKind member wins over defaultKind, so a frame header's kind is only the fallback.
  const StreamPayloadKind kind = value.isMember("payloadKind") ? ReadPayloadKind(value) : defaultKind;
  switch (kind) {
    case StreamPayloadKind::Json:
      return ParseJsonKindEnvelope(value, rawPayload);
    case StreamPayloadKind::Binary:
      return ParseBinaryKindEnvelope(value, std::move(rawPayload));
  }
  throw std::invalid_argument("unsupported stream payload kind");
}

StreamEnvelope ParseStreamEnvelope(Json::Value&& value, StreamPayloadKind defaultKind,
                                   std::vector<std::uint8_t> rawPayload) {
  if (!value.isObject()) {
    throw std::invalid_argument("stream envelope must be a JSON object");
  }
  const StreamPayloadKind kind = value.isMember("payloadKind") ? ReadPayloadKind(value) : defaultKind;
  if (kind == StreamPayloadKind::Json) {
    // Only the JSON path can take the payload out; the binary path copies its metadata either way.
    return ParseJsonKindEnvelope(std::move(value), rawPayload);
  }
  // value is an lvalue here, so this calls the const overload, not itself; payloadKind is read
  // again there with the same result.
  return ParseStreamEnvelope(value, kind, std::move(rawPayload));
}

std::string EncodeStreamFrame(const StreamEnvelope& envelope, const std::string& defaultSource) {
  return EncodeStreamFrameWithMetadata(envelope, WriteStreamEnvelopeJson(envelope, defaultSource));
}

std::string EncodeStreamFrameWithMetadata(const StreamEnvelope& envelope, std::string_view metadata) {
  // Stays null for a Json envelope, which puts no bytes after the metadata and records a payload
  // length of zero.
  const std::vector<std::uint8_t>* payloadBytes = nullptr;
  if (envelope.payloadKind == StreamPayloadKind::Binary) {
    payloadBytes = &RequireBinaryPayload(envelope).bytes;
  }
  const std::size_t payloadLength = payloadBytes == nullptr ? 0 : payloadBytes->size();
  // Throws for metadata longer than 4294967295 bytes before the frame is allocated.
  const auto header = EncodeStreamFrameHeader(envelope.payloadKind, metadata.size(), payloadLength);

  // Appended as characters: a range of bytes would be converted one by one into a temporary string first.
  std::string frame;
  frame.reserve(header.size() + metadata.size() + payloadLength);
  frame.append(reinterpret_cast<const char*>(header.data()), header.size());
  frame.append(metadata);
  if (payloadBytes != nullptr) {
    frame.append(reinterpret_cast<const char*>(payloadBytes->data()), payloadLength);
  }
  return frame;
}

StreamEnvelope DecodeStreamFrame(const void* data, std::size_t length) {
  StreamFrameParts parts = SplitStreamFrame(data, length);
  // The parsed metadata is moved in, so a JSON payload is taken out of it rather than copied a
  // second time.
  return ParseStreamEnvelope(std::move(parts.metadata), parts.payloadKind, std::move(parts.payload));
}

StreamFrameParts SplitStreamFrame(const void* data, std::size_t length) {
  const auto* frame = static_cast<const std::uint8_t*>(data);
  const StreamFrameHeader header = DecodeStreamFrameHeader(frame, length);
  // DecodeStreamFrameHeader has already checked that header, metadata and payload fill exactly
  // length bytes, so both pointers and the spans after them stay inside the frame.
  const std::uint8_t* metadataBegin = frame + kStreamFrameHeaderSize;
  const std::uint8_t* payloadBegin = metadataBegin + header.metadataLength;
  StreamFrameParts parts;
  parts.payloadKind = header.payloadKind;
  parts.metadata =
      ParseJsonObject(std::string_view(reinterpret_cast<const char*>(metadataBegin), header.metadataLength));
  // The bytes are copied out, since the frame buffer belongs to the caller.
  parts.payload.assign(payloadBegin, payloadBegin + header.payloadLength);
  return parts;
}

}  // namespace nuvesta::distributed::contracts
