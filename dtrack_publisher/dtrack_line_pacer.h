#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace nuvesta::distributed::dtrack_publisher {

inline constexpr std::chrono::seconds kDTrackLineInterval{1};

// Writes one kind of log line at most once per kDTrackLineInterval, so that a sender that changes its layout on
// every frame, or sends nothing but bad datagrams, cannot flood the log. A line after a quiet interval goes out at
// once; the lines within the interval are held back, only the latest one kept, and Flush writes it once the
// interval has passed, with the number of lines left out. So the first line of a change is never late and the
// log always ends on the latest state.
class DTrackLinePacer {
 public:
  using Sink = std::function<void(const std::string&)>;
  using Text = std::function<std::string()>;
  using TimePoint = std::chrono::steady_clock::time_point;

  void Offer(std::string text, TimePoint now, const Sink& sink);
  // The line's text is made only if the line is written: one held back and then replaced costs nothing more.
  void Offer(Text text, TimePoint now, const Sink& sink);
  // Writes the held line once the interval since the last line has passed.
  void Flush(TimePoint now, const Sink& sink);
  // Writes the held line whatever the time (the session's stop).
  void FlushNow(const Sink& sink);

 private:
  void Write(const Text& text, std::int64_t leftOut, TimePoint now, const Sink& sink);

  std::optional<TimePoint> lastWrite_;
  std::optional<Text> held_;
  std::int64_t heldCount_ = 0;  // lines offered since the last one written
};

}  // namespace nuvesta::distributed::dtrack_publisher
