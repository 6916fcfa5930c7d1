/*
 * Adapts the WebSocket send interval to the server-wide send rate using only relaxed atomics.
 * Count adds to a window counter, and once kWebSocketSendRateWindow has passed, one caller closes
 * the window and stores the interval for that window's rate. Interval reads the stored value.
 */
#include "web/server/websocket_send_pace.h"

#include <algorithm>

#include "web/limits.h"

namespace nuvesta::distributed::web {

std::chrono::microseconds WebSocketSendPace::IntervalFor(double messagesPerSecond) {
  // Rates up to kWebSocketMessagesPerSecondAtMinSendInterval give the minimum interval. Above it
  // the interval grows in proportion, so twice that rate gives twice the minimum, capped at
  // kWebSocketMaxSendInterval.
  const double stretch = std::max(1.0, messagesPerSecond / limits::kWebSocketMessagesPerSecondAtMinSendInterval);
  const auto interval = std::chrono::duration_cast<std::chrono::microseconds>(limits::kWebSocketMinSendInterval * stretch);
  return std::min(interval, limits::kWebSocketMaxSendInterval);
}

void WebSocketSendPace::Count(std::size_t messages, Clock::time_point now) {
  const std::size_t counted = messagesInWindow_.fetch_add(messages, std::memory_order_relaxed) + messages;
  const std::int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::int64_t startNs = windowStartNs_.load(std::memory_order_relaxed);
  const std::int64_t windowNs = std::chrono::nanoseconds(limits::kWebSocketSendRateWindow).count();
  if (nowNs - startNs < windowNs) {
    return;
  }
  // One thread ends the window; the others count into the next one.
  if (!windowStartNs_.compare_exchange_strong(startNs, nowNs, std::memory_order_relaxed)) {
    return;
  }
  // Subtracts only the total this thread saw, so messages that other threads added after its
  // fetch_add carry into the next window.
  messagesInWindow_.fetch_sub(counted, std::memory_order_relaxed);
  // The first count only opens the first window.
  if (startNs != 0) {
    const double seconds = static_cast<double>(nowNs - startNs) / 1e9;
    intervalUs_.store(IntervalFor(static_cast<double>(counted) / seconds).count(), std::memory_order_relaxed);
  }
}

std::chrono::microseconds WebSocketSendPace::Interval() const {
  const std::int64_t interval = intervalUs_.load(std::memory_order_relaxed);
  // Zero means no window has closed yet, and the minimum applies until one does.
  return interval == 0 ? limits::kWebSocketMinSendInterval : std::chrono::microseconds(interval);
}

}  // namespace nuvesta::distributed::web
