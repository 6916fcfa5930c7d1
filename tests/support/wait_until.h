#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace nuvesta::distributed::test_support {

// Polls until the condition holds or the deadline passes, for states that offer nothing to wait on; the result is
// the condition's last value.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) {
      return condition();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace nuvesta::distributed::test_support
