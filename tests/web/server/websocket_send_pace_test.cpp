/*
 * Checks how WebSocketSendPace turns a message rate into a send interval, both directly through
 * IntervalFor and through Count. Count tallies messages over a window and changes Interval only
 * once that window has ended.
 */
#include "web/server/websocket_send_pace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

#include "web/limits.h"

namespace nuvesta::distributed::web {
namespace {

using namespace std::chrono_literals;

TEST(WebSocketSendPaceTest, TheIntervalStretchesInProportionToTheRateBetweenItsBounds) {
  const double base = limits::kWebSocketMessagesPerSecondAtMinSendInterval;
  // A rate from zero up to the base keeps the minimum interval, twice or three times the base
  // doubles or triples it, and a hundred times the base is held at the maximum.
  const std::vector<std::pair<double, std::chrono::microseconds>> cases = {
      {0.0, limits::kWebSocketMinSendInterval},         {base, limits::kWebSocketMinSendInterval},
      {2 * base, 2 * limits::kWebSocketMinSendInterval}, {3 * base, 3 * limits::kWebSocketMinSendInterval},
      {100 * base, limits::kWebSocketMaxSendInterval},
  };
  for (const auto& [rate, interval] : cases) {
    EXPECT_EQ(WebSocketSendPace::IntervalFor(rate), interval) << rate << " messages/s";
  }
}

// The rate of a whole window sets the interval when the window ends, and a quieter window sets it back.
TEST(WebSocketSendPaceTest, EachWindowsRateSetsTheIntervalWhenTheWindowEnds) {
  const auto window = std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits::kWebSocketSendRateWindow);
  // This is how many messages a whole window holds at twice the base rate, spread over the four
  // calls below.
  const double perWindowAtTwiceTheBase =
      2 * limits::kWebSocketMessagesPerSecondAtMinSendInterval * std::chrono::duration<double>(window).count();
  WebSocketSendPace pace;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  pace.Count(1, now);  // opens the first window
  for (int part = 0; part < 4; ++part) {
    now += window / 4;
    EXPECT_EQ(pace.Interval(), limits::kWebSocketMinSendInterval) << "set before the window ended";
    // The fourth call lands exactly one window after the first, so that window's total then sets
    // twice the minimum.
    pace.Count(static_cast<std::size_t>(perWindowAtTwiceTheBase / 4), now);
  }
  EXPECT_EQ(pace.Interval(), 2 * limits::kWebSocketMinSendInterval);
  now += window;
  // A window holding a single message is below the base rate, so the minimum interval comes back.
  pace.Count(1, now);
  EXPECT_EQ(pace.Interval(), limits::kWebSocketMinSendInterval);
}

}  // namespace
}  // namespace nuvesta::distributed::web
