#pragma once

#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace nuvesta::distributed::test_support {

// The process's resident memory.
inline std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace nuvesta::distributed::test_support
