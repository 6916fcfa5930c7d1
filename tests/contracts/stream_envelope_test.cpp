/*
 * Checks how stream envelopes and binary payloads are built and validated: the factories,
 * Validate, CloneStreamEnvelope, RebuildStreamEnvelope and JsonPayloadObject. Helpers break
 * objects after construction by writing their public fields, which the constructors would refuse,
 * so each entry point's own checks and their order can be reached. The parameterized suite fixes
 * the first message each entry point throws. The plain tests check the stored fields, that clones
 * share no storage with their source, and that rebuilding moves the byte buffer instead of copying
 * it.
 */
#include "contracts/stream_envelope.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/contracts/exception_message.h"

namespace nuvesta::distributed::contracts {
namespace {

using test_helpers::MessageCase;
using test_helpers::MessageCaseName;
using test_helpers::MessageOf;

// An empty object is what a binary envelope stores as its payload; the array and the null below
// serve as payloads and metadata of the wrong type.
const Json::Value kObject(Json::objectValue);
const Json::Value kArray(Json::arrayValue);
const Json::Value kNull;

// Valid payload; PngPayload({}) shows that empty bytes are allowed.
BinaryStreamPayload PngPayload(std::vector<std::uint8_t> bytes = {1, 2, 3}) {
  Json::Value metadata(Json::objectValue);
  metadata["width"] = 2;
  return BinaryStreamPayload(std::move(bytes), "image/png", metadata);
}

// A binary payload whose public fields were broken after it was built.
BinaryStreamPayload BrokenPayload(const Json::Value& metadata, const std::string& contentType) {
  // Starts valid, then overwrites metadata and contentType, which skips the constructor's checks.
  BinaryStreamPayload payload = PngPayload();
  payload.metadata = metadata;
  payload.contentType = contentType;
  return payload;
}

// Sets every field directly on a default envelope, so any mix of kind, payload and binaryPayload
// can be built, including mixes the factories refuse; source and timestamp keep their defaults.
StreamEnvelope HandBuilt(const std::string& streamName, const std::string& payloadType, StreamPayloadKind kind,
                         const Json::Value& payload, std::optional<BinaryStreamPayload> binaryPayload) {
  StreamEnvelope envelope;
  envelope.streamName = streamName;
  envelope.payloadType = payloadType;
  envelope.payloadKind = kind;
  envelope.payload = payload;
  envelope.binaryPayload = std::move(binaryPayload);
  return envelope;
}

class StreamEnvelopeCheckOrder : public ::testing::TestWithParam<MessageCase> {};

TEST_P(StreamEnvelopeCheckOrder, FirstFailedCheckIsTheOnlyMessage) {
  EXPECT_EQ(MessageOf(GetParam().action), GetParam().expectedMessage);
}

// The payload constructor checks metadata, then contentType. The JSON factory checks payload,
// streamName, then payloadType. The binary factory checks the payload's metadata and contentType
// before the names. Validate checks the names first, then the kind's payload. Clone and Rebuild
// check the payload before the names. For a binary kind without a payload, they throw "stream
// payload is not binary" rather than Validate's message.
INSTANTIATE_TEST_SUITE_P(
    AllEntryPoints, StreamEnvelopeCheckOrder,
    ::testing::Values(
        MessageCase{"PayloadCtorMetadataBeforeContentType",
                       [] { BinaryStreamPayload({}, "", kNull); }, "payload must be a JSON object"},
        MessageCase{"PayloadCtorContentType", [] { BinaryStreamPayload({}, "", kObject); },
                       "contentType is required"},
        MessageCase{"CopyValidatesAgain", [] { CopyBinaryStreamPayload(BrokenPayload(kObject, "")); },
                       "contentType is required"},
        MessageCase{"JsonPayloadBeforeStreamName", [] { MakeJsonStreamEnvelope("", "", kArray); },
                       "payload must be a JSON object"},
        MessageCase{"JsonStreamNameBeforePayloadType", [] { MakeJsonStreamEnvelope("", "", kObject); },
                       "streamName is required"},
        MessageCase{"JsonPayloadType", [] { MakeJsonStreamEnvelope("s", "", kObject); },
                       "payloadType is required"},
        MessageCase{"BinaryMetadataFirst", [] { MakeBinaryStreamEnvelope("", "", BrokenPayload(kNull, "")); },
                       "payload must be a JSON object"},
        MessageCase{"BinaryContentTypeBeforeNames",
                       [] { MakeBinaryStreamEnvelope("", "", BrokenPayload(kObject, "")); }, "contentType is required"},
        MessageCase{"BinaryStreamName", [] { MakeBinaryStreamEnvelope("", "", PngPayload()); },
                       "streamName is required"},
        MessageCase{"BinaryPayloadType", [] { MakeBinaryStreamEnvelope("s", "", PngPayload()); },
                       "payloadType is required"},
        MessageCase{"ValidateStreamNameFirst",
                       [] { HandBuilt("", "", StreamPayloadKind::Json, kArray, std::nullopt).Validate(); },
                       "streamName is required"},
        MessageCase{"ValidatePayloadTypeBeforePayload",
                       [] { HandBuilt("s", "", StreamPayloadKind::Json, kArray, std::nullopt).Validate(); },
                       "payloadType is required"},
        MessageCase{"ValidateJsonPayload",
                       [] { HandBuilt("s", "t", StreamPayloadKind::Json, kArray, std::nullopt).Validate(); },
                       "payload must be a JSON object"},
        MessageCase{"ValidateBinaryWithoutPayload",
                       [] { HandBuilt("s", "t", StreamPayloadKind::Binary, kObject, std::nullopt).Validate(); },
                       "binaryPayload is required for binary stream payloads"},
        MessageCase{"ValidateBinaryMetadata",
                       [] {
                         // Array metadata with an empty contentType: the metadata is reported
                         // first.
                         HandBuilt("s", "t", StreamPayloadKind::Binary, kObject, BrokenPayload(kArray, "")).Validate();
                       },
                       "payload must be a JSON object"},
        MessageCase{"ValidateBinaryContentType",
                       [] {
                         // The metadata now passes, so the empty contentType is reported.
                         HandBuilt("s", "t", StreamPayloadKind::Binary, kObject, BrokenPayload(kObject, "")).Validate();
                       },
                       "contentType is required"},
        MessageCase{"CloneBinaryWithoutPayload",
                       [] { CloneStreamEnvelope(HandBuilt("", "", StreamPayloadKind::Binary, kArray, std::nullopt)); },
                       "stream payload is not binary"},
        MessageCase{"CloneBinaryMetadataBeforeNames",
                       [] {
                         // Empty names and null metadata: the payload check comes first.
                         CloneStreamEnvelope(
                             HandBuilt("", "", StreamPayloadKind::Binary, kObject, BrokenPayload(kNull, "")));
                       },
                       "payload must be a JSON object"},
        MessageCase{"CloneJsonPayloadBeforeNames",
                       [] { CloneStreamEnvelope(HandBuilt("", "", StreamPayloadKind::Json, kArray, std::nullopt)); },
                       "payload must be a JSON object"},
        MessageCase{"CloneJsonStreamName",
                       [] { CloneStreamEnvelope(HandBuilt("", "", StreamPayloadKind::Json, kObject, std::nullopt)); },
                       "streamName is required"},
        MessageCase{"RebuildBinaryWithoutPayload",
                       [] {
                         // The missing binaryPayload is reported, although the names are empty
                         // too.
                         RebuildStreamEnvelope(HandBuilt("", "", StreamPayloadKind::Binary, kArray, std::nullopt));
                       },
                       "stream payload is not binary"},
        MessageCase{"RebuildBinaryMetadataBeforeNames",
                       [] {
                         RebuildStreamEnvelope(
                             HandBuilt("", "", StreamPayloadKind::Binary, kObject, BrokenPayload(kNull, "")));
                       },
                       "payload must be a JSON object"},
        MessageCase{"RebuildBinaryPayloadType",
                       [] {
                         // The payload and stream name are valid, so only the empty payloadType is
                         // left to fail.
                         RebuildStreamEnvelope(HandBuilt("s", "", StreamPayloadKind::Binary, kObject, PngPayload()));
                       },
                       "payloadType is required"},
        MessageCase{"RebuildJsonPayloadBeforeNames",
                       [] { RebuildStreamEnvelope(HandBuilt("", "", StreamPayloadKind::Json, kArray, std::nullopt)); },
                       "payload must be a JSON object"},
        MessageCase{"RebuildJsonStreamName",
                       [] { RebuildStreamEnvelope(HandBuilt("", "", StreamPayloadKind::Json, kObject, std::nullopt)); },
                       "streamName is required"},
        MessageCase{"JsonPayloadObjectOfBinary",
                       [] { MakeBinaryStreamEnvelope("s", "t", PngPayload()).JsonPayloadObject(); },
                       "stream payload is not JSON"},
        MessageCase{"JsonPayloadObjectOfNonObject",
                       [] { HandBuilt("s", "t", StreamPayloadKind::Json, kArray, std::nullopt).JsonPayloadObject(); },
                       "payload must be a JSON object"}),
    MessageCaseName);

TEST(StreamEnvelope, FactoriesStoreEveryField) {
  Json::Value payload(Json::objectValue);
  payload["x"] = 1.5;
  // Source and timestamp are given here and stored as passed.
  const StreamEnvelope json = MakeJsonStreamEnvelope("pose", "TrackedPoseFrame", payload, "vive", "2026-03-05T07:04:09Z");
  EXPECT_EQ(json.streamName, "pose");
  EXPECT_EQ(json.payloadType, "TrackedPoseFrame");
  EXPECT_EQ(json.payloadKind, StreamPayloadKind::Json);
  EXPECT_EQ(json.payload, payload);
  EXPECT_FALSE(json.binaryPayload.has_value());
  EXPECT_EQ(json.source, "vive");
  EXPECT_EQ(json.timestamp, "2026-03-05T07:04:09Z");
  // JsonPayloadObject returns the stored object of a JSON envelope.
  EXPECT_EQ(json.JsonPayloadObject(), payload);

  // Without source or timestamp, the binary factory stores an empty object as payload and leaves
  // both strings empty.
  const StreamEnvelope binary = MakeBinaryStreamEnvelope("camera", "ViveCameraFrame", PngPayload({}));
  EXPECT_EQ(binary.payloadKind, StreamPayloadKind::Binary);
  EXPECT_EQ(binary.payload, kObject);
  ASSERT_TRUE(binary.binaryPayload.has_value());
  EXPECT_TRUE(binary.binaryPayload->bytes.empty());
  EXPECT_EQ(binary.binaryPayload->contentType, "image/png");
  EXPECT_TRUE(binary.source.empty());
  EXPECT_TRUE(binary.timestamp.empty());
  // Empty bytes still pass Validate.
  EXPECT_NO_THROW(binary.Validate());
}

TEST(StreamEnvelope, CloneIsEqualAndSharesNothing) {
  Json::Value payload(Json::objectValue);
  payload["nested"]["value"] = 3;
  StreamEnvelope json = MakeJsonStreamEnvelope("s", "t", payload, "src", "ts");
  const StreamEnvelope jsonClone = CloneStreamEnvelope(json);
  EXPECT_EQ(jsonClone.streamName, "s");
  EXPECT_EQ(jsonClone.payloadType, "t");
  EXPECT_EQ(jsonClone.payloadKind, StreamPayloadKind::Json);
  EXPECT_EQ(jsonClone.source, "src");
  EXPECT_EQ(jsonClone.timestamp, "ts");
  EXPECT_EQ(jsonClone.payload, payload);
  // Changing the source after cloning leaves the clone's nested value at 3, so the nested payload
  // was copied.
  json.payload["nested"]["value"] = 4;
  EXPECT_EQ(jsonClone.payload["nested"]["value"].asInt(), 3);

  StreamEnvelope binary = MakeBinaryStreamEnvelope("s", "t", PngPayload({0, 255, 7}), "src", "ts");
  const StreamEnvelope binaryClone = CloneStreamEnvelope(binary);
  ASSERT_TRUE(binaryClone.binaryPayload.has_value());
  EXPECT_EQ(binaryClone.payloadKind, StreamPayloadKind::Binary);
  EXPECT_EQ(binaryClone.binaryPayload->bytes, (std::vector<std::uint8_t>{0, 255, 7}));
  EXPECT_EQ(binaryClone.binaryPayload->contentType, "image/png");
  EXPECT_EQ(binaryClone.binaryPayload->metadata, binary.binaryPayload->metadata);
  EXPECT_EQ(binaryClone.source, "src");
  EXPECT_EQ(binaryClone.timestamp, "ts");
  // Different buffer addresses show that the bytes were copied, not shared.
  EXPECT_NE(binaryClone.binaryPayload->bytes.data(), binary.binaryPayload->bytes.data());
  // Writes to the source's bytes and metadata after cloning must not show in the clone.
  binary.binaryPayload->bytes[0] = 9;
  binary.binaryPayload->metadata["width"] = 5;
  EXPECT_EQ(binaryClone.binaryPayload->bytes[0], 0);
  EXPECT_EQ(binaryClone.binaryPayload->metadata["width"].asInt(), 2);
}

TEST(StreamEnvelope, RebuildTakesOverThePayloadAsTheFactoriesStoreIt) {
  // 4096 bytes in a hand-built binary envelope, whose JSON payload gets a stale member that
  // rebuilding must drop.
  StreamEnvelope binary = HandBuilt("camera", "ViveCameraFrame", StreamPayloadKind::Binary, kObject,
                                    PngPayload(std::vector<std::uint8_t>(4096, 0x5A)));
  binary.payload["stale"] = 1;
  binary.source = "vive";
  binary.timestamp = "2026-03-05T07:04:09Z";
  // Keeps the buffer address, so the test can tell a move from a copy.
  const std::uint8_t* const bytes = binary.binaryPayload->bytes.data();
  // The envelope is moved in, so its buffer can be taken over.
  const StreamEnvelope rebuiltBinary = RebuildStreamEnvelope(std::move(binary));
  ASSERT_TRUE(rebuiltBinary.binaryPayload.has_value());
  EXPECT_EQ(rebuiltBinary.binaryPayload->bytes.data(), bytes) << "the bytes were copied";
  EXPECT_EQ(rebuiltBinary.binaryPayload->bytes, std::vector<std::uint8_t>(4096, 0x5A));
  EXPECT_EQ(rebuiltBinary.binaryPayload->contentType, "image/png");
  EXPECT_EQ(rebuiltBinary.binaryPayload->metadata["width"].asInt(), 2);
  // The stale member is gone, leaving the empty object that the binary factory stores.
  EXPECT_EQ(rebuiltBinary.payload, kObject) << "a binary envelope carries an empty object payload";
  EXPECT_EQ(rebuiltBinary.streamName, "camera");
  EXPECT_EQ(rebuiltBinary.payloadType, "ViveCameraFrame");
  EXPECT_EQ(rebuiltBinary.source, "vive");
  EXPECT_EQ(rebuiltBinary.timestamp, "2026-03-05T07:04:09Z");

  Json::Value payload(Json::objectValue);
  payload["x"] = 1.5;
  const StreamEnvelope rebuiltJson =
      RebuildStreamEnvelope(HandBuilt("pose", "TrackedPoseFrame", StreamPayloadKind::Json, payload, PngPayload()));
  EXPECT_EQ(rebuiltJson.payloadKind, StreamPayloadKind::Json);
  EXPECT_EQ(rebuiltJson.payload, payload);
  EXPECT_FALSE(rebuiltJson.binaryPayload.has_value()) << "a JSON envelope carries no binary payload";
}

}  // namespace
}  // namespace nuvesta::distributed::contracts
