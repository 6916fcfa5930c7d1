#include "contracts/tracking_frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "contracts/exceptions.h"
#include "contracts/haptic_command.h"
#include "contracts/json_helpers.h"
#include "tests/contracts/exception_message.h"

namespace nuvesta::distributed::contracts {
namespace {

using example_openxr::HapticCommandValue;
using example_openxr::HapticCommandValueToJson;
using example_openxr::ParseHapticCommandValue;
using test_helpers::MessageOf;

TEST(TrackingFrameJson, GoldenCompactForms) {
  EXPECT_EQ(WriteJson(TrackedPoseFrameToJson(TrackedPoseFrame(7, "fake", "head", "head-pose"))),
            R"({"angularVelocity":null,"angularVelocityValid":false,"backend":"fake","deviceRole":"head",)"
            R"("frameId":7,"isTracked":false,"linearVelocity":null,"linearVelocityValid":false,"orientation":null,)"
            R"("orientationValid":false,"poseKind":"head-pose","position":null,"positionValid":false,)"
            R"("referenceSpace":"floor"})");

  const TrackedPoseFrame tracked = MakeTrackedPoseFrame(9007199254740993, "openvr", "left", "grip", {1.5, -2, 0.25},
                                                        {0, 0, 0, 1}, {0.5, 0, 0}, {0, 0, -1});
  EXPECT_EQ(WriteJson(TrackedPoseFrameToJson(tracked)),
            R"({"angularVelocity":{"x":0.0,"y":0.0,"z":-1.0},"angularVelocityValid":true,"backend":"openvr",)"
            R"("deviceRole":"left","frameId":9007199254740993,"isTracked":true,)"
            R"("linearVelocity":{"x":0.5,"y":0.0,"z":0.0},"linearVelocityValid":true,)"
            R"("orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"orientationValid":true,"poseKind":"grip",)"
            R"("position":{"x":1.5,"y":-2.0,"z":0.25},"positionValid":true,"referenceSpace":"floor"})");

  EXPECT_EQ(WriteJson(ButtonInputFrameToJson(ButtonInputFrame(3, "fake", "left", true, false))),
            R"({"backend":"fake","deviceRole":"left","frameId":3,"isActive":true,"value":false})");
  EXPECT_EQ(WriteJson(ScalarInputFrameToJson(ScalarInputFrame(4, "fake", "left", false, 0.75))),
            R"({"backend":"fake","deviceRole":"left","frameId":4,"isActive":false,"value":0.75})");
  EXPECT_EQ(WriteJson(EnumInputFrameToJson(EnumInputFrame(-5, "openvr", "camera", true, "streaming"))),
            R"({"backend":"openvr","deviceRole":"camera","frameId":-5,"isActive":true,"value":"streaming"})");
  EXPECT_EQ(WriteJson(ScalarSetFrameToJson(ScalarSetFrame(6, "openxr", "face", true,
                                                          {{"jawOpen", 0.5}, {"smile", 0.25}, {"jawOpen", 0.125}},
                                                          {{"upper", 1.0}}))),
            R"({"backend":"openxr","confidences":{"upper":1.0},"deviceRole":"face","frameId":6,"isActive":true,)"
            R"("values":{"jawOpen":0.125,"smile":0.25}})");
  EXPECT_EQ(WriteJson(ScalarSetFrameToJson(ScalarSetFrame(0, "b", "r", false, {}, {}))),
            R"({"backend":"b","confidences":{},"deviceRole":"r","frameId":0,"isActive":false,"values":{}})");
}

TEST(TrackingFrameJson, FlagsAndValuesAreWrittenIndependently) {
  TrackedPoseFrame frame(1, "b", "r", "k");
  frame.positionValid = true;  // flagged valid but absent
  frame.orientation = Quaternion{0.1, 0.2, 0.3, 0.9};  // present but flagged invalid
  frame.referenceSpace = "local";
  const Json::Value json = TrackedPoseFrameToJson(frame);
  EXPECT_TRUE(json["positionValid"].asBool());
  EXPECT_TRUE(json["position"].isNull());
  EXPECT_FALSE(json["orientationValid"].asBool());
  EXPECT_EQ(json["orientation"].getMemberNames(), (std::vector<std::string>{"w", "x", "y", "z"}));
  EXPECT_EQ(json["referenceSpace"].asString(), "local");
}

// JSON has no NaN or infinity: such a value is written as absent and invalid, so the text reads back.
TEST(TrackingFrameJson, NonFiniteValuesAreWrittenAbsentAndInvalid) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  TrackedPoseFrame frame =
      MakeTrackedPoseFrame(3, "b", "r", "k", {1, nan, 2}, {0, 0, 0, -infinity}, {0.5, 0.5, 0.5}, {infinity, 0, 0});
  const Json::Value json = ParseJson(WriteJson(TrackedPoseFrameToJson(frame)));
  EXPECT_TRUE(json["isTracked"].asBool());
  EXPECT_TRUE(json["position"].isNull());
  EXPECT_FALSE(json["positionValid"].asBool());
  EXPECT_TRUE(json["orientation"].isNull());
  EXPECT_FALSE(json["orientationValid"].asBool());
  EXPECT_EQ(json["linearVelocity"]["x"].asDouble(), 0.5);
  EXPECT_TRUE(json["linearVelocityValid"].asBool());
  EXPECT_TRUE(json["angularVelocity"].isNull());
  EXPECT_FALSE(json["angularVelocityValid"].asBool());

  const ScalarSetFrame set(4, "b", "face", true, {{"jaw", 0.5}, {"brow", nan}, {"lip", 0.25}, {"lip", -infinity}},
                           {{"upper", infinity}, {"lower", 0.75}});
  const Json::Value setJson = ParseJson(WriteJson(ScalarSetFrameToJson(set)));
  EXPECT_EQ(setJson["values"].getMemberNames(), (std::vector<std::string>{"jaw"}));
  EXPECT_EQ(setJson["confidences"].getMemberNames(), (std::vector<std::string>{"lower"}));
  EXPECT_EQ(setJson["confidences"]["lower"].asDouble(), 0.75);
}

// JSON text is UTF-8: an entry whose name is not would make a payload that no reader accepts. The first name
// is the one the fuzzer found (stray continuation bytes).
TEST(TrackingFrameJson, ScalarSetEntriesWhoseNameIsNotUtf8AreLeftOut) {
  const std::string found("\x9a\x99\x99\x99\x99\x99\xb9\x3f", 8);
  const ScalarSetFrame set(5, "b", "face", true, {{found, 0.5}, {"jaw", 0.25}, {"caf\xc3\xa9", 0.75}},
                           {{"\xc3", 1.0}, {"jaw", 0.5}, {"jaw\xff", 0.5}});
  const Json::Value json = ParseJson(WriteJson(ScalarSetFrameToJson(set)));
  EXPECT_EQ(json["values"].getMemberNames(), (std::vector<std::string>{"caf\xc3\xa9", "jaw"}));
  EXPECT_EQ(json["confidences"].getMemberNames(), (std::vector<std::string>{"jaw"}));
}

TEST(ScalarInputFrame, NonFiniteValuesBecomeZero) {
  for (const double value : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()}) {
    const ScalarInputFrame frame(1, "b", "r", true, value);
    EXPECT_EQ(frame.value, 0.0);
    EXPECT_EQ(WriteJson(ScalarInputFrameToJson(frame)),
              R"({"backend":"b","deviceRole":"r","frameId":1,"isActive":true,"value":0.0})");
  }
}

TEST(FrameEnvelopes, CarryTheFrameTypeAndLeaveSourceAndTimestampEmpty) {
  const std::vector<std::pair<StreamEnvelope, std::string>> envelopes = {
      {MakeTrackedPoseFrameEnvelope("s", TrackedPoseFrame(1, "b", "r", "k")), "TrackedPoseFrame"},
      {MakeButtonInputFrameEnvelope("s", ButtonInputFrame(1, "b", "r", true, true)), "ButtonInputFrame"},
      {MakeScalarInputFrameEnvelope("s", ScalarInputFrame(1, "b", "r", true, 1)), "ScalarInputFrame"},
      {MakeEnumInputFrameEnvelope("s", EnumInputFrame(1, "b", "r", true, "x")), "EnumInputFrame"},
      {MakeScalarSetFrameEnvelope("s", ScalarSetFrame(1, "b", "r", true, {}, {})), "ScalarSetFrame"},
  };
  for (const auto& [envelope, payloadType] : envelopes) {
    EXPECT_EQ(envelope.payloadType, payloadType);
    EXPECT_EQ(envelope.payloadKind, StreamPayloadKind::Json);
    EXPECT_EQ(envelope.payload["frameId"].asInt64(), 1) << payloadType;
    EXPECT_TRUE(envelope.source.empty());
    EXPECT_TRUE(envelope.timestamp.empty());
  }
  EXPECT_EQ(MessageOf([] { MakeButtonInputFrameEnvelope("", ButtonInputFrame()); }), "streamName is required");
}

TEST(FrameEnvelopes, CameraFrameIsABinaryPng) {
  Json::Value metadata(Json::objectValue);
  metadata["width"] = 640;
  const StreamEnvelope camera = MakeViveCameraFrameEnvelope("vive-head-camera", {0x89, 'P', 'N', 'G'}, metadata);
  EXPECT_EQ(camera.payloadType, "ViveCameraFrame");
  EXPECT_EQ(camera.payloadKind, StreamPayloadKind::Binary);
  ASSERT_TRUE(camera.binaryPayload.has_value());
  EXPECT_EQ(camera.binaryPayload->contentType, "image/png");
  EXPECT_EQ(camera.binaryPayload->bytes, (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}));
  EXPECT_EQ(camera.binaryPayload->metadata, metadata);
  EXPECT_TRUE(camera.source.empty());
  EXPECT_TRUE(camera.timestamp.empty());
  EXPECT_EQ(MessageOf([] { MakeViveCameraFrameEnvelope("c", {}, Json::Value(Json::arrayValue)); }),
            "payload must be a JSON object");
}

constexpr const char* kShape = "HapticCommandValue payload is invalid";
constexpr const char* kAmplitude = "HapticCommandValue.amplitude must be finite and within 0..1";
constexpr const char* kDuration = "HapticCommandValue.durationMs must be >= 0";
constexpr const char* kFrequency = "HapticCommandValue.frequencyHz must be finite and >= 0";

TEST(HapticCommandValue, ParsesValidCommands) {
  const HapticCommandValue command =
      ParseHapticCommandValue(ParseJson(R"({"amplitude":0.5,"durationMs":20,"frequencyHz":160,"extra":"x"})"));
  EXPECT_EQ(command.amplitude, 0.5);
  EXPECT_EQ(command.durationMs, 20);
  EXPECT_EQ(command.frequencyHz, 160.0);
  for (const std::string json : {R"({"amplitude":0,"durationMs":0,"frequencyHz":0})",
                                 R"({"amplitude":1,"durationMs":20.0,"frequencyHz":1e3})",
                                 R"({"amplitude":1.0,"durationMs":2147483647,"frequencyHz":0.5})"}) {
    EXPECT_NO_THROW(ParseHapticCommandValue(ParseJson(json))) << json;
  }
}

TEST(HapticCommandValue, RefusesBadPayloadsAsConversionFailures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", kShape},
      {R"({"amplitude":0.5,"durationMs":20.5,"frequencyHz":160})", kShape},
      {R"({"amplitude":0.5,"durationMs":20})", kShape},
      {R"({"amplitude":"0.5","durationMs":20,"frequencyHz":160})", kShape},
      {R"({"amplitude":true,"durationMs":20,"frequencyHz":160})", kShape},
      {R"({"amplitude":0.5,"durationMs":null,"frequencyHz":160})", kShape},
      // Whole numbers that a 32-bit duration cannot hold.
      {R"({"amplitude":0.5,"durationMs":3e9,"frequencyHz":160})", kShape},
      {R"({"amplitude":0.5,"durationMs":3000000000,"frequencyHz":160})", kShape},
      {R"({"amplitude":0.5,"durationMs":-3000000000,"frequencyHz":160})", kShape},
      {R"({"amplitude":0.5,"durationMs":18446744073709551615,"frequencyHz":160})", kShape},
      {R"({"amplitude":1.5,"durationMs":-1,"frequencyHz":-1})", kAmplitude},
      {R"({"amplitude":-0.1,"durationMs":20,"frequencyHz":160})", kAmplitude},
      {R"({"amplitude":0.5,"durationMs":-1,"frequencyHz":-1})", kDuration},
      {R"({"amplitude":0.5,"durationMs":1,"frequencyHz":-1})", kFrequency},
  };
  for (const auto& [json, message] : cases) {
    EXPECT_EQ(MessageOf<JsonConversionException>([&] { ParseHapticCommandValue(ParseJson(json)); }), message)
        << json;
  }
}

TEST(HapticCommandValue, ValidateAndWriter) {
  EXPECT_EQ(WriteJson(HapticCommandValueToJson(HapticCommandValue{0.5, 20, 160})),
            R"({"amplitude":0.5,"durationMs":20,"frequencyHz":160.0})");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<HapticCommandValue, std::string>> cases = {
      {{nan, -1, -1}, kAmplitude},
      {{infinity, 0, 0}, kAmplitude},
      {{1.0001, 0, 0}, kAmplitude},
      {{1, -1, nan}, kDuration},
      {{0, 0, nan}, kFrequency},
      {{0, 0, infinity}, kFrequency},
      {{0, 0, -1}, kFrequency},
  };
  for (const auto& [value, message] : cases) {
    EXPECT_EQ(MessageOf([&] { value.Validate(); }), message);
    EXPECT_EQ(MessageOf([&] { HapticCommandValueToJson(value); }), message);
  }
}

}  // namespace
}  // namespace nuvesta::distributed::contracts
