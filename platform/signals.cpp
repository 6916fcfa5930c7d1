#include "platform/signals.h"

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

void IgnoreBrokenPipeSignal() { InstallAction(SIGPIPE, SIG_IGN); }

}  // namespace nuvesta::distributed::platform
