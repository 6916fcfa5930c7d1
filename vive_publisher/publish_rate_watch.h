#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/clock.h"

namespace nuvesta::distributed::vive_publisher {

// Notices a publish loop that reaches less of the asked rate than it should (a remote server that takes longer
// than a period per snapshot), so that the user learns it instead of getting fewer samples silently.
class PublishRateWatch {
 public:
  // The share of the asked rate below which the loop counts as falling short.
  static constexpr double kShortfallShare = 0.9;

  // The clock must outlive the watch.
  PublishRateWatch(double askedRateHz, const platform::ISteadyClock& clock,
                   std::chrono::seconds interval = std::chrono::seconds(5));

  // Counts one published snapshot. At the end of each interval: the warning to print when the rate reached in
  // that interval fell short, else nothing. So a warning comes at most once per interval.
  std::optional<std::string> CountSnapshot();

 private:
  const double askedRateHz_;
  const platform::ISteadyClock& clock_;
  const std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point intervalStart_;
  std::int64_t snapshotsInInterval_ = 0;
};

}  // namespace nuvesta::distributed::vive_publisher
