#pragma once

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

namespace nuvesta::distributed::publisher_infrastructure {

// Thrown where start-up gives up because a stop signal arrived; the mains then end with exit code 0 and no
// failure line.
class StartupStopped : public std::runtime_error {
 public:
  StartupStopped() : std::runtime_error("Start-up stopped by a stop signal") {}
};

// The signal handler: sets the process-wide stop flag and ends reads of std::cin. Nothing clears the flag. A second signal, while the stop
// of the first is still under way, ends the process at once with exit code 1 after a line on standard error.
void HandleStopSignal(int signalNumber);

// Whether a stop signal has arrived; the mains' loops, discovery and the selection dialogues read it.
bool IsStopRequested();

// Installs HandleStopSignal for the console's stop signals so that they interrupt blocking reads and
// waits, makes std::cin give way to a stop however close before a read it lands (a console prompt ends
// as at the end of input), and ignores SIGPIPE so that a wrapper that goes away turns into failed writes.
void InstallStopSignalHandlers();

// A main's wait while its session runs: returns once a stop signal has arrived, and throws std::runtime_error with
// the session's failure text once it has failed. Looks every 50 ms.
template <typename Session>
void WaitForStopOrFailure(const Session& session) {
  while (!IsStopRequested()) {
    if (session.HasFailed()) {
      throw std::runtime_error(session.FailureMessage());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The exit code of a program whose start-up or run threw: 0 once a stop signal has arrived, since the stop cut
// a wait short and that is no failure; else 1, after failurePrefix, the error's text and a line feed on standard
// error.
int ExitCodeAfterFailure(const std::exception& error, const std::string& failurePrefix);

}  // namespace nuvesta::distributed::publisher_infrastructure
