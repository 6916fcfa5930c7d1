/*
 * Tests the durable state store of the server state runtime against a real temporary folder. It
 * covers snapshot file naming, restart recovery, the file format, and the order of write, rename
 * and folder flush. It also covers failed steps, stray files, load validation and load retries. A
 * process-wide fsync override records every flush with the descriptor's current path, so one test
 * can check what reached disk beneath the file layer. ScriptedFileOperations wraps the system file
 * operations, logs each call and can throw at one chosen step. Each test gets its own folder,
 * removed before and after it runs.
 */
#include "server/state/durable_state_store.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "contracts/exceptions.h"
#include "contracts/json_helpers.h"
#include "server/state/state_runtime.h"

namespace {

// Every fsync of this test process, recorded as "file <path> <size>" or "directory <path>", with the path that the
// descriptor has at that moment: what the real file layer flushed, and in which order, seen from below.
std::mutex flushLogMutex;
std::vector<std::string> flushLog;

// Resolves the descriptor's path through its /proc/self/fd link. readlink does not add a
// terminating null and returns -1 on failure, so the buffer is cut to the returned length, or to
// empty. fstat then decides between "directory" and "file" plus its size at the moment of the
// flush. If fstat fails, the entry starts with "unknown".
std::string DescribeFlushedDescriptor(int descriptor) {
  std::string path(4096, '\0');
  const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
  const ssize_t length = ::readlink(link.c_str(), path.data(), path.size());
  path.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) {
    return "unknown " + path;
  }
  return S_ISDIR(status.st_mode) ? "directory " + path : "file " + path + " " + std::to_string(status.st_size);
}

}  // namespace

// Found before the C library's fsync, which it records and then calls.
extern "C" int fsync(int descriptor) {
  using Fsync = int (*)(int);
  // RTLD_NEXT skips this definition and finds the next fsync in lookup order, the C library's. The
  // static local makes that lookup happen once, even with concurrent first calls.
  static const auto systemFsync = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
  {
    // The lock covers only the record, so the real flush below runs without holding it.
    std::lock_guard lock(flushLogMutex);
    flushLog.push_back(DescribeFlushedDescriptor(descriptor));
  }
  // The real result is returned unchanged, so the store still sees genuine flush failures.
  return systemFsync(descriptor);
}

namespace nuvesta::distributed::runtime::server {
namespace {

// Swaps the log for an empty vector under the lock and returns every entry since the last call. A
// test calls it once to drop earlier flushes and again after the step it checks.
std::vector<std::string> TakeFlushLog() {
  std::lock_guard lock(flushLogMutex);
  return std::exchange(flushLog, {});
}

namespace fs = std::filesystem;
using contracts::StateEnvelope;
using contracts::StateSnapshot;
using contracts::StateWriteRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Payload {"counter": value}. Tests compare it with Json equality against what the runtime
// returns.
Json::Value Counter(int value) {
  Json::Value payload(Json::objectValue);
  payload["counter"] = value;
  return payload;
}

// Reads the bytes without newline translation. A file that cannot be opened yields an empty
// string.
std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Truncates first, so rewriting the same file in a loop leaves only the newest text.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
}

// Sorted so ElementsAre checks do not depend on directory iteration order. directory_iterator
// throws if the folder is missing.
std::vector<std::string> FileNames(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The defaults, code -1 and an empty message, mean that no GenericServerException was thrown.
struct ServerFailure {
  std::int32_t code = -1;
  std::string message;
};

// Captures the code and what() of a GenericServerException. Any other exception type propagates
// and fails the test.
ServerFailure ServerFailureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const GenericServerException& error) {
    return {error.code, error.what()};
  }
  return {};
}

// The real file operations, with one step that can be made to fail, and a record of the calls.
class ScriptedFileOperations final : public ISnapshotFileOperations {
 public:
  // None disables failure. Each other value makes the matching method throw after its call is
  // recorded.
  enum class Step { None, Write, Replace, SyncDirectory };

  void FailAt(Step step) { failAt_ = step; }
  // Returns a copy taken under the lock, so the caller never reads the vector while it is being
  // appended to.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // The call is recorded before anything else, so a failing call still shows up in the log.
  void WriteFileToDisk(const fs::path& path, std::string_view contents) const override {
    Record("write " + path.filename().string());
    if (failAt_ == Step::Write) {
      // A disk that fills up half way through the temporary file.
      SystemSnapshotFileOperations().WriteFileToDisk(path, contents.substr(0, contents.size() / 2));
      // This message must reach both the store's persistence error and the load-time folder
      // warning.
      throw std::runtime_error("No space left on device");
    }
    SystemSnapshotFileOperations().WriteFileToDisk(path, contents);
  }
  void ReplaceFile(const fs::path& from, const fs::path& to) const override {
    Record("replace " + from.filename().string() + " " + to.filename().string());
    if (failAt_ == Step::Replace) {
      // Throws before renaming, so the target file keeps its old bytes.
      throw fs::filesystem_error("cannot rename", from, to, std::make_error_code(std::errc::io_error));
    }
    SystemSnapshotFileOperations().ReplaceFile(from, to);
  }
  void SyncDirectory(const fs::path& directory) const override {
    Record("sync directory");
    if (failAt_ == Step::SyncDirectory) {
      throw std::runtime_error("failed to flush snapshot directory");
    }
    SystemSnapshotFileOperations().SyncDirectory(directory);
  }
  // Never scripted to fail. It is the step that cleans up temporary and probe files.
  void RemoveFile(const fs::path& path) const noexcept override {
    Record("remove " + path.filename().string());
    SystemSnapshotFileOperations().RemoveFile(path);
  }

 private:
  // Const with mutable members, so the const overrides can still log.
  void Record(std::string call) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  Step failAt_ = Step::None;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};

class DurableStateTest : public ::testing::Test {
 protected:
  // The process id and test name keep the folders of parallel processes and tests apart.
  // remove_all clears leftovers from an earlier run; the folder itself is created by the store or
  // by the test.
  void SetUp() override {
    directory_ = fs::path(::testing::TempDir()) /
                 ("nuvesta-snapshots-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(directory_);
  }
  void TearDown() override { fs::remove_all(directory_); }

  // Options for durable mode in this test's folder. The default null hook means no write hook.
  ServerRuntimeOptions Durable(SnapshotWriteHook hook = nullptr) const {
    ServerRuntimeOptions options;
    options.stateStorageMode = StateStorageMode::Durable;
    options.stateSnapshotDir = directory_.string();
    options.snapshotWriteHook = std::move(hook);
    return options;
  }

  // The path the store is expected to use: encoded name plus ".json".
  fs::path FileOf(const std::string& stateName) const {
    return directory_ / (EncodeSnapshotFileName(stateName) + ".json");
  }

  // Builds a snapshot by hand with payload counter 7 and the version text inserted verbatim, so
  // invalid versions can be written. extraMembers must end with a comma; an empty string omits
  // source and timestamp.
  static std::string SnapshotText(const std::string& stateName, const std::string& versionJson,
                                  const std::string& extraMembers = R"("source": "s", "timestamp": "t",)") {
    return R"({"stateName": ")" + stateName + R"(", "payloadType": "Counter", "payload": {"counter": 7}, )" +
           extraMembers + R"( "stateVersion": )" + versionJson + "}\n";
  }

  fs::path directory_;
};

// Every byte becomes "%" plus two uppercase hex digits, so "abc" becomes "%61%62%63": 9
// characters, 14 with ".json". Decoding rejects plain text, lowercase hex ("%6a"), a short escape,
// and trailing text.
TEST(EncodeSnapshotFileName, EncodesEveryByteAndDecodesOnlyItsOwnForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "%61%62%63"}, {"a/b", "%61%2F%62"}, {" ", "%20"}, {"\xC3\xA9", "%C3%A9"}, {"../x", "%2E%2E%2F%78"},
  };
  for (const auto& [name, encoded] : cases) {
    EXPECT_EQ(EncodeSnapshotFileName(name), encoded);
    EXPECT_EQ(DecodeSnapshotFileName(encoded), name);
    EXPECT_EQ((EncodeSnapshotFileName(name) + ".json").size(), 3 * name.size() + 5);
  }
  for (const char* notAnEncoding : {"abc", "%6", "%6a", "%GG%61", "%61 copy", "backup"}) {
    EXPECT_EQ(DecodeSnapshotFileName(notAnEncoding), std::nullopt) << notAnEncoding;
  }
}

TEST_F(DurableStateTest, RestartSeesEveryStateAtItsVersion) {
  // The state at index i gets i writes, so it ends at version i with counter i.
  const std::vector<std::string> names = {"abc", "a/b", " ", "\xC3\xA9t\xC3\xA9"};
  {
    ServerStateRuntime runtime(Durable());
    for (std::size_t index = 0; index < names.size(); ++index) {
      runtime.GetOrInit(StateEnvelope(names[index], "Counter", Counter(0), "init", "2026-01-01T00:00:00Z"));
      // For "a/b" at index 1 this runs once: expected version 0, counter 1, reaching version 1.
      for (std::int64_t version = 0; version < static_cast<std::int64_t>(index); ++version) {
        runtime.Write(StateWriteRequest(names[index], "Counter", Counter(static_cast<int>(version) + 1), version,
                                        "writer", ""));
      }
    }
  }
  // '2' sorts before '6', so the encoded space, "%20", comes first.
  EXPECT_THAT(FileNames(directory_),
              ElementsAre("%20.json", "%61%2F%62.json", "%61%62%63.json", "%C3%A9%74%C3%A9.json"));

  ServerStateRuntime restarted(Durable());
  for (std::size_t index = 0; index < names.size(); ++index) {
    SCOPED_TRACE(names[index]);
    const StateSnapshot snapshot = restarted.Get(names[index]);
    const auto version = static_cast<std::int64_t>(index);
    EXPECT_EQ(snapshot.stateVersion, version);
    EXPECT_EQ(snapshot.payloadType, "Counter");
    EXPECT_EQ(snapshot.payload, Counter(static_cast<int>(index)));
    // Only index 0 keeps its init source and timestamp; every later write replaces them with
    // "writer" and an empty timestamp.
    EXPECT_EQ(snapshot.source, index == 0 ? "init" : "writer");
    EXPECT_EQ(snapshot.timestamp, index == 0 ? "2026-01-01T00:00:00Z" : "");
    // A write that expects the reloaded version succeeds and yields version + 1, so the loaded
    // version drives the version check.
    EXPECT_EQ(restarted.Write(StateWriteRequest(names[index], "Counter", Counter(99), version, "", "")).stateVersion,
              version + 1);
  }
}

// Two-space indentation, alphabetical member order and a final line feed. writtenAtUtc is 20
// characters, a UTC timestamp to whole seconds ending in Z.
TEST_F(DurableStateTest, SnapshotFileIsIndentedJsonWithSortedMembersAndALineFeed) {
  ServerStateRuntime runtime(Durable());
  runtime.GetOrInit(StateEnvelope("abc", "Counter", Counter(3), "", ""));
  const std::string text = ReadFile(FileOf("abc"));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_THAT(text, StartsWith("{\n  \"payload\""));
  const Json::Value json = contracts::ParseJsonObject(text);
  EXPECT_EQ(json.getMemberNames(), (std::vector<std::string>{"payload", "payloadType", "source", "stateName",
                                                              "stateVersion", "timestamp", "writtenAtUtc"}));
  EXPECT_EQ(json["stateName"], "abc");
  EXPECT_EQ(json["stateVersion"].asInt64(), 0);
  EXPECT_EQ(json["writtenAtUtc"].asString().size(), 20U);
}

TEST_F(DurableStateTest, WriteGoesThroughATemporaryFileReplacedInOneStep) {
  ScriptedFileOperations files;
  ServerStateRuntime runtime(Durable(), files);
  runtime.GetOrInit(StateEnvelope("abc", "Counter", Counter(0), "", ""));
  runtime.Write(StateWriteRequest("abc", "Counter", Counter(1), 0, "", ""));
  const std::vector<std::string> oneWrite = {"write %61%62%63.json.tmp", "replace %61%62%63.json.tmp %61%62%63.json",
                                             "sync directory"};
  std::vector<std::string> twoWrites = {"write .write-check.tmp", "remove .write-check.tmp"};  // the load's probe
  twoWrites.insert(twoWrites.end(), oneWrite.begin(), oneWrite.end());
  twoWrites.insert(twoWrites.end(), oneWrite.begin(), oneWrite.end());
  EXPECT_EQ(files.Calls(), twoWrites) << "the old file is never removed before the new one replaces it";
  EXPECT_THAT(FileNames(directory_), ElementsAre("%61%62%63.json"));
}

// The real file layer: the whole temporary file is on disk before the rename, and the directory after it. Without
// the first flush a power loss could leave the renamed snapshot empty or cut short, and the server refusing to start.
TEST_F(DurableStateTest, RealFileLayerFlushesTheWholeTemporaryFileBeforeTheRenameThenTheDirectory) {
  ServerStateRuntime runtime(Durable());
  runtime.GetOrInit(StateEnvelope("abc", "Counter", Counter(0), "", ""));
  // Discards the flushes from the load and from creation, so only the write below is checked.
  TakeFlushLog();
  runtime.Write(StateWriteRequest("abc", "Counter", Counter(1), 0, "", ""));
  // canonical is needed because /proc/self/fd reports the fully resolved path, and the temporary
  // folder may sit behind symlinks.
  const fs::path file = fs::canonical(FileOf("abc"));
  // The .tmp file's flushed size must equal the final file's size, proving it was complete before
  // the rename. The folder flush comes after.
  EXPECT_EQ(TakeFlushLog(), (std::vector<std::string>{
                                "file " + file.string() + ".tmp " + std::to_string(fs::file_size(file)),
                                "directory " + file.parent_path().string(),
                            }));
}

// The Write case leaves a half-written .tmp file that must be removed. The Replace case checks
// only the prefix, because filesystem_error's what() text comes from the library.
TEST_F(DurableStateTest, FailedFileStepKeepsTheOldFileAndTheOldVersion) {
  struct Case {
    ScriptedFileOperations::Step step;
    std::string message;
  };
  const std::vector<Case> cases = {
      {ScriptedFileOperations::Step::Write, "Failed to persist snapshot for 'abc': No space left on device"},
      {ScriptedFileOperations::Step::Replace, "Failed to persist snapshot for 'abc': "},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.message);
    // Each case starts from an empty folder and a fresh runtime.
    fs::remove_all(directory_);
    ScriptedFileOperations files;
    ServerStateRuntime runtime(Durable(), files);
    runtime.GetOrInit(StateEnvelope("abc", "Counter", Counter(0), "", ""));
    const std::string before = ReadFile(FileOf("abc"));

    files.FailAt(testCase.step);
    const ServerFailure failure =
        ServerFailureOf([&] { runtime.Write(StateWriteRequest("abc", "Counter", Counter(1), 0, "", "")); });
    EXPECT_EQ(failure.code, static_cast<std::int32_t>(ServerErrorCode::PersistenceError));
    EXPECT_THAT(failure.message, StartsWith(testCase.message));
    EXPECT_EQ(ReadFile(FileOf("abc")), before);
    EXPECT_THAT(FileNames(directory_), ElementsAre("%61%62%63.json")) << "the temporary file is removed";
    // Memory stays at version 0, so the retry below that expects version 0 succeeds and reaches
    // version 1.
    EXPECT_EQ(runtime.Get("abc").stateVersion, 0);

    files.FailAt(ScriptedFileOperations::Step::None);
    EXPECT_EQ(runtime.Write(StateWriteRequest("abc", "Counter", Counter(1), 0, "", "")).stateVersion, 1);
  }
}

// The hook receives the name, stored state, new version and payload. Both an empty optional and an
// empty string let the write proceed; a non-empty string becomes the failure reason.
TEST_F(DurableStateTest, WriteHookDecidesBeforeAnythingIsWritten) {
  std::vector<std::string> calls;
  std::optional<std::string> answer;
  ServerStateRuntime runtime(Durable([&](const std::string& name, const StoredState& state, std::int64_t version,
                                         const Json::Value& payload) {
    calls.push_back(name + " v" + std::to_string(version) + " " + state.payloadType + " " +
                    contracts::WriteJson(payload));
    return answer;
  }));
  runtime.GetOrInit(StateEnvelope("abc", "Counter", Counter(0), "", ""));
  answer = "";
  runtime.Write(StateWriteRequest("abc", "Counter", Counter(1), 0, "", ""));
  const std::string before = ReadFile(FileOf("abc"));

  answer = "disk says no";
  // The refused write leaves both memory and the file at version 1 with counter 1.
  const ServerFailure failure =
      ServerFailureOf([&] { runtime.Write(StateWriteRequest("abc", "Counter", Counter(2), 1, "", "")); });
  EXPECT_EQ(failure.code, static_cast<std::int32_t>(ServerErrorCode::PersistenceError));
  EXPECT_EQ(failure.message, "Failed to persist snapshot for 'abc': disk says no");
  EXPECT_EQ(runtime.Get("abc").stateVersion, 1);
  EXPECT_EQ(runtime.Get("abc").payload, Counter(1));
  EXPECT_EQ(ReadFile(FileOf("abc")), before);

  runtime.Write(StateWriteRequest("abc", "Counter", Counter(1), 1, "new source", ""));  // unchanged: no file output
  // The third entry comes from the refused write; the unchanged write at version 1 never reaches
  // the hook.
  EXPECT_THAT(calls, ElementsAre("abc v0 Counter {\"counter\":0}", "abc v1 Counter {\"counter\":1}",
                                 "abc v2 Counter {\"counter\":2}"));

  // A refused creation adds nothing to the list and writes no file.
  const ServerFailure creation =
      ServerFailureOf([&] { runtime.GetOrInit(StateEnvelope("new", "Counter", Counter(0), "", "")); });
  EXPECT_EQ(creation.message, "Failed to persist snapshot for 'new': disk says no");
  EXPECT_THAT(runtime.ListStates(), ElementsAre(StateListEntry{"abc", "Counter", 1}));
  EXPECT_FALSE(fs::exists(FileOf("new")));
}

// The leftover .tmp file holds cut-off JSON. The load ignores it and reads version 4 from the
// .json file. The next write replaces through the same temporary name, so only the .json file
// remains, and a fresh runtime reads version 5.
TEST_F(DurableStateTest, LeftoverTemporaryFileIsIgnoredAndLaterReplaced) {
  fs::create_directories(directory_);
  WriteFile(FileOf("abc"), SnapshotText("abc", "4"));
  WriteFile(fs::path(FileOf("abc")) += ".tmp", R"({"stateName": "abc", "payloadType": "Count)");

  ServerStateRuntime runtime(Durable());
  EXPECT_EQ(runtime.Get("abc").stateVersion, 4);
  runtime.Write(StateWriteRequest("abc", "Counter", Counter(8), 4, "", ""));
  EXPECT_THAT(FileNames(directory_), ElementsAre("%61%62%63.json"));
  EXPECT_EQ(ServerStateRuntime(Durable()).Get("abc").stateVersion, 5);
}

// Only files whose names decode, and whose stateName matches the decoded name, are loaded; each
// other .json file gets a stderr warning naming it. The uppercase extension, the bare ".json" and
// the folder hold "{" or nothing, so reading any of them would fail the load.
TEST_F(DurableStateTest, StrayJsonFilesNeitherRollBackNorReplaceAState) {
  fs::create_directories(directory_);
  WriteFile(FileOf("abc"), SnapshotText("abc", "5"));
  // A backup of abc at an older version, a copy of abc under another state's file name, and unrelated files.
  WriteFile(directory_ / "backup.json", SnapshotText("abc", "1"));
  WriteFile(FileOf("xyz"), SnapshotText("abc", "2"));
  WriteFile(directory_ / "notes.json", "not json at all");
  WriteFile(directory_ / "%61%62%63 (copy).json", SnapshotText("abc", "3"));
  // Names that are not snapshot files at all, with content that would fail the load if read.
  WriteFile(directory_ / "%61.JSON", "{");
  WriteFile(directory_ / ".json", "{");
  fs::create_directories(directory_ / "%62.json");

  ::testing::internal::CaptureStderr();
  ServerStateRuntime runtime(Durable());
  const std::vector<StateListEntry> states = runtime.ListStates();
  const std::string warnings = ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(states, ElementsAre(StateListEntry{"abc", "Counter", 5}));
  EXPECT_THAT(warnings, HasSubstr("backup.json"));
  // FileOf("xyz") encodes to this name; it is warned about because its content claims the state
  // abc.
  EXPECT_THAT(warnings, HasSubstr("%78%79%7A.json"));
  EXPECT_THAT(warnings, HasSubstr("notes.json"));
  EXPECT_THAT(warnings, HasSubstr("(copy).json"));
}

// A folder that reads but cannot be written let the server start without a word, then failed every write.
TEST_F(DurableStateTest, AFolderThatCannotBeWrittenIsWarnedAboutWhenLoaded) {
  ScriptedFileOperations files;
  files.FailAt(ScriptedFileOperations::Step::Write);
  ::testing::internal::CaptureStderr();
  // The load runs on first use, here ListStates. The failing probe produces a warning, but the
  // load does not throw.
  ServerStateRuntime(Durable(), files).ListStates();
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(warnings, HasSubstr("the state snapshot folder '" + directory_.string() +
                                  "' cannot be written (No space left on device): every state change will fail"));
  // The probe's half-written file is removed even though its write failed.
  EXPECT_THAT(FileNames(directory_), ElementsAre()) << "the probe is removed";

  files.FailAt(ScriptedFileOperations::Step::None);
  ::testing::internal::CaptureStderr();
  ServerStateRuntime(Durable(), files).ListStates();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_THAT(FileNames(directory_), ElementsAre());
}

// Each case uses a fresh runtime, and the message is the bare reason. 9223372036854775808 is one
// past the largest int64, 18446744073709551615 is the largest uint64, and 1e19 is a real number
// beyond int64.
TEST_F(DurableStateTest, BadSnapshotFileFailsTheLoadWithItsReason) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string version = "'stateVersion' must be a non-negative integer";
  const std::vector<Case> cases = {
      {SnapshotText("abc", "-1"), version},
      {SnapshotText("abc", "1.5"), version},
      {SnapshotText("abc", "\"3\""), version},
      {SnapshotText("abc", "9223372036854775808"), version},
      {SnapshotText("abc", "18446744073709551615"), version},
      {SnapshotText("abc", "1e19"), version},
      {SnapshotText("abc", "null"), version},
      {R"({"payloadType": "T", "payload": {}, "stateVersion": 0})", "'stateName' must be a non-empty string"},
      {R"({"stateName": "abc", "payloadType": "", "payload": {}, "stateVersion": 0})",
       "'payloadType' must be a non-empty string"},
      {R"({"stateName": "abc", "payloadType": "T", "payload": [], "stateVersion": 0})",
       "'payload' must be a JSON object"},
      {SnapshotText("abc", "0", R"("source": 5,)"), "'source' must be a string"},
      {SnapshotText("abc", "0", R"("timestamp": null,)"), "'timestamp' must be a string"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.text);
    fs::create_directories(directory_);
    WriteFile(FileOf("abc"), testCase.text);
    ServerStateRuntime runtime(Durable());
    const ServerFailure failure = ServerFailureOf([&] { runtime.EnsureLoaded(); });
    EXPECT_EQ(failure.code, static_cast<std::int32_t>(ServerErrorCode::PersistenceError));
    EXPECT_EQ(failure.message, testCase.message);
  }

  WriteFile(FileOf("abc"), "{\"stateName\": ");
  // A JSON parse error, unlike the cases above, is prefixed with the file's path.
  const ServerFailure parse = ServerFailureOf([&] { ServerStateRuntime(Durable()).Get("abc"); });
  EXPECT_THAT(parse.message, StartsWith("Failed to parse snapshot '" + FileOf("abc").string() + "': invalid JSON: "));
}

TEST_F(DurableStateTest, OptionalMembersMayBeMissingAndIntegralRealsAreVersions) {
  fs::create_directories(directory_);
  // "3.0" is an integral real, accepted as version 3. The empty extraMembers omits source and
  // timestamp, which then default to empty.
  WriteFile(FileOf("abc"), SnapshotText("abc", "3.0", ""));
  const StateSnapshot snapshot = ServerStateRuntime(Durable()).Get("abc");
  EXPECT_EQ(snapshot.stateVersion, 3);
  EXPECT_EQ(snapshot.source, "");
  EXPECT_EQ(snapshot.timestamp, "");
}

TEST_F(DurableStateTest, FailedLoadIsRetriedButASuccessfulOneIsNotRepeated) {
  fs::create_directories(directory_);
  WriteFile(FileOf("abc"), SnapshotText("abc", "-1"));
  // A failed load leaves the runtime unloaded, so the next Get retries and reads the corrected
  // file.
  ServerStateRuntime runtime(Durable());
  EXPECT_EQ(ServerFailureOf([&] { runtime.Get("abc"); }).code,
            static_cast<std::int32_t>(ServerErrorCode::PersistenceError));

  WriteFile(FileOf("abc"), SnapshotText("abc", "2"));
  EXPECT_EQ(runtime.Get("abc").stateVersion, 2);

  // Loaded once: files that appear afterwards are not read, even by a runtime that found nothing.
  WriteFile(FileOf("late"), SnapshotText("late", "0"));
  // After one successful load, files added later are not read, so "late" is reported as not found.
  EXPECT_EQ(ServerFailureOf([&] { runtime.Get("late"); }).code,
            static_cast<std::int32_t>(ServerErrorCode::StateNotFound));
  fs::remove_all(directory_);
  // A runtime whose load found nothing also stays empty when a file appears afterwards.
  ServerStateRuntime empty(Durable());
  EXPECT_THAT(empty.ListStates(), IsEmpty());
  WriteFile(FileOf("late"), SnapshotText("late", "0"));
  EXPECT_THAT(empty.ListStates(), IsEmpty());
}

// No stateSnapshotDir is set, so every operation below, including EnsureLoaded and ListStates,
// throws the same persistence error.
TEST_F(DurableStateTest, DurableModeWithoutADirectoryFailsEveryOperation) {
  ServerRuntimeOptions options;
  options.stateStorageMode = StateStorageMode::Durable;
  ServerStateRuntime runtime(options);
  const std::vector<std::function<void()>> operations = {
      [&] { runtime.EnsureLoaded(); },
      [&] { runtime.Get("abc"); },
      [&] { runtime.GetOrInit(StateEnvelope("abc", "T", Counter(0), "", "")); },
      [&] { runtime.ListStates(); },
  };
  for (const auto& operation : operations) {
    const ServerFailure failure = ServerFailureOf(operation);
    EXPECT_EQ(failure.code, static_cast<std::int32_t>(ServerErrorCode::PersistenceError));
    EXPECT_EQ(failure.message, "stateSnapshotDir is required when stateStorageMode=durable");
  }
}

TEST_F(DurableStateTest, EphemeralModeTouchesNoFiles) {
  // The storage mode is left at its default. The folder is set but never created.
  ServerRuntimeOptions options;
  options.stateSnapshotDir = directory_.string();
  ServerStateRuntime runtime(options);
  runtime.GetOrInit(StateEnvelope("abc", "T", Counter(0), "", ""));
  runtime.Write(StateWriteRequest("abc", "T", Counter(1), 0, "", ""));
  EXPECT_FALSE(fs::exists(directory_));
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::server
