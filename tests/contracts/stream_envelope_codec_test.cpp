/*
 * Checks the stream envelope codec in both directions: envelopes become a JSON tree or text, and
 * they become a binary frame that decoding turns back into an envelope. The frame is a 20-byte
 * header followed by the metadata JSON and the raw payload bytes. The header holds the magic,
 * version, kind, two reserved bytes, a big-endian 32-bit metadata length and a big-endian 64-bit
 * payload length. Hand-built frames let each header field be corrupted on its own. The
 * parameterized suites fix which error wins when several members are bad, so the order of checks
 * in the parser and the decoder is part of what is tested. Most failures are compared by the exact
 * message that MessageOf reads from the exception.
 */
#include "contracts/stream_envelope_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "contracts/json_helpers.h"
#include "contracts/stream_frame_header.h"
#include "tests/contracts/exception_message.h"
#include "tests/contracts/timestamp_form.h"

namespace nuvesta::distributed::contracts {
namespace {

using ::testing::StartsWith;
using test_helpers::HasUtcTimestampForm;
using test_helpers::MessageCase;
using test_helpers::MessageCaseName;
using test_helpers::MessageOf;

// Fixed timestamp stored in every helper envelope, so the expected texts below can spell it out;
// tests that need a generated timestamp pass empty strings instead.
constexpr const char* kTimestamp = "2026-03-05T07:04:09Z";

// Builds a valid JSON-kind envelope with the payload {"x":1}; passing an empty source and
// timestamp lets tests see the writers fill them in.
StreamEnvelope PoseEnvelope(std::string source = "vive", std::string timestamp = kTimestamp) {
  Json::Value payload(Json::objectValue);
  payload["x"] = 1;
  return MakeJsonStreamEnvelope("pose", "TrackedPoseFrame", payload, std::move(source), std::move(timestamp));
}

// Builds a valid binary-kind envelope whose default bytes include the lowest and highest byte
// values, so a round trip covers both; passing {} gives an empty payload, which is still valid.
StreamEnvelope CameraEnvelope(std::vector<std::uint8_t> bytes = {0x00, 0xFF, 0x7F}) {
  Json::Value metadata(Json::objectValue);
  metadata["width"] = 2;
  return MakeBinaryStreamEnvelope("cam", "ViveCameraFrame",
                                  BinaryStreamPayload(std::move(bytes), "image/png", metadata), "vive", kTimestamp);
}

// Exact text expected for PoseEnvelope, with the members in alphabetical order; writers are
// compared byte for byte, so any change in spacing or member order breaks these tests.
const std::string kPoseJson =
    R"({"payload":{"x":1},"payloadKind":"json","payloadType":"TrackedPoseFrame","source":"vive",)"
    R"("streamName":"pose","timestamp":"2026-03-05T07:04:09Z"})";
// Binary envelopes write contentType and payloadMetadata instead of payload, and the bytes are not
// in the JSON at all; this text is also the metadata section of the golden binary frame.
const std::string kCameraJson =
    R"({"contentType":"image/png","payloadKind":"binary","payloadMetadata":{"width":2},)"
    R"("payloadType":"ViveCameraFrame","source":"vive","streamName":"cam","timestamp":"2026-03-05T07:04:09Z"})";

// Turns small integers into a byte string; values above 127, such as 0xFF, keep their low 8 bits
// as the raw byte.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (const int value : values) bytes.push_back(static_cast<char>(value));
  return bytes;
}

// A frame assembled by hand, so that the header can say anything.
std::string Frame(int version, int kind, int reserved6, int reserved7, std::uint32_t metadataLength,
                  std::uint64_t payloadLength, const std::string& body) {
  // Magic, then version, kind and the two reserved bytes, one byte each.
  std::string frame = "NVSF" + Bytes({version, kind, reserved6, reserved7});
  // Metadata length as 4 bytes, highest first: 418 gives 00 00 01 A2.
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(metadataLength >> shift));
  // Payload length as 8 big-endian bytes; the body is appended as given, so the header lengths may
  // disagree with it.
  for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(payloadLength >> shift));
  return frame + body;
}

// Frame whose header lengths match its body, with version 1 and zero reserved bytes, so only the
// kind and the contents vary.
std::string WellFormedFrame(int kind, const std::string& metadata, const std::string& payload) {
  return Frame(1, kind, 0, 0, static_cast<std::uint32_t>(metadata.size()), payload.size(), metadata + payload);
}

// Decodes from a buffer of exactly the frame's size, so that the address sanitizer sees any read past its end.
StreamEnvelope Decode(const std::string& frame) {
  // The copy also keeps the decoder from finding a terminator after the last byte, as std::string
  // would provide.
  const std::vector<char> exact(frame.begin(), frame.end());
  return DecodeStreamFrame(exact.data(), exact.size());
}

// Compares field by field; the ASSERT on presence runs first, so a missing binary payload stops
// the test before an empty optional is dereferenced.
void ExpectSameEnvelope(const StreamEnvelope& actual, const StreamEnvelope& expected) {
  EXPECT_EQ(actual.streamName, expected.streamName);
  EXPECT_EQ(actual.payloadType, expected.payloadType);
  EXPECT_EQ(actual.payloadKind, expected.payloadKind);
  EXPECT_EQ(actual.payload, expected.payload);
  ASSERT_EQ(actual.binaryPayload.has_value(), expected.binaryPayload.has_value());
  if (expected.binaryPayload.has_value()) {
    EXPECT_EQ(actual.binaryPayload->bytes, expected.binaryPayload->bytes);
    EXPECT_EQ(actual.binaryPayload->contentType, expected.binaryPayload->contentType);
    EXPECT_EQ(actual.binaryPayload->metadata, expected.binaryPayload->metadata);
  }
  EXPECT_EQ(actual.source, expected.source);
  EXPECT_EQ(actual.timestamp, expected.timestamp);
}

TEST(StreamEnvelopeToJson, WritesTheMembersOfEachKind) {
  // The node name is not used here, because both envelopes already carry a source and a timestamp.
  EXPECT_EQ(WriteJson(StreamEnvelopeToJson(PoseEnvelope(), "default")), kPoseJson);
  const Json::Value camera = StreamEnvelopeToJson(CameraEnvelope(), "default");
  EXPECT_EQ(WriteJson(camera), kCameraJson);
  // A binary envelope's JSON has no payload member at all, not even an empty object.
  EXPECT_FALSE(camera.isMember("payload"));
  // The direct text writer must give the same text as writing the tree.
  EXPECT_EQ(WriteStreamEnvelopeJson(PoseEnvelope(), "default"), kPoseJson);
  EXPECT_EQ(WriteStreamEnvelopeJson(CameraEnvelope(), "default"), kCameraJson);
}

// The envelope's text written straight is the text of its tree, whatever the payload and the names hold.
TEST(WriteStreamEnvelopeJson, IsTheTextOfTheTree) {
  // Payload with a quote, a tab, an empty key, nested nulls, a negative fraction and the largest
  // uint64, to exercise escaping and number forms in the direct writer.
  Json::Value payload = ParseJsonObject(R"({"z":[1,-2.5,{"a":null}],"q\"uote":"tab\there","":{},"n":18446744073709551615})");
  // Also a non-ASCII source and an empty source; the empty one pulls the node name with its
  // newline into the output, so that escaping is checked too.
  const std::vector<StreamEnvelope> envelopes = {
      MakeJsonStreamEnvelope("pose \"1\"", "Tracked\\Pose", payload, "vive\u00e9", kTimestamp),
      MakeJsonStreamEnvelope("s", "T", Json::Value(Json::objectValue), "", kTimestamp),
      PoseEnvelope(),
  };
  for (const StreamEnvelope& envelope : envelopes) {
    EXPECT_EQ(WriteStreamEnvelopeJson(envelope, "node\n"), WriteJson(StreamEnvelopeToJson(envelope, "node\n")));
  }
}

TEST(StreamEnvelopeToJson, FillsEmptySourceAndTimestamp) {
  // The empty source takes the node name, and the empty timestamp is replaced by a generated one
  // whose value is unknown, so only its UTC form is checked.
  const Json::Value json = StreamEnvelopeToJson(PoseEnvelope("", ""), "node-a");
  EXPECT_EQ(json["source"].asString(), "node-a");
  EXPECT_TRUE(HasUtcTimestampForm(json["timestamp"].asString()));
  // An empty node name leaves the source empty rather than failing.
  EXPECT_EQ(StreamEnvelopeToJson(PoseEnvelope("", ""), "")["source"].asString(), "");
  // The direct writer fills the same two members; they are checked after parsing its text back.
  const Json::Value written = ParseJsonObject(WriteStreamEnvelopeJson(PoseEnvelope("", ""), "node-a"));
  EXPECT_EQ(written["source"].asString(), "node-a");
  EXPECT_TRUE(HasUtcTimestampForm(written["timestamp"].asString()));
}

TEST(StreamEnvelopeToJson, RefusesBrokenEnvelopes) {
  StreamEnvelope unknownKind = PoseEnvelope();
  // 3 is outside the named kinds; the tree writer, the text writer and the frame encoder all
  // refuse it with the same message.
  unknownKind.payloadKind = static_cast<StreamPayloadKind>(3);
  EXPECT_EQ(MessageOf([&] { StreamEnvelopeToJson(unknownKind, ""); }), "unsupported stream payload kind");
  EXPECT_EQ(MessageOf([&] { WriteStreamEnvelopeJson(unknownKind, ""); }), "unsupported stream payload kind");
  EXPECT_EQ(MessageOf([&] { EncodeStreamFrame(unknownKind, ""); }), "unsupported stream payload kind");

  StreamEnvelope binaryWithoutBytes = CameraEnvelope();
  // A binary kind without binaryPayload is refused rather than written without contentType.
  binaryWithoutBytes.binaryPayload.reset();
  EXPECT_EQ(MessageOf([&] { StreamEnvelopeToJson(binaryWithoutBytes, ""); }), "stream payload is not binary");

  StreamEnvelope badMetadata = CameraEnvelope();
  // Array metadata is refused by the frame encoder with the same message used for a non-object
  // JSON payload.
  badMetadata.binaryPayload->metadata = Json::Value(Json::arrayValue);
  EXPECT_EQ(MessageOf([&] { EncodeStreamFrame(badMetadata, ""); }), "payload must be a JSON object");

  StreamEnvelope badPayload = PoseEnvelope();
  // A number as the payload of a JSON-kind envelope fails in both the tree path and the text path.
  badPayload.payload = Json::Value(3);
  EXPECT_EQ(MessageOf([&] { StreamEnvelopeToJson(badPayload, ""); }), "payload must be a JSON object");
  EXPECT_EQ(MessageOf([&] { WriteStreamEnvelopeJson(badPayload, ""); }), "payload must be a JSON object");
  StreamEnvelope infinitePayload = PoseEnvelope();
  // Infinity has no JSON spelling, so the text writer refuses it.
  infinitePayload.payload["x"] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(MessageOf([&] { WriteStreamEnvelopeJson(infinitePayload, ""); }), "JSON numbers must be finite");
}

// One parse failure: the input text, the kind assumed when payloadKind is absent, the raw bytes
// passed alongside, and the exact message expected.
struct ParseCase {
  std::string name;
  std::string json;
  StreamPayloadKind defaultKind;
  std::vector<std::uint8_t> rawPayload;
  std::string expectedMessage;
};

// Lets gtest name a failing case by its name instead of dumping its bytes.
void PrintTo(const ParseCase& testCase, std::ostream* out) {
  *out << testCase.name;
}

class ParseStreamEnvelopeOrder : public ::testing::TestWithParam<ParseCase> {};

// A value read in place and one given up, whose payload is taken out of it, fail alike.
TEST_P(ParseStreamEnvelopeOrder, ReportsTheFirstBadMember) {
  const ParseCase& testCase = GetParam();
  // ParseJson, not ParseJsonObject, so that roots that are not objects, such as [], reach
  // ParseStreamEnvelope.
  const Json::Value value = ParseJson(testCase.json);
  EXPECT_EQ(MessageOf([&] { ParseStreamEnvelope(value, testCase.defaultKind, testCase.rawPayload); }),
            testCase.expectedMessage);
  // The rvalue copy selects the overload that takes the value over; it must check the members in
  // the same order.
  EXPECT_EQ(MessageOf([&] { ParseStreamEnvelope(Json::Value(value), testCase.defaultKind, testCase.rawPayload); }),
            testCase.expectedMessage);
}

constexpr auto kJson = StreamPayloadKind::Json;
constexpr auto kBinary = StreamPayloadKind::Binary;

// Each case makes one member bad in front of any later bad ones, so the message fixes the check
// order. First comes payloadKind, then raw bytes on a JSON kind, then timestamp, then source. A
// JSON kind then checks payload, payloadType and streamName; a binary kind checks payloadMetadata,
// contentType, payloadType and streamName. A null payloadKind is an error, not read as absent, and
// a present payloadKind overrides the default kind.
INSTANTIATE_TEST_SUITE_P(
    Members, ParseStreamEnvelopeOrder,
    ::testing::Values(
        ParseCase{"NotAnObject", "[]", kJson, {}, "stream envelope must be a JSON object"},
        ParseCase{"KindNotAString", R"({"payloadKind":1})", kJson, {}, "payloadKind must be a string"},
        ParseCase{"KindNull", R"({"payloadKind":null})", kJson, {}, "payloadKind must be a string"},
        ParseCase{"KindUnknown", R"({"payloadKind":"JSON"})", kJson, {}, "payloadKind must be 'json' or 'binary'"},
        ParseCase{"UnsupportedDefaultKind", "{}", static_cast<StreamPayloadKind>(3), {},
                  "unsupported stream payload kind"},
        ParseCase{"JsonWithRawBytesFirst", R"({"timestamp":1})", kJson, {7},
                  "JSON stream envelopes must not carry raw payload bytes"},
        ParseCase{"JsonTimestampBeforeSource", R"({"timestamp":1,"source":2})", kJson, {},
                  "timestamp must be a string"},
        ParseCase{"JsonSourceNull", R"({"source":null})", kJson, {}, "source must be a string"},
        ParseCase{"JsonPayloadMissing", R"({"payloadType":"t","streamName":"s"})", kJson, {},
                  "payload must be a JSON object"},
        ParseCase{"JsonPayloadArray", R"({"payload":[]})", kJson, {}, "payload must be a JSON object"},
        ParseCase{"JsonPayloadTypeBeforeStreamName", R"({"payload":{}})", kJson, {},
                  "payloadType must be a non-empty string"},
        ParseCase{"JsonStreamName", R"({"payload":{},"payloadType":"t","streamName":""})", kJson, {},
                  "streamName must be a non-empty string"},
        ParseCase{"BinaryTimestampFirst", R"({"timestamp":[]})", kBinary, {1}, "timestamp must be a string"},
        ParseCase{"BinaryMetadataMissing", R"({"contentType":"x"})", kBinary, {},
                  "payloadMetadata must be a JSON object"},
        ParseCase{"BinaryContentTypeEmpty", R"({"payloadMetadata":{},"contentType":""})", kBinary, {},
                  "contentType must be a non-empty string"},
        ParseCase{"BinaryPayloadType", R"({"payloadMetadata":{},"contentType":"x"})", kBinary, {},
                  "payloadType must be a non-empty string"},
        ParseCase{"BinaryStreamName", R"({"payloadMetadata":{},"contentType":"x","payloadType":"t"})", kBinary, {},
                  "streamName must be a non-empty string"},
        ParseCase{"KindMemberOverridesDefault", R"({"payloadKind":"json","payload":{}})", kBinary, {1},
                  "JSON stream envelopes must not carry raw payload bytes"}),
    [](const auto& info) { return info.param.name; });

TEST(ParseStreamEnvelope, ReadsBothKindsAndIgnoresForeignMembers) {
  // contentType and payloadMetadata have the wrong types, but a JSON-kind parse does not read
  // them, and extra is ignored.
  const Json::Value value = ParseJson(R"({"payload":{"a":1},"payloadType":"t","streamName":"s","contentType":5,)"
                                      R"("payloadMetadata":[],"extra":true})");
  // Both overloads, using the default kind of JSON and no raw bytes.
  for (const StreamEnvelope& json : {ParseStreamEnvelope(value), ParseStreamEnvelope(Json::Value(value))}) {
    EXPECT_EQ(json.payloadKind, kJson);
    EXPECT_EQ(json.payload, value["payload"]);
    EXPECT_EQ(json.payloadType, "t");
    EXPECT_EQ(json.streamName, "s");
    // A missing source and timestamp are read as empty strings, not filled in.
    EXPECT_EQ(json.source, "");
    EXPECT_EQ(json.timestamp, "");
  }

  // For a binary kind the payload member of 5 is ignored; with no raw bytes passed in, the byte
  // vector is empty.
  const StreamEnvelope binary = ParseStreamEnvelope(
      ParseJson(R"({"payloadKind":"binary","contentType":"image/png","payloadMetadata":{"w":1},)"
                R"("payloadType":"t","streamName":"s","payload":5,"source":"src","timestamp":"ts"})"));
  EXPECT_EQ(binary.payloadKind, kBinary);
  ASSERT_TRUE(binary.binaryPayload.has_value());
  EXPECT_TRUE(binary.binaryPayload->bytes.empty());
  EXPECT_EQ(binary.binaryPayload->contentType, "image/png");
  EXPECT_EQ(binary.binaryPayload->metadata["w"].asInt(), 1);
  EXPECT_EQ(binary.source, "src");
  EXPECT_EQ(binary.timestamp, "ts");
}

TEST(StreamFrameHeader, GoldenBytes) {
  // Binary kind is byte 2, metadata length 418 is 0x01A2, and payload length 3 is the last byte.
  const auto header = EncodeStreamFrameHeader(kBinary, 418, 3);
  EXPECT_EQ(std::string(header.begin(), header.end()),
            "NVSF" + Bytes({1, 2, 0, 0, 0x00, 0x00, 0x01, 0xA2, 0, 0, 0, 0, 0, 0, 0, 3}));
  // The largest lengths fill every length byte with 0xFF, and JSON kind is byte 1; the magic is
  // left out of the comparison.
  const auto largest = EncodeStreamFrameHeader(kJson, std::numeric_limits<std::uint32_t>::max(),
                                               std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(std::string(largest.begin() + 4, largest.end()),
            Bytes({1, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(StreamFrameHeader, RefusesMetadataBeyondThirtyTwoBits) {
  // 2^32 is one past what the 4-byte metadata field can hold, so the encoder throws.
  const std::size_t tooLong = std::size_t{1} << 32;
  EXPECT_EQ(MessageOf([&] { EncodeStreamFrameHeader(kBinary, tooLong, 0); }),
            "stream frame metadata of 4294967296 bytes exceeds the 4294967295-byte limit");
}

TEST(EncodeStreamFrame, GoldenFramesOfBothKinds) {
  const std::string jsonFrame = EncodeStreamFrame(PoseEnvelope(), "default");
  // A JSON frame carries the whole envelope in its metadata and has a payload length of zero.
  EXPECT_EQ(jsonFrame, WellFormedFrame(1, kPoseJson, ""));

  const std::string binaryFrame = EncodeStreamFrame(CameraEnvelope(), "default");
  EXPECT_EQ(binaryFrame, WellFormedFrame(2, kCameraJson, Bytes({0x00, 0xFF, 0x7F})));
  // 20 header bytes, plus the metadata, plus the three raw bytes.
  EXPECT_EQ(binaryFrame.size(), 20 + kCameraJson.size() + 3);
}

TEST(StreamFrame, RoundTripsBothKinds) {
  // Node name x goes unused, since these envelopes are already stamped.
  ExpectSameEnvelope(Decode(EncodeStreamFrame(PoseEnvelope(), "x")), PoseEnvelope());
  ExpectSameEnvelope(Decode(EncodeStreamFrame(CameraEnvelope(), "x")), CameraEnvelope());
  // An empty binary payload survives the round trip.
  ExpectSameEnvelope(Decode(EncodeStreamFrame(CameraEnvelope({}), "x")), CameraEnvelope({}));

  // The filled-in source and timestamp are written into the frame, so decoding sees them.
  const StreamEnvelope stamped = Decode(EncodeStreamFrame(PoseEnvelope("", ""), "node-a"));
  EXPECT_EQ(stamped.source, "node-a");
  EXPECT_TRUE(HasUtcTimestampForm(stamped.timestamp));
  EXPECT_EQ(stamped.payload, PoseEnvelope().payload);
}

TEST(DecodeStreamFrame, EveryTruncationOfAValidFrameFailsCleanly) {
  const std::string frame = EncodeStreamFrame(CameraEnvelope(), "x");
  // Cuts the frame to every prefix: anything shorter than the 20-byte header counts as truncation,
  // and anything longer disagrees with the header's lengths.
  for (std::size_t length = 0; length < frame.size(); ++length) {
    const std::string expected =
        length < kStreamFrameHeaderSize ? "stream frame is truncated" : "stream frame length does not match header";
    EXPECT_EQ(MessageOf([&] { Decode(frame.substr(0, length)); }), expected) << length;
  }
  // One byte too many is also a length mismatch; it is not ignored.
  EXPECT_EQ(MessageOf([&] { Decode(frame + "!"); }), "stream frame length does not match header");
}

// Smallest metadata that a JSON-kind frame accepts.
const std::string kValidMetadata = R"({"payload":{},"payloadType":"t","streamName":"s"})";

class DecodeStreamFrameMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(DecodeStreamFrameMessages, FailsWithTheFirstMismatch) {
  EXPECT_EQ(MessageOf(GetParam().action), GetParam().expectedMessage);
}

// Header checks run in a fixed order: magic, version, reserved bytes, kind, then total length,
// then the metadata JSON, then the envelope members. Cases that break two fields show which one
// wins.
INSTANTIATE_TEST_SUITE_P(
    CorruptHeaders, DecodeStreamFrameMessages,
    ::testing::Values(
        MessageCase{"AllZero", [] { Decode(std::string(20, '\0')); }, "stream frame has invalid magic"},
        MessageCase{"LowerCaseMagic", [] { Decode("nvsf" + WellFormedFrame(1, kValidMetadata, "").substr(4)); },
                    "stream frame has invalid magic"},
        MessageCase{"VersionBeforeReserved", [] { Decode(Frame(2, 1, 1, 1, 0, 0, "")); },
                    "unsupported stream frame version"},
        MessageCase{"VersionZero", [] { Decode(Frame(0, 1, 0, 0, 0, 0, "")); }, "unsupported stream frame version"},
        MessageCase{"ReservedBeforeKind", [] { Decode(Frame(1, 3, 0, 1, 0, 0, "")); },
                    "stream frame reserved bytes must be zero"},
        MessageCase{"ReservedSix", [] { Decode(Frame(1, 1, 1, 0, 0, 0, "")); },
                    "stream frame reserved bytes must be zero"},
        MessageCase{"KindZero", [] { Decode(Frame(1, 0, 0, 0, 0, 0, "")); }, "unsupported stream payload kind"},
        MessageCase{"KindThree", [] { Decode(Frame(1, 3, 0, 0, 0, 0, "")); }, "unsupported stream payload kind"},
        MessageCase{"MetadataLongerThanFrame", [] { Decode(Frame(1, 1, 0, 0, 0xFFFFFFFF, 0, "{}")); },
                    "stream frame length does not match header"},
        MessageCase{"PayloadLengthNearTwoToThe64", [] { Decode(Frame(1, 2, 0, 0, 2, ~std::uint64_t{0}, "{}")); },
                    "stream frame length does not match header"},
        // 20 + 15 + (2^64 - 5) wraps around to the real length of 30.
        MessageCase{"LengthsThatWrapToTheFrameLength",
                    [] { Decode(Frame(1, 2, 0, 0, 15, ~std::uint64_t{0} - 4, "0123456789")); },
                    "stream frame length does not match header"},
        MessageCase{"MetadataArray", [] { Decode(WellFormedFrame(1, "[]", "")); }, "JSON root must be an object"},
        MessageCase{"PayloadTypeBeforeStreamName", [] { Decode(WellFormedFrame(1, R"({"payload":{}})", "")); },
                    "payloadType must be a non-empty string"},
        MessageCase{"StreamNameMissing", [] { Decode(WellFormedFrame(1, R"({"payload":{},"payloadType":"t"})", "")); },
                    "streamName must be a non-empty string"},
        MessageCase{"MetadataSaysJsonButBytesFollow",
                    [] { Decode(WellFormedFrame(2, R"({"payloadKind":"json","payload":{}})", "x")); },
                    "JSON stream envelopes must not carry raw payload bytes"}),
    MessageCaseName);

TEST(DecodeStreamFrame, MetadataThatIsNotJsonIsAParseFailure) {
  // 5000 levels of nesting, alone and inside an object, must be reported as invalid JSON, just
  // like the unfinished text and the empty text.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  for (const std::string& metadata : {std::string("{nope"), std::string(), deep, R"({"a":)" + deep + "}"}) {
    // Only the prefix is fixed; the rest of the message comes from the JSON parser.
    EXPECT_THAT(MessageOf([&] { Decode(WellFormedFrame(2, metadata, "abc")); }), StartsWith("invalid JSON: "));
  }
}

TEST(DecodeStreamFrame, MetadataKindDecidesOverTheHeaderKind) {
  // Header kind 1 says JSON, but the metadata says binary, so the three trailing bytes become the
  // payload.
  const std::string metadata =
      R"({"payloadKind":"binary","contentType":"a/b","payloadMetadata":{},"payloadType":"t","streamName":"s"})";
  const StreamEnvelope envelope = Decode(WellFormedFrame(1, metadata, "xyz"));
  EXPECT_EQ(envelope.payloadKind, kBinary);
  ASSERT_TRUE(envelope.binaryPayload.has_value());
  EXPECT_EQ(envelope.binaryPayload->bytes, (std::vector<std::uint8_t>{'x', 'y', 'z'}));

  // Without payloadKind, the header's kind 2 is the default, and a payload length of zero gives an
  // empty byte vector.
  const std::string binaryNoPayload = R"({"contentType":"a/b","payloadMetadata":{},"payloadType":"t","streamName":"s"})";
  const StreamEnvelope empty = Decode(WellFormedFrame(2, binaryNoPayload, ""));
  EXPECT_EQ(empty.payloadKind, kBinary);
  EXPECT_TRUE(empty.binaryPayload->bytes.empty());
}

// Random damage to valid frames: whatever is hit, the decoder either returns an envelope or throws
// std::invalid_argument, and never reads outside the frame.
TEST(DecodeStreamFrame, RandomDamageEndsInAnEnvelopeOrInvalidArgument) {
  const std::vector<std::string> frames = {EncodeStreamFrame(PoseEnvelope(), "x"),
                                           EncodeStreamFrame(CameraEnvelope(), "x")};
  // Fixed seed, so every run damages the same bytes and a failure can be repeated.
  std::mt19937 random(20260305);
  int otherOutcomes = 0;
  for (int round = 0; round < 4000; ++round) {
    // Alternates between the JSON frame and the binary frame.
    std::string damaged = frames[round % frames.size()];
    // One to four hits. A hit may land twice on the same byte or write the value already there, so
    // some rounds still decode.
    const int hits = 1 + static_cast<int>(random() % 4);
    for (int hit = 0; hit < hits; ++hit) {
      damaged[random() % damaged.size()] = static_cast<char>(random());
    }
    try {
      // A returned envelope is accepted; only the type of exception matters.
      Decode(damaged);
    } catch (const std::invalid_argument&) {
    } catch (...) {
      // Counts any exception that is not std::invalid_argument.
      ++otherOutcomes;
    }
  }
  EXPECT_EQ(otherOutcomes, 0);
}

}  // namespace
}  // namespace nuvesta::distributed::contracts
