#pragma once

namespace nuvesta::distributed::platform {

// Makes std::cin read standard input through a buffer that waits for input and for EndStandardInputForStop
// together, so that a stop ends a console read as the end of input does. Checking a stop flag before a
// blocking read leaves a gap: a signal that lands between the check and the read is missed until the next
// line. The wait here also sees a stop that came before it began. Call it once, before the stop signal
// handler is installed; fails with std::runtime_error when the system refuses the stop descriptor.
void MakeStandardInputStopAware();

// For the stop signal handler: ends the current and every later read of std::cin, as the end of input would.
// Does nothing before MakeStandardInputStopAware. Uses only calls that are safe in a signal handler.
void EndStandardInputForStop();

}  // namespace nuvesta::distributed::platform
