#pragma once

#include <stdexcept>

namespace nuvesta::distributed::publisher_infrastructure {

// Thrown where start-up gives up because a stop signal arrived; the mains then end with exit code 0 and no
// failure line.
class StartupStopped : public std::runtime_error {
 public:
  StartupStopped() : std::runtime_error("Start-up stopped by a stop signal") {}
};

// The signal handler: sets the process-wide stop flag. Nothing clears the flag. A second signal, while the stop
// of the first is still under way, ends the process at once with exit code 1 after a line on standard error.
void HandleStopSignal(int signalNumber);

// Whether a stop signal has arrived; the mains' loops, discovery and the selection dialogues read it.
bool IsStopRequested();

// Installs HandleStopSignal for the console's stop signals so that they interrupt blocking reads and
// waits, and ignores SIGPIPE so that a wrapper that goes away turns into failed writes.
void InstallStopSignalHandlers();

}  // namespace nuvesta::distributed::publisher_infrastructure
