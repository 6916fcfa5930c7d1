#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace nuvesta::distributed::web {

// How long a server's WebSockets gather messages before they write: the send interval, from the rate at which they
// all send together (see kWebSocketMessagesPerSecondAtMinSendInterval). Safe from every network thread.
class WebSocketSendPace {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts messages that have left. At the end of each rate window the interval follows the rate of that window.
  void Count(std::size_t messages, Clock::time_point now);
  std::chrono::microseconds Interval() const;

  // The interval for a sending rate, in messages a second.
  static std::chrono::microseconds IntervalFor(double messagesPerSecond);

 private:
  std::atomic<std::size_t> messagesInWindow_{0};
  std::atomic<std::int64_t> windowStartNs_{0};
  std::atomic<std::int64_t> intervalUs_{0};
};

}  // namespace nuvesta::distributed::web
