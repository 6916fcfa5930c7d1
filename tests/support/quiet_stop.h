#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>

#include "tests/support/subprocess_runner.h"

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

}  // namespace nuvesta::distributed::test_support
