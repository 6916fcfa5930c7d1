#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/subprocess_runner.h"
#include "tests/support/wait_until.h"

namespace nuvesta::distributed::test_support {

// What "promptly" allows for a program's stop on a busy machine.
inline constexpr std::chrono::seconds kPromptStop{4};

// Sends one SIGINT; the program must be gone within kPromptStop, having ended as a stop does: exit code 0, nothing
// on standard error, and nothing on standard output of `preventedStep`, the step the stop came before.
inline void ExpectQuietPromptStop(Subprocess& program, const std::string& preventedStep) {
  program.SendSignal(SIGINT);
  const std::optional<SubprocessResult> result = program.WaitForExit(kPromptStop);
  ASSERT_TRUE(result.has_value()) << "still running " << kPromptStop.count() << " s after the stop signal";
  EXPECT_TRUE(result->exited) << "ended by signal " << result->terminatingSignal;
  EXPECT_EQ(result->exitCode, 0);
  EXPECT_EQ(result->standardError, "");
  EXPECT_EQ(result->standardOutput.find(preventedStep), std::string::npos) << result->standardOutput;
}

// Sends one SIGINT once the program has shown `prompt` and waits for its answer, so that the stop lands in that wait
// rather than before it. The program's end, or nothing (a failure of the test) when it never reached the wait or is
// still running kPromptStop after the signal.
inline std::optional<SubprocessResult> StopWhileWaitingForInput(Subprocess& program, std::string_view prompt) {
  constexpr std::chrono::seconds kReachesTheWait{20};
  if (!program.WaitForStandardOutput(prompt, kReachesTheWait) ||
      !WaitUntil([&] { return IsWaitingForInput(program.Pid()); }, kReachesTheWait)) {
    ADD_FAILURE() << "never waited for input after '" << prompt << "'; output: " << program.StandardOutput();
    return std::nullopt;
  }
  program.SendSignal(SIGINT);
  std::optional<SubprocessResult> result = program.WaitForExit(kPromptStop);
  if (!result) {
    ADD_FAILURE() << "still waiting after '" << prompt << "' " << kPromptStop.count() << " s after the stop signal";
  }
  return result;
}

}  // namespace nuvesta::distributed::test_support
