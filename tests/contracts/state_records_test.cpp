/*
 * Tests pin the check order of the state record constructors and the text that StateSnapshotToJson
 * produces. Each constructor checks the payload first, then stateName, then payloadType, and then
 * the version where the record has one. The first failed check is the only message. Other tests
 * cover keeping fields, moving, the golden compact form, filling an empty source and timestamp,
 * and checking the payload again at write time.
 */
#include "contracts/state_records.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "contracts/json_helpers.h"
#include "tests/contracts/exception_message.h"
#include "tests/contracts/timestamp_form.h"

namespace nuvesta::distributed::contracts {
namespace {

using test_helpers::MessageCase;
using test_helpers::MessageCaseName;
using test_helpers::MessageOf;

// An empty object passes the payload check, while an empty array, or a default null value, fails
// it.
const Json::Value kObject(Json::objectValue);
const Json::Value kArray(Json::arrayValue);

class StateRecordCheckOrder : public ::testing::TestWithParam<MessageCase> {};

TEST_P(StateRecordCheckOrder, FirstFailedCheckIsTheOnlyMessage) {
  EXPECT_EQ(MessageOf(GetParam().action), GetParam().expectedMessage);
}

// Each row leaves every later field broken too, with empty names and -1, so only the check order
// decides which message appears.
INSTANTIATE_TEST_SUITE_P(
    AllConstructors, StateRecordCheckOrder,
    ::testing::Values(
        MessageCase{"SnapshotPayloadFirst", [] { StateSnapshot("", "", kArray, -1, "", ""); },
                    "payload must be a JSON object"},
        MessageCase{"SnapshotStateName", [] { StateSnapshot("", "", kObject, -1, "", ""); }, "stateName is required"},
        MessageCase{"SnapshotPayloadType", [] { StateSnapshot("s", "", kObject, -1, "", ""); },
                    "payloadType is required"},
        MessageCase{"SnapshotVersion", [] { StateSnapshot("s", "t", kObject, -1, "", ""); },
                    "stateVersion must be >= 0"},
        MessageCase{"EnvelopePayloadFirst", [] { StateEnvelope("", "", Json::Value(), "", ""); },
                    "payload must be a JSON object"},
        MessageCase{"EnvelopeStateName", [] { StateEnvelope("", "", kObject, "", ""); }, "stateName is required"},
        MessageCase{"EnvelopePayloadType", [] { StateEnvelope("s", "", kObject, "", ""); }, "payloadType is required"},
        MessageCase{"WritePayloadFirst", [] { StateWriteRequest("", "", kArray, -1, "", ""); },
                    "payload must be a JSON object"},
        MessageCase{"WriteStateName", [] { StateWriteRequest("", "", kObject, -1, "", ""); },
                    "stateName is required"},
        MessageCase{"WritePayloadType", [] { StateWriteRequest("s", "", kObject, -1, "", ""); },
                    "payloadType is required"},
        MessageCase{"WriteExpectedVersion", [] { StateWriteRequest("s", "t", kObject, -1, "", ""); },
                    "expectedStateVersion must be >= 0"}),
    MessageCaseName);

TEST(StateRecords, ValidRecordsKeepTheirFields) {
  Json::Value payload(Json::objectValue);
  payload["v"] = 1;
  // A version of 0 passes, and empty source and timestamp texts are accepted by the constructor.
  const StateSnapshot snapshot("s", "t", payload, 0, "", "");
  EXPECT_EQ(snapshot.stateVersion, 0);
  EXPECT_EQ(snapshot.payload, payload);

  const StateWriteRequest write("s", "t", payload, 7, "me", "ts");
  EXPECT_EQ(write.expectedStateVersion, 7);
  EXPECT_EQ(write.source, "me");
  EXPECT_EQ(write.timestamp, "ts");

  const StateEnvelope envelope("s", "t", payload, "me", "ts");
  EXPECT_EQ(envelope.stateName, "s");
  EXPECT_EQ(envelope.payloadType, "t");

  // The relay request takes empty texts without complaint. Its enum values are pinned below as 1
  // and 2.
  const StreamRelayUpsertRequest relay("", "", "", "", StreamRelayMode::Persistent);
  EXPECT_TRUE(relay.relayName.empty());
  EXPECT_EQ(relay.mode, StreamRelayMode::Persistent);
  EXPECT_EQ(static_cast<int>(StreamRelayMode::Ephemeral), 1);
  EXPECT_EQ(static_cast<int>(StreamRelayMode::Persistent), 2);
}

TEST(StateSnapshot, MoveLeavesTheSourceTextsEmpty) {
  StateSnapshot original("s", "t", kObject, 3, "me", "ts");
  // The test expects every moved-from text field to be empty after the move, not left with its old
  // contents.
  const StateSnapshot moved(std::move(original));
  EXPECT_EQ(moved.stateName, "s");
  EXPECT_EQ(moved.payloadType, "t");
  EXPECT_EQ(moved.stateVersion, 3);
  EXPECT_EQ(moved.source, "me");
  EXPECT_EQ(moved.timestamp, "ts");
  EXPECT_TRUE(original.stateName.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(original.payloadType.empty());
  EXPECT_TRUE(original.source.empty());
  EXPECT_TRUE(original.timestamp.empty());
}

TEST(StateSnapshotToJson, GoldenCompactForm) {
  Json::Value payload(Json::objectValue);
  payload["b"] = true;
  payload["a"] = "x";
  // 9007199254740993 is 2^53 + 1. A double cannot hold it exactly, so the golden text shows the
  // version is written as an integer.
  const StateSnapshot snapshot("settings", "Settings", payload, 9007199254740993, "writer", "2026-03-05T07:04:09Z");
  EXPECT_EQ(WriteJson(StateSnapshotToJson(snapshot, "node")),
            R"({"payload":{"a":"x","b":true},"payloadType":"Settings","source":"writer","stateName":"settings",)"
            R"("stateVersion":9007199254740993,"timestamp":"2026-03-05T07:04:09Z"})");
}

TEST(StateSnapshotToJson, FillsEmptySourceAndTimestamp) {
  const StateSnapshot snapshot("s", "t", kObject, 0, "", "");
  // The empty source is filled from the second argument. The empty timestamp gets the current UTC
  // time in the fixed form.
  const Json::Value json = StateSnapshotToJson(snapshot, "node");
  EXPECT_EQ(json["source"].asString(), "node");
  EXPECT_TRUE(test_helpers::HasUtcTimestampForm(json["timestamp"].asString()));
}

TEST(StateSnapshotToJson, RefusesAPayloadBrokenAfterConstruction) {
  StateSnapshot snapshot("s", "t", kObject, 0, "", "");
  // Fields are public and can change after construction, so StateSnapshotToJson checks the payload
  // again and refuses the array.
  snapshot.payload = kArray;
  EXPECT_EQ(MessageOf([&] { StateSnapshotToJson(snapshot, ""); }), "payload must be a JSON object");
}

}  // namespace
}  // namespace nuvesta::distributed::contracts
