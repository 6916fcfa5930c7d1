#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <functional>
#include <optional>

#include "tests/support/wait_until.h"

namespace nuvesta::distributed::test_support {

// The process's resident memory.
inline std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Runs start, then waits until done holds (at most `within`), sampling the process's resident memory meanwhile: how
// far it rose above where it was before start, or nothing when done never held.
inline std::optional<std::size_t> ResidentGrowth(const std::function<void()>& start, const std::function<bool()>& done,
                                                 std::chrono::milliseconds within) {
  const std::size_t before = ResidentBytes();
  std::size_t peak = before;
  start();
  const bool ended = WaitUntil(
      [&] {
        peak = std::max(peak, ResidentBytes());
        return done();
      },
      within);
  return ended ? std::optional<std::size_t>(peak - before) : std::nullopt;
}

}  // namespace nuvesta::distributed::test_support
