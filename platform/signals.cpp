#include "platform/signals.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

namespace nuvesta::distributed::platform {
namespace {

void InstallAction(int signalNumber, void (*action)(int)) {
  struct sigaction settings {};
  settings.sa_handler = action;
  sigemptyset(&settings.sa_mask);
  settings.sa_flags = 0;
  if (sigaction(signalNumber, &settings, nullptr) != 0) {
    const int error = errno;
    throw std::runtime_error("sigaction(" + std::to_string(signalNumber) + ") failed: " + std::strerror(error));
  }
}

}  // namespace

void InstallStopSignalHandler(SignalHandler handler) {
  InstallAction(SIGINT, handler);
  InstallAction(SIGTERM, handler);
}

void WriteAndExitFromSignalHandler(const char* text, std::size_t length, int exitCode) {
  while (length > 0) {
    const ssize_t written = ::write(STDERR_FILENO, text, length);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      break;
    }
    text += written;
    length -= static_cast<std::size_t>(written);
  }
  ::_exit(exitCode);
}

void IgnoreBrokenPipeSignal() { InstallAction(SIGPIPE, SIG_IGN); }

}  // namespace nuvesta::distributed::platform
