#include "platform/host.h"

#include <unistd.h>

namespace nuvesta::distributed::platform {

std::string GetLocalHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name) != 0) {
    return "unknown-host";
  }
  name[sizeof name - 1] = '\0';
  return name[0] != '\0' ? name : "unknown-host";
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

bool StandardInputAndOutputAreTerminals() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

}  // namespace nuvesta::distributed::platform
