/*
 * Tests that DecodeStreamWebSocketMessage reads JSON envelopes only from text messages and binary
 * envelopes only from binary frames. Each is built with the same codec calls a server would use. A
 * kind on the wrong transport is refused with a client error, and parser failures pass through
 * with their own invalid_argument text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "client/nuvesta_client.h"
#include "contracts/json_helpers.h"
#include "contracts/stream_envelope_codec.h"
#include "tests/client/failure_text.h"
#include "tests/client/test_envelopes.h"

namespace nuvesta::distributed::runtime::client {
namespace {

using test_support::CameraEnvelope;
using test_support::FailureOf;
using test_support::PoseEnvelope;
using web::WebSocketMessageType;

// Writes the envelope as JSON text with source "server", so decoded envelopes carry that source
// rather than anything set in the test envelope.
std::string JsonText(const contracts::StreamEnvelope& envelope) {
  return contracts::WriteJson(contracts::StreamEnvelopeToJson(envelope, "server"));
}

TEST(DecodeStreamWebSocketMessage, ReadsEachKindFromItsOwnTransport) {
  const contracts::StreamEnvelope pose = DecodeStreamWebSocketMessage(WebSocketMessageType::Text,
                                                                      JsonText(PoseEnvelope("head pose")));
  // PoseEnvelope gives a payload object whose "x" defaults to 1.5.
  EXPECT_EQ(pose.streamName, "head pose");
  EXPECT_EQ(pose.payloadKind, contracts::StreamPayloadKind::Json);
  EXPECT_EQ(pose.payload["x"].asDouble(), 1.5);
  // The source comes from the writer's argument, which JsonText fixes to "server".
  EXPECT_EQ(pose.source, "server");

  const contracts::StreamEnvelope camera = DecodeStreamWebSocketMessage(
      WebSocketMessageType::Binary, contracts::EncodeStreamFrame(CameraEnvelope("cam"), "server"));
  EXPECT_EQ(camera.payloadKind, contracts::StreamPayloadKind::Binary);
  ASSERT_TRUE(camera.binaryPayload.has_value());
  // These are CameraEnvelope's default bytes, which the frame must carry through unchanged.
  EXPECT_EQ(camera.binaryPayload->bytes, (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 0x00, 0xFF}));
  EXPECT_EQ(camera.binaryPayload->contentType, "image/png");
}

TEST(DecodeStreamWebSocketMessage, RefusesKindsOnTheWrongTransportAndPassesParserErrors) {
  // A binary envelope written as JSON text is valid JSON, but the wrong transport for its kind.
  Json::Value binaryJson = contracts::StreamEnvelopeToJson(CameraEnvelope("cam"), "server");
  const std::string binaryAsText = contracts::WriteJson(binaryJson);
  // The mirror case: a JSON envelope packed into a binary frame.
  const std::string jsonAsFrame = contracts::EncodeStreamFrame(PoseEnvelope("pose"), "server");

  EXPECT_EQ(FailureOf([&] { DecodeStreamWebSocketMessage(WebSocketMessageType::Text, binaryAsText); }),
            "client 1: binary stream envelopes must use NVSF transport");
  EXPECT_EQ(FailureOf([&] { DecodeStreamWebSocketMessage(WebSocketMessageType::Binary, jsonAsFrame); }),
            "client 1: JSON stream envelopes must use JSON transport");
  // A JSON array parses, but it is refused because the root is not an object.
  EXPECT_EQ(FailureOf([] { DecodeStreamWebSocketMessage(WebSocketMessageType::Text, "[1]"); }),
            "invalid_argument: JSON root must be an object");
  // Four bytes alone are not a whole frame, so the frame decoder's truncation error comes back
  // unchanged.
  EXPECT_EQ(FailureOf([] { DecodeStreamWebSocketMessage(WebSocketMessageType::Binary, "NVSF"); }),
            "invalid_argument: stream frame is truncated");
  // Only the prefix is fixed; the rest is the JSON parser's own detail.
  EXPECT_THAT(FailureOf([] { DecodeStreamWebSocketMessage(WebSocketMessageType::Text, "{"); }),
              ::testing::StartsWith("invalid_argument: invalid JSON: "));
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::client
