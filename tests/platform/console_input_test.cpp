#include "platform/console_input.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "platform/signals.h"
#include "tests/support/subprocess_runner.h"
#include "tests/support/quiet_stop.h"

namespace nuvesta::distributed::platform {
namespace {

using test_support::Subprocess;
using test_support::SubprocessOptions;
using test_support::SubprocessResult;
using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

// Reads std::cin to its end and prints how long each line was; exit code 0.
int PrintLineLengths() {
  for (std::string line; std::getline(std::cin, line);) {
    std::cout << line.size() << std::endl;
  }
  return 0;
}

TEST(StopAwareStandardInput, ReadsLinesAsPlainStandardInputDoesUntilTheEnd) {
  SubprocessOptions options;
  // A line longer than any one read, and a last line without its line feed.
  options.standardInput = "first\n" + std::string(10000, 'x') + "\n\nlast";
  const SubprocessResult result = test_support::RunFunction(
      [] {
        MakeStandardInputStopAware();
        return PrintLineLengths();
      },
      options, kDeadline);
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput, "5\n10000\n0\n4\n");
}

// The gap that a flag checked before the read leaves: the stop lands after the check and before the wait
// begins. The wait must see it anyway, whether or not an answer is waiting to be read.
TEST(StopAwareStandardInput, AStopThatCameBeforeTheReadEndsItAtOnce) {
  for (const std::string pending : {"", "1\n"}) {
    SubprocessOptions options;
    options.standardInput = pending;
    options.keepStandardInputOpen = true;
    auto child = Subprocess::StartFunction(
        [] {
          MakeStandardInputStopAware();
          EndStandardInputForStop();
          return PrintLineLengths();
        },
        options);
    const std::optional<SubprocessResult> result = child->WaitForExit(kDeadline);
    ASSERT_TRUE(result.has_value()) << "the read waited for input after the stop; pending '" << pending << "'";
    EXPECT_EQ(result->exitCode, 0);
    EXPECT_EQ(result->standardOutput, "") << "pending '" << pending << "'";
  }
}

void EndInputOnSignal(int /*signalNumber*/) { EndStandardInputForStop(); }

TEST(StopAwareStandardInput, AStopSignalEndsAReadThatIsWaiting) {
  SubprocessOptions options;
  options.standardInput = "typed\n";
  options.keepStandardInputOpen = true;
  auto child = Subprocess::StartFunction(
      [] {
        MakeStandardInputStopAware();
        InstallStopSignalHandler(&EndInputOnSignal);
        return PrintLineLengths();
      },
      options);
  const std::optional<SubprocessResult> result = test_support::StopWhileWaitingForInput(*child, "5\n");
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->exited) << "ended by signal " << result->terminatingSignal;
  EXPECT_EQ(result->exitCode, 0);
  EXPECT_EQ(result->standardOutput, "5\n");
}

}  // namespace
}  // namespace nuvesta::distributed::platform
