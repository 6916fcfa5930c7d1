/*
 * Checks how ServerStateRuntime enforces maxStateBytes, maxStates and maxTotalStateBytes. Each
 * test sets one or two limits in ServerRuntimeOptions and drives GetOrInit and Write. RefusalOf
 * catches the LimitExceeded thrown on a refusal so the test can check its HTTP status, setting and
 * message, then reads the state back to show nothing changed. Sizes are picked from the byte count
 * given for Text. The last test repeats this with durable storage: it compares snapshot files
 * before and after refusals, then restarts the runtime over the same directory with a lower limit.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "server/relays/stream_relay_records.h"
#include "server/runtime/server_limits.h"
#include "server/state/state_runtime.h"
#include "tests/server/limit_test_support.h"
#include "tests/support/temporary_directory.h"

namespace nuvesta::distributed::runtime::server {
namespace {

using contracts::StateEnvelope;
using contracts::StateWriteRequest;
using ::testing::ElementsAre;

// A one-byte name and payload type, no source or timestamp, and {"v":"x...x"}: the state counts 10 + length bytes.
Json::Value Text(std::size_t length) {
  Json::Value payload(Json::objectValue);
  payload["v"] = std::string(length, 'x');
  return payload;
}

// Empty source and timestamp keep the size at exactly the count given for Text.
StateEnvelope Init(const std::string& stateName, std::size_t length) {
  return StateEnvelope(stateName, "T", Text(length), "", "");
}

// The tests pass the version they just read, so a refusal comes from a limit and not from a
// version conflict.
StateWriteRequest WriteOf(const std::string& stateName, std::size_t length, std::int64_t expectedVersion) {
  return StateWriteRequest(stateName, "T", Text(length), expectedVersion, "", "");
}

// Keeps the order ListStates returns, so ElementsAre checks that order as well as the names.
std::vector<std::string> NamesOf(ServerStateRuntime& runtime) {
  std::vector<std::string> names;
  for (const StateListEntry& entry : runtime.ListStates()) {
    names.push_back(entry.stateName);
  }
  return names;
}

TEST(StateLimits, AStateUpToMaxStateBytesIsKeptALargerOneRefusedAndNothingChanges) {
  ServerRuntimeOptions options;
  options.maxStateBytes = 20;
  ServerStateRuntime runtime(options);
  struct Row {
    std::string stateName;
    std::size_t length;
    bool kept;
  };
  // Each row creates a state and writes the state "w" with the same size.
  const std::vector<Row> rows = {{"a", 9, true}, {"b", 10, true}, {"c", 11, false}};
  // 'w' starts at 10 bytes, so each row's write is the only thing that grows it.
  runtime.GetOrInit(Init("w", 0));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stateName);
    // Read each time because each kept row raises 'w' by one version: 0, then 1, then 2 before row
    // 'c'.
    const std::int64_t version = runtime.Get("w").stateVersion;
    const std::optional<LimitExceeded> created = RefusalOf([&] { runtime.GetOrInit(Init(row.stateName, row.length)); });
    const std::optional<LimitExceeded> written = RefusalOf([&] { runtime.Write(WriteOf("w", row.length, version)); });
    // Limit 20: length 9 is 19 bytes, 10 is exactly 20 and kept, 11 is 21 and refused, for the new
    // state and the write alike.
    EXPECT_EQ(created.has_value(), !row.kept);
    EXPECT_EQ(written.has_value(), !row.kept);
    if (!row.kept) {
      ASSERT_TRUE(created.has_value() && written.has_value());
      EXPECT_EQ(created->HttpStatus(), 413);
      EXPECT_STREQ(created->what(), "State 'c' is 21 bytes; maxStateBytes allows 20");
      EXPECT_STREQ(written->what(), "State 'w' is 21 bytes; maxStateBytes allows 20");
      // The refused write leaves 'w' at version 2.
      EXPECT_EQ(runtime.Get("w").stateVersion, version);
      EXPECT_EQ(runtime.Get("w").payload, Text(10));  // the last write that fit
    }
  }
  // 'c' was never created.
  EXPECT_THAT(NamesOf(runtime), ElementsAre("a", "b", "w"));
}

TEST(StateLimits, ANewStatePastMaxStatesIsRefusedButTheRelaySetAndExistingStatesGoOn) {
  ServerRuntimeOptions options;
  options.maxStates = 2;
  ServerStateRuntime runtime(options);
  runtime.GetOrInit(Init("a", 1));
  runtime.GetOrInit(Init("b", 1));  // at the limit

  const std::optional<LimitExceeded> refusal = RefusalOf([&] { runtime.GetOrInit(Init("c", 1)); });
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->HttpStatus(), 429);
  EXPECT_EQ(refusal->setting, "maxStates");
  EXPECT_STREQ(refusal->what(), "No room for a new state 'c': maxStates (2) is reached");

  // An existing state is still reached at the limit: GetOrInit of 'a' returns version 0 without a
  // refusal.
  EXPECT_EQ(runtime.GetOrInit(Init("a", 5)).stateVersion, 0);
  EXPECT_EQ(runtime.Write(WriteOf("a", 7, 0)).stateVersion, 1);
  // The relay set is a third state past maxStates 2, yet it is created and written.
  runtime.GetOrInit(Init(kRelaySetStateName, 1));
  EXPECT_EQ(runtime.Write(WriteOf(kRelaySetStateName, 2, 0)).stateVersion, 1);
  EXPECT_THAT(NamesOf(runtime), ElementsAre(kRelaySetStateName, "a", "b"));
}

TEST(StateLimits, StatesTogetherStayWithinMaxTotalStateBytes) {
  ServerRuntimeOptions options;
  options.maxTotalStateBytes = 45;
  ServerStateRuntime runtime(options);
  runtime.GetOrInit(Init("a", 10));  // 20 bytes
  runtime.GetOrInit(Init("b", 10));  // 40 together

  // Length 0 still costs 10 bytes, and 40 + 10 = 50 passes 45.
  const std::optional<LimitExceeded> newState = RefusalOf([&] { runtime.GetOrInit(Init("c", 0)); });
  ASSERT_TRUE(newState.has_value());
  EXPECT_EQ(newState->HttpStatus(), 429);
  EXPECT_STREQ(newState->what(), "No room for the 10 bytes of state 'c': maxTotalStateBytes (45) is reached");

  EXPECT_EQ(runtime.Write(WriteOf("a", 15, 0)).stateVersion, 1);  // 45 together: at the limit
  // 'a' at length 16 would be 26 bytes, 46 together: refused, and 'a' keeps version 1.
  const std::optional<LimitExceeded> growth = RefusalOf([&] { runtime.Write(WriteOf("a", 16, 1)); });
  ASSERT_TRUE(growth.has_value());
  EXPECT_EQ(growth->setting, "maxTotalStateBytes");
  EXPECT_EQ(runtime.Get("a").stateVersion, 1);

  // A state that shrinks makes room; the relay set counts against nothing.
  runtime.Write(WriteOf("b", 0, 0));
  // 'b' shrank to 10 bytes, leaving 35 together, so the 10 bytes of 'c' bring it to exactly 45.
  runtime.GetOrInit(Init("c", 0));
  // The relay set's 40 bytes would pass 45, yet it is created.
  runtime.GetOrInit(Init(kRelaySetStateName, 30));
  EXPECT_THAT(NamesOf(runtime), ElementsAre(kRelaySetStateName, "a", "b", "c"));
}

// Reads the whole file as raw bytes, so the comparison sees any change at all.
std::string FileText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Sorted because directory_iterator yields entries in no set order.
std::vector<std::string> FilesIn(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StateLimits, ARefusedWriteLeavesTheSnapshotFilesAsTheyWereAndLoadedStatesStayPastTheLimits) {
  test_support::TemporaryDirectory directory;
  ServerRuntimeOptions options;
  options.stateStorageMode = StateStorageMode::Durable;
  options.stateSnapshotDir = directory.Path().string();
  options.maxStateBytes = 20;
  options.maxStates = 2;
  {
    // This runtime is destroyed at the closing brace, before restarted opens the same directory.
    ServerStateRuntime runtime(options);
    runtime.GetOrInit(Init("a", 1));
    runtime.Write(WriteOf("a", 2, 0));
    runtime.GetOrInit(Init("b", 1));
    // Taken after the last accepted write, to show that the refusals below rewrite nothing.
    const std::string before = FileText(directory.Path() / "%61.json");

    // Length 11 makes 'a' 21 bytes, past maxStateBytes 20; 'c' would be a third state past
    // maxStates 2.
    EXPECT_TRUE(RefusalOf([&] { runtime.Write(WriteOf("a", 11, 1)); }).has_value());
    EXPECT_TRUE(RefusalOf([&] { runtime.GetOrInit(Init("c", 1)); }).has_value());
    EXPECT_EQ(FileText(directory.Path() / "%61.json"), before);
    // Two files and no third: the refused 'c' wrote nothing.
    EXPECT_THAT(FilesIn(directory.Path()), ElementsAre("%61.json", "%62.json"));
  }
  // Read back with lower limits: every stored state loads, only new ones are refused.
  options.maxStates = 1;
  ServerStateRuntime restarted(options);
  EXPECT_EQ(restarted.Get("a").stateVersion, 1);
  EXPECT_EQ(restarted.Get("a").payload, Text(2));
  EXPECT_THAT(NamesOf(restarted), ElementsAre("a", "b"));
  // The two loaded states already pass maxStates 1, so 'c' is refused while 'b' can still be
  // written.
  EXPECT_TRUE(RefusalOf([&] { restarted.GetOrInit(Init("c", 1)); }).has_value());
  EXPECT_EQ(restarted.Write(WriteOf("b", 3, 0)).stateVersion, 1);
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::server
