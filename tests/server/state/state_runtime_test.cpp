/*
 * Tests ServerStateRuntime's versioned states. GetOrInit creates a state at version 0 or returns
 * the existing one. Write is refused with a version conflict when its expected version is not the
 * current one. Subscribe hands the subscriber the current snapshot before returning, then each new
 * version. A table-driven test walks one state through creation, conflicts and writes that do or
 * do not change it, checking the returned snapshot and the notices a VersionRecorder collected.
 * Other tests cover argument and name checks, list order, subscribers that throw or release
 * themselves while notified, and concurrent compare-and-set writers.
 */
#include "server/state/state_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "contracts/exceptions.h"

namespace nuvesta::distributed::runtime::server {
namespace {

using contracts::StateEnvelope;
using contracts::StateSnapshot;
using contracts::StateWriteRequest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Json::Value Counter(int value) {
  Json::Value payload(Json::objectValue);
  payload["counter"] = value;
  return payload;
}

// code stays -1 unless a GenericServerException supplied one, so a code check also fails when the
// error was of another kind.
struct Failure {
  std::string kind;  // "server", "invalid_argument", "none"
  std::int32_t code = -1;
  std::string message;
};

// Catches the server exception before invalid_argument; any other exception leaves FailureOf and
// fails the test. Kind "none" means the action returned normally.
Failure FailureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const GenericServerException& error) {
    return {"server", error.code, error.what()};
  } catch (const std::invalid_argument& error) {
    return {"invalid_argument", -1, error.what()};
  }
  return {"none", -1, ""};
}

// Records the versions handed to a state subscriber.
class VersionRecorder {
 public:
  // The handler captures this, so the recorder must outlive every subscription using it; the mutex
  // keeps a handler from appending while Take drains.
  StateHandler Handler() {
    return [this](const StateSnapshot& snapshot) {
      std::lock_guard lock(mutex_);
      versions_.push_back(snapshot.stateVersion);
    };
  }
  // Drains the list, so each check sees only versions delivered since the last Take.
  std::vector<std::int64_t> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(versions_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::int64_t> versions_;
};

enum class Operation { GetOrInit, Write };

// One row holds a call's inputs, then what it should produce; notifies says whether that call
// alone delivers exactly one notice, at version.
struct StateStep {
  std::string label;
  Operation operation;
  std::string payloadType;
  int counter;
  std::int64_t expectedVersion;  // writes only
  std::string source;
  // Either the resulting state...
  std::int64_t version;
  std::string resultPayloadType;
  int resultCounter;
  std::string resultSource;
  bool notifies;
  // ...or the VersionConflict message.
  std::string conflict;
};

TEST(ServerStateRuntime, VersionsGrowOnlyWithEffectiveWritesAndNotifyExactlyThen) {
  // Versions run 0, 0, 1, –, 1, 2, –, 3: the stale and future writes fail, and the write repeating
  // payload and type with a new source changes nothing, not even the stored source, so only three
  // writes raise the version and notify.
  const std::vector<StateStep> steps = {
      {"get-or-init creates version 0", Operation::GetOrInit, "Pose", 1, 0, "a", 0, "Pose", 1, "a", false, ""},
      {"get-or-init of an existing state ignores the envelope", Operation::GetOrInit, "Other", 9, 0, "b", 0, "Pose",
       1, "a", false, ""},
      {"write expecting 0 makes version 1", Operation::Write, "Pose", 2, 0, "c", 1, "Pose", 2, "c", true, ""},
      {"stale write", Operation::Write, "Pose", 3, 0, "d", 0, "", 0, "", false,
       "Version conflict for state 'pose': expected 0, current 1"},
      {"unchanged write with a new source", Operation::Write, "Pose", 2, 1, "e", 1, "Pose", 2, "c", false, ""},
      {"payload type change alone", Operation::Write, "PoseV2", 2, 1, "f", 2, "PoseV2", 2, "f", true, ""},
      {"write from the future", Operation::Write, "PoseV2", 5, 7, "g", 0, "", 0, "", false,
       "Version conflict for state 'pose': expected 7, current 2"},
      {"write expecting the current version", Operation::Write, "PoseV2", 4, 2, "h", 3, "PoseV2", 4, "h", true, ""},
  };
  ServerStateRuntime runtime({});
  VersionRecorder recorder;
  // Created after the first step, so that step's notices are empty by construction and every later
  // step is observed.
  std::unique_ptr<RuntimeSubscriptionHandle> subscription;
  for (const StateStep& step : steps) {
    SCOPED_TRACE(step.label);
    std::optional<StateSnapshot> result;
    const Failure failure = FailureOf([&] {
      if (step.operation == Operation::GetOrInit) {
        result.emplace(runtime.GetOrInit(StateEnvelope("pose", step.payloadType, Counter(step.counter), step.source,
                                                       "2026-01-01T00:00:00Z")));
      } else {
        result.emplace(runtime.Write(StateWriteRequest("pose", step.payloadType, Counter(step.counter),
                                                       step.expectedVersion, step.source, "")));
      }
    });
    // A conflict leaves result empty, so only the error code and message are checked.
    if (!step.conflict.empty()) {
      EXPECT_EQ(failure.code, static_cast<std::int32_t>(ServerErrorCode::VersionConflict));
      EXPECT_EQ(failure.message, step.conflict);
    } else {
      ASSERT_EQ(failure.kind, "none") << failure.message;
      EXPECT_EQ(result->stateName, "pose");
      EXPECT_EQ(result->stateVersion, step.version);
      EXPECT_EQ(result->payloadType, step.resultPayloadType);
      EXPECT_EQ(result->payload, Counter(step.resultCounter));
      EXPECT_EQ(result->source, step.resultSource);
      // Get must agree with what the call returned.
      const StateSnapshot current = runtime.Get("pose");
      EXPECT_EQ(current.stateVersion, result->stateVersion);
      EXPECT_EQ(current.payload, result->payload);
    }
    const std::vector<std::int64_t> notified = recorder.Take();
    // An effective change gives one notice at the new version; an unchanged write or a conflict
    // gives none.
    EXPECT_EQ(notified, step.notifies ? std::vector<std::int64_t>{step.version} : std::vector<std::int64_t>{});
    if (!subscription) {
      subscription = runtime.Subscribe("pose", recorder.Handler());
      EXPECT_THAT(recorder.Take(), ElementsAre(0)) << "the initial snapshot is delivered before Subscribe returns";
    }
  }
}

TEST(ServerStateRuntime, RefusesMissingArgumentsAndUnknownStates) {
  ServerStateRuntime runtime({});
  runtime.GetOrInit(StateEnvelope("known", "T", Counter(1), "", ""));

  // Only messages are checked here; the exception kind is left open.
  EXPECT_EQ(FailureOf([&] { runtime.Get(""); }).message, "stateName is required");
  EXPECT_EQ(FailureOf([&] { runtime.Subscribe("known", nullptr); }).message, "handler is required");

  // A missing name is refused the same way by read, write and subscribe.
  const std::vector<std::function<void()>> missing = {
      [&] { runtime.Get("nope"); },
      [&] { runtime.Write(StateWriteRequest("nope", "T", Counter(1), 0, "", "")); },
      [&] { runtime.Subscribe("nope", [](const StateSnapshot&) {}); },
  };
  for (const auto& action : missing) {
    const Failure failure = FailureOf(action);
    EXPECT_EQ(failure.code, static_cast<std::int32_t>(ServerErrorCode::StateNotFound));
    EXPECT_EQ(failure.message, "State 'nope' does not exist");
  }

  // Request fields stay writable after validation; the runtime checks the payload again.
  StateWriteRequest write("known", "T", Counter(2), 0, "", "");
  write.payload = Json::Value(Json::arrayValue);
  EXPECT_EQ(FailureOf([&] { runtime.Write(write); }).message, "payload must be a JSON object");
  // 'fresh' fails validation twice and is never created, as the final list shows.
  StateEnvelope create("fresh", "T", Counter(1), "", "");
  create.payload = Json::Value("text");
  EXPECT_EQ(FailureOf([&] { runtime.GetOrInit(create); }).message, "payload must be a JSON object");
  create.payload = Counter(1);
  create.payloadType.clear();
  EXPECT_EQ(FailureOf([&] { runtime.GetOrInit(create); }).message, "payloadType is required");

  // The refused write left 'known' at version 0.
  EXPECT_EQ(runtime.Get("known").stateVersion, 0);
  EXPECT_THAT(runtime.ListStates(), ElementsAre(StateListEntry{"known", "T", 0}));
}

TEST(ServerStateRuntime, ListsStatesInNameOrder) {
  ServerStateRuntime runtime({});
  EXPECT_THAT(runtime.ListStates(), IsEmpty());
  // Created out of order with distinct payload types, so the list shows sorting by name and that
  // each entry carries its own type and version.
  for (const char* name : {"b", "a", "c"}) {
    runtime.GetOrInit(StateEnvelope(name, std::string("T") + name, Counter(0), "", ""));
  }
  // Only 'c' is written, so only its entry shows version 1.
  runtime.Write(StateWriteRequest("c", "Tc", Counter(1), 0, "", ""));
  EXPECT_THAT(runtime.ListStates(),
              ElementsAre(StateListEntry{"a", "Ta", 0}, StateListEntry{"b", "Tb", 0}, StateListEntry{"c", "Tc", 1}));
}

TEST(ServerStateRuntime, FailedInitialDeliveryLeavesNoSubscription) {
  struct Case {
    std::string label;
    std::function<void()> fail;
    std::int32_t code;
    std::string message;
  };
  // A std exception is wrapped with its message appended; any other thrown value gets the same
  // wrapper without a suffix; a GenericServerException keeps its own code and message.
  const std::vector<Case> cases = {
      {"standard exception", [] { throw std::runtime_error("socket gone"); }, 5,
       "Failed to deliver initial snapshot to state subscriber for 'pose': socket gone"},
      {"other exception", [] { throw 42; }, 5, "Failed to deliver initial snapshot to state subscriber for 'pose'"},
      {"server exception passes unchanged",
       [] { throw GenericServerException(ServerErrorCode::Conflict, "busy"); }, 3, "busy"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.label);
    // A fresh runtime per case, so no subscription from an earlier case can be notified.
    ServerStateRuntime runtime({});
    runtime.GetOrInit(StateEnvelope("pose", "T", Counter(0), "", ""));
    int calls = 0;
    const Failure failure = FailureOf([&] {
      // Subscribe throws here, so no handle is ever returned to hold.
      runtime.Subscribe("pose", [&](const StateSnapshot&) {
        ++calls;
        testCase.fail();
      });
    });
    EXPECT_EQ(failure.code, testCase.code);
    EXPECT_EQ(failure.message, testCase.message);
    // A later version would reach the handler if the failed subscriber had been kept.
    runtime.Write(StateWriteRequest("pose", "T", Counter(1), 0, "", ""));
    EXPECT_EQ(calls, 1) << "the failed subscriber must not hear of later versions";
  }
}

TEST(ServerStateRuntime, ThrowingSubscriberIsRemovedAndTheWriterStillSucceeds) {
  ServerStateRuntime runtime({});
  runtime.GetOrInit(StateEnvelope("pose", "T", Counter(0), "", ""));
  int failingCalls = 0;
  // Succeeds for the initial snapshot at version 0, then throws from the first write onward.
  auto failing = runtime.Subscribe("pose", [&](const StateSnapshot& snapshot) {
    ++failingCalls;
    if (snapshot.stateVersion > 0) {
      throw std::runtime_error("gone");
    }
  });
  VersionRecorder healthy;
  auto healthySubscription = runtime.Subscribe("pose", healthy.Handler());

  // The first write meets the throw, drops that subscriber and still returns version 1; the second
  // reaches only the healthy one.
  EXPECT_EQ(runtime.Write(StateWriteRequest("pose", "T", Counter(1), 0, "", "")).stateVersion, 1);
  EXPECT_EQ(runtime.Write(StateWriteRequest("pose", "T", Counter(2), 1, "", "")).stateVersion, 2);

  EXPECT_EQ(failingCalls, 2) << "initial snapshot, then the failing notification only";
  EXPECT_THAT(healthy.Take(), ElementsAre(0, 1, 2));
}

TEST(ServerStateRuntime, HandlerMayReleaseItsOwnSubscriptionWhileNotified) {
  ServerStateRuntime runtime({});
  runtime.GetOrInit(StateEnvelope("pose", "T", Counter(0), "", ""));
  std::unique_ptr<RuntimeSubscriptionHandle> handle;
  std::vector<std::int64_t> seen;
  // The initial snapshot arrives inside Subscribe before handle is assigned; the handler touches
  // handle only at version 1, when it is set.
  handle = runtime.Subscribe("pose", [&](const StateSnapshot& snapshot) {
    seen.push_back(snapshot.stateVersion);
    if (snapshot.stateVersion == 1) {
      handle->Release();
    }
  });
  runtime.Write(StateWriteRequest("pose", "T", Counter(1), 0, "", ""));
  // Written after the release, so seen stops at version 1.
  runtime.Write(StateWriteRequest("pose", "T", Counter(2), 1, "", ""));
  EXPECT_THAT(seen, ElementsAre(0, 1));
}

// Compare-and-set increments from many threads: a lost update would leave the counter behind the version.
TEST(ServerStateRuntime, ConcurrentCompareAndSetLosesNoUpdate) {
  // 8 threads of 300 attempts give 2400 tries, each counted once as a success or a conflict.
  constexpr int kThreads = 8;
  constexpr int kAttemptsPerThread = 300;
  ServerStateRuntime runtime({});
  runtime.GetOrInit(StateEnvelope("counter", "Counter", Counter(0), "", ""));
  std::atomic<int> notifications{0};
  auto subscription = runtime.Subscribe("counter", [&](const StateSnapshot&) { ++notifications; });

  std::atomic<int> successes{0};
  std::atomic<int> conflicts{0};
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&] {
      for (int attempt = 0; attempt < kAttemptsPerThread; ++attempt) {
        // Read, then write against the version read: a write from another thread in between turns
        // this one into a version conflict.
        const StateSnapshot current = runtime.Get("counter");
        const int next = current.payload["counter"].asInt() + 1;
        try {
          runtime.Write(StateWriteRequest("counter", "Counter", Counter(next), current.stateVersion, "", ""));
          ++successes;
        } catch (const GenericServerException& error) {
          ASSERT_EQ(error.code, static_cast<std::int32_t>(ServerErrorCode::VersionConflict));
          ++conflicts;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const StateSnapshot final = runtime.Get("counter");
  EXPECT_EQ(successes + conflicts, kThreads * kAttemptsPerThread);
  EXPECT_GT(successes.load(), 0);
  // Each success changes the counter, so each raises the version by exactly one from 0.
  EXPECT_EQ(final.stateVersion, successes.load());
  // Each success wrote one more than the counter at the version it expected, so counter and
  // version stay equal.
  EXPECT_EQ(final.payload["counter"].asInt(), final.stateVersion);
  EXPECT_EQ(notifications.load(), successes.load() + 1) << "one notice per version plus the initial snapshot";
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::server
