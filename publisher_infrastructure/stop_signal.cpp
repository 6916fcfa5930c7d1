#include "publisher_infrastructure/stop_signal.h"

#include <atomic>
#include <iostream>

#include "platform/console_input.h"
#include "platform/signals.h"
#include "publisher_infrastructure/console_output.h"

namespace nuvesta::distributed::publisher_infrastructure {
namespace {

// A namespace-scope object is constant-initialised, so the handler never runs a guarded initialisation.
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

constexpr char kForcedExitLine[] = "Stop signal received again: exiting without finishing the stop.\n";

}  // namespace

void HandleStopSignal(int /*signalNumber*/) {
  if (stopRequested.exchange(true)) {
    platform::WriteAndExitFromSignalHandler(kForcedExitLine, sizeof kForcedExitLine - 1, 1);
  }
  platform::EndStandardInputForStop();
}

bool IsStopRequested() { return stopRequested.load(); }

void InstallStopSignalHandlers() {
  platform::MakeStandardInputStopAware();
  platform::InstallStopSignalHandler(&HandleStopSignal);
  platform::IgnoreBrokenPipeSignal();
}

int ExitCodeAfterFailure(const std::exception& error, const std::string& failurePrefix) {
  if (IsStopRequested()) {
    return 0;
  }
  WriteConsoleText(std::cerr, failurePrefix + error.what() + "\n");
  return 1;
}

}  // namespace nuvesta::distributed::publisher_infrastructure
