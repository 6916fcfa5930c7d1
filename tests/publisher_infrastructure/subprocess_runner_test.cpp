/*
 * These tests cover a helper that runs either an external program or a lambda in a child process.
 * It feeds the child its standard input and extra environment variables, then captures standard
 * output and standard error. It reports whether the child exited with a code or was ended by a
 * signal. RunProgram and RunFunction block until the child ends or the deadline passes, and they
 * throw on timeout. Subprocess::StartFunction instead returns a handle, so a test can wait for a
 * given output, poll for exit with a short deadline and send signals before collecting the result.
 */
#include "tests/support/subprocess_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

namespace nuvesta::distributed::test_support {
namespace {

using namespace std::chrono_literals;

// For what must happen. Generous: on a starved machine a test of a few milliseconds was seen to take 15 s, most of
// it a forked child waiting for a CPU, so a tighter deadline fails a test that is right.
constexpr auto kGenerous = 60s;

TEST(SubprocessRunner, ProgramGetsArgumentsInputAndEnvironmentAndReportsItsEnd) {
  SubprocessOptions options;
  // Under sh -c, the word after the script ("sh") becomes $0 and "arg" becomes $1. The script
  // reads "hello" from the supplied input, echoes it with the argument and the injected variable,
  // writes one line to standard error, and exits 3.
  options.arguments = {"-c", "read line; echo \"$line $1 $NUVESTA_PROBE\"; echo oops >&2; exit 3", "sh", "arg"};
  options.standardInput = "hello\n";
  options.environment = {{"NUVESTA_PROBE", "from-env"}};
  const SubprocessResult result = RunProgram("/bin/sh", options, kGenerous);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(result.standardOutput, "hello arg from-env\n");
  EXPECT_EQ(result.standardError, "oops\n");
}

TEST(SubprocessRunner, FunctionChildSeesTheEndOfItsInputAndReportsTheSignalThatEndedIt) {
  SubprocessOptions options;
  options.standardInput = "a\nb\n";
  options.environment = {{"NUVESTA_PROBE", "set"}};
  const SubprocessResult counted = RunFunction(
      [] {
        int lines = 0;
        for (std::string line; std::getline(std::cin, line);) {
          ++lines;
        }
        // The loop stops only when the child sees end of input, so a count of 2 shows the runner
        // closed the child's standard input after writing "a\nb\n".
        std::cout << lines << " " << std::getenv("NUVESTA_PROBE");
        return 0;
      },
      options, kGenerous);
  EXPECT_EQ(counted.exitCode, 0);
  EXPECT_EQ(counted.standardOutput, "2 set");

  SubprocessOptions open;
  open.keepStandardInputOpen = true;
  auto waiting = Subprocess::StartFunction(
      [] {
        std::cout << "waiting" << std::endl;
        std::string line;
        std::getline(std::cin, line);
        return 0;
      },
      open);
  ASSERT_TRUE(waiting->WaitForStandardOutput("waiting", kGenerous));
  // With keepStandardInputOpen, getline keeps blocking, so a 50 ms wait ends with no result rather
  // than an exit.
  EXPECT_FALSE(waiting->WaitForExit(50ms).has_value());
  waiting->SendSignal(SIGKILL);
  const std::optional<SubprocessResult> killed = waiting->WaitForExit(kGenerous);
  ASSERT_TRUE(killed.has_value());
  // A killed child reports exited false and carries the signal in terminatingSignal instead of an
  // exit code.
  EXPECT_FALSE(killed->exited);
  EXPECT_EQ(killed->terminatingSignal, SIGKILL);
}

TEST(SubprocessRunner, AProgramThatCannotBeStartedEndsWithCode127AndTheReason) {
  const SubprocessResult result = RunProgram("/nonexistent/nuvesta-program", {}, kGenerous);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 127);
  // A failed start shows up as an ordinary exit with code 127, and the system's error text is put
  // on standard error with no trailing line feed.
  EXPECT_EQ(result.standardError, "No such file or directory");
}

TEST(SubprocessRunner, AChildStillRunningAtTheDeadlineIsAnError) {
  // sleep 30 outlasts the 200 ms deadline, so RunProgram throws instead of returning a result.
  EXPECT_THROW(RunProgram("/bin/sleep", {.arguments = {"30"}}, 200ms), std::runtime_error);
}

}  // namespace
}  // namespace nuvesta::distributed::test_support
