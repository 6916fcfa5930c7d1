#pragma once

#include <cstddef>

namespace nuvesta::distributed::platform {

using SignalHandler = void (*)(int signalNumber);

// Installs the handler for the console's stop signals, SIGINT and SIGTERM (Windows' SIGBREAK has no
// counterpart here). The handler is installed without SA_RESTART: a blocking read or wait that the
// signal hits returns with EINTR, so its caller can notice the stop instead of blocking on.
// Fails with std::runtime_error when the system refuses.
void InstallStopSignalHandler(SignalHandler handler);

// For signal handlers: writes the text to standard error and ends the process at once with the exit code, without
// running destructors or exit handlers. Uses only calls that are safe in a signal handler.
[[noreturn]] void WriteAndExitFromSignalHandler(const char* text, std::size_t length, int exitCode);

// Writes to a pipe or socket whose reader has gone then fail with EPIPE instead of ending the process
// without a word.
void IgnoreBrokenPipeSignal();

}  // namespace nuvesta::distributed::platform
