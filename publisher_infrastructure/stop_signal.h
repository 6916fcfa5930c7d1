#pragma once

namespace nuvesta::distributed::publisher_infrastructure {

// The signal handler: sets the process-wide stop flag and does nothing else. Nothing clears the flag.
void HandleStopSignal(int signalNumber);

// Whether a stop signal has arrived; the mains' loops, discovery and the selection dialogues read it.
bool IsStopRequested();

// Installs HandleStopSignal for the console's stop signals so that they interrupt blocking reads and
// waits, and ignores SIGPIPE so that a wrapper that goes away turns into failed writes.
void InstallStopSignalHandlers();

}  // namespace nuvesta::distributed::publisher_infrastructure
