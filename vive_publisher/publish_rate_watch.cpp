#include "vive_publisher/publish_rate_watch.h"

#include <cstdio>

namespace nuvesta::distributed::vive_publisher {
namespace {

std::string Hz(double rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", rate);
  return text;
}

}  // namespace

PublishRateWatch::PublishRateWatch(double askedRateHz, const platform::ISteadyClock& clock,
                                   std::chrono::seconds interval)
    : askedRateHz_(askedRateHz), clock_(clock), interval_(interval), intervalStart_(clock.Now()) {}

std::optional<std::string> PublishRateWatch::CountSnapshot() {
  ++snapshotsInInterval_;
  const auto now = clock_.Now();
  const auto elapsed = now - intervalStart_;
  if (elapsed < interval_) {
    return std::nullopt;
  }
  const double reachedHz =
      static_cast<double>(snapshotsInInterval_) / std::chrono::duration<double>(elapsed).count();
  intervalStart_ = now;
  snapshotsInInterval_ = 0;
  if (reachedHz >= kShortfallShare * askedRateHz_) {
    return std::nullopt;
  }
  return "Vive publisher cannot keep up: " + Hz(reachedHz) + " Hz reached of the " + Hz(askedRateHz_) +
         " Hz asked; publishing a snapshot takes longer than its period";
}

}  // namespace nuvesta::distributed::vive_publisher
