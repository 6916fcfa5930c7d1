/*
 * Checks stop handling in child processes, because the stop flag is never cleared and the handlers
 * would otherwise stay in the test runner. Each child installs the handlers and reports progress
 * on standard output. The parent waits for that text before sending a signal, then checks how the
 * child ended. Together the tests cover the first signal setting the flag and the second one
 * ending the process with code 1. They also cover a dialogue waiting for input that throws
 * StartupStopped, and a write to a wrapper that has gone away.
 */
#include "publisher_infrastructure/stop_signal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include "publisher_infrastructure/target_selection.h"
#include "tests/support/subprocess_runner.h"
#include "tests/support/quiet_stop.h"

namespace nuvesta::distributed::publisher_infrastructure {
namespace {

using test_support::Subprocess;
using test_support::SubprocessOptions;
using test_support::SubprocessResult;
using namespace std::chrono_literals;

// Every wait is bounded by this deadline, so a child that hangs fails the test instead of blocking
// it. It is also the length of the slow stop that the second signal must cut short.
constexpr auto kDeadline = 10s;

// Polls the flag the way the mains do, every 50 ms (or at once when the flag is set): 0 when it was set.
int WaitForStopFlag() {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!IsStopRequested()) {
    if (std::chrono::steady_clock::now() >= end) {
      // Exit code 3 marks a timeout, which the parent sees as a non-zero exit.
      return 3;
    }
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

// Exit code 2 means the flag was already set at the start. The handler is called directly, without
// a real signal.
TEST(StopSignal, HandlerSetsTheFlagAndNothingClearsIt) {
  const SubprocessResult result = test_support::RunFunction(
      [] {
        if (IsStopRequested()) {
          return 2;
        }
        HandleStopSignal(SIGTERM);
        return IsStopRequested() ? 0 : 1;
      },
      {}, kDeadline);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 0);
}

TEST(StopSignal, InterruptAndTerminateSetTheFlagInsteadOfEndingTheProcess) {
  for (const int signalNumber : {SIGINT, SIGTERM}) {
    auto child = Subprocess::StartFunction([] {
      InstallStopSignalHandlers();
      std::cout << "ready" << std::endl;
      return WaitForStopFlag();
    });
    // The signal is sent only after "ready", so the handlers are installed before it arrives.
    ASSERT_TRUE(child->WaitForStandardOutput("ready", kDeadline));
    child->SendSignal(signalNumber);
    const std::optional<SubprocessResult> result = child->WaitForExit(kDeadline);
    ASSERT_TRUE(result.has_value()) << "signal " << signalNumber;
    // exited is true only when the child returned normally rather than being ended by the signal.
    EXPECT_TRUE(result->exited) << "ended by signal " << result->terminatingSignal;
    EXPECT_EQ(result->exitCode, 0) << "signal " << signalNumber;
  }
}

TEST(StopSignal, ASecondSignalDuringTheStopEndsTheProcessAtOnce) {
  for (const int secondSignal : {SIGINT, SIGTERM}) {
    auto child = Subprocess::StartFunction([] {
      InstallStopSignalHandlers();
      std::cout << "ready" << std::endl;
      if (WaitForStopFlag() != 0) {
        return 3;
      }
      // A stop that takes its time, as one held up by a peer that does not answer.
      std::cout << "stopping" << std::endl;
      std::this_thread::sleep_for(kDeadline);
      return 0;
    });
    ASSERT_TRUE(child->WaitForStandardOutput("ready", kDeadline));
    // The first signal is always SIGINT. Only the second one varies.
    child->SendSignal(SIGINT);
    ASSERT_TRUE(child->WaitForStandardOutput("stopping", kDeadline));
    child->SendSignal(secondSignal);
    // The child sleeps for the full deadline, so an exit within half of it shows that the second
    // signal ended the process, with code 1 instead of the function's 0.
    const std::optional<SubprocessResult> result = child->WaitForExit(kDeadline / 2);
    ASSERT_TRUE(result.has_value()) << "the second signal did not end the stop";
    EXPECT_TRUE(result->exited) << "ended by signal " << result->terminatingSignal;
    EXPECT_EQ(result->exitCode, 1);
    EXPECT_EQ(result->standardError, "Stop signal received again: exiting without finishing the stop.\n");
  }
}

// One stop signal ends a dialogue that waits for its answer, and the dialogue reports the stop, not a missing
// answer; a second Ctrl+C must not be needed.
TEST(StopSignal, OneSignalEndsEveryDialogueWaitingForItsAnswer) {
  using Dialogue = SelectedTarget (*)(const StartupLabels&, const std::vector<LanTarget>&, const std::string&,
                                      std::istream&, std::ostream&);
  // Each prompt is the text that StopWhileWaitingForInput waits for before it signals.
  const std::pair<Dialogue, std::string> dialogues[] = {
      {&PromptConsoleTargetSelection, "Select target [0-0]: "},
      {&RunWrapperTargetSelection, "selection-request"},
  };
  for (const auto& [dialogue, prompt] : dialogues) {
    SubprocessOptions options;
    // Standard input stays open, so the dialogue blocks waiting for an answer instead of seeing
    // end of input.
    options.keepStandardInputOpen = true;
    auto child = Subprocess::StartFunction(
        [dialogue = dialogue] {
          InstallStopSignalHandlers();
          try {
            dialogue({"Vive publisher", "Spawn local server"}, {}, "http://127.0.0.1:8080", std::cin, std::cout);
          } catch (const StartupStopped&) {
            return 0;
          } catch (const std::runtime_error& error) {
            std::cerr << error.what() << "\n";
            return 1;
          }
          return 2;
        },
        options);
    const std::optional<SubprocessResult> result = test_support::StopWhileWaitingForInput(*child, prompt);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->exited);
    EXPECT_EQ(result->exitCode, 0) << prompt << ": " << result->standardError;
  }
}

TEST(StopSignal, AWrapperThatGoesAwayMakesWritesFailInsteadOfKillingTheProgram) {
  const SubprocessResult result = test_support::RunFunction(
      [] {
        InstallStopSignalHandlers();
        // The read end is closed before the write, so the pipe has no reader when the marker is
        // written.
        int ends[2];
        if (pipe(ends) != 0) {
          return 2;
        }
        close(ends[0]);
        // Standard output now goes to the pipe, and the check on std::cout shows that the marker
        // is written through it. The expected outcome is a failed stream and a normal exit.
        dup2(ends[1], STDOUT_FILENO);
        WriteStartupMarker(MakeSelectionResolvedMessage({TargetMode::SelfHost, "http://127.0.0.1:1", 0}));
        std::cerr << (std::cout.fail() ? "write failed" : "write succeeded") << "\n";
        return 0;
      },
      {}, kDeadline);
  EXPECT_TRUE(result.exited) << "ended by signal " << result.terminatingSignal;
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.standardError, "write failed\n");
}

}  // namespace
}  // namespace nuvesta::distributed::publisher_infrastructure
