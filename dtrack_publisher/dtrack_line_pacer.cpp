/*
 * Offer writes a line at once when none has been written yet or the interval has passed; otherwise
 * it holds the line in place of any earlier held one and counts it, and Flush, FlushNow and Write
 * report that count and reset it.
 */
#include "dtrack_publisher/dtrack_line_pacer.h"

#include <utility>

namespace nuvesta::distributed::dtrack_publisher {

void DTrackLinePacer::Offer(std::string text, TimePoint now, const Sink& sink) {
  Offer(Text([text = std::move(text)] { return text; }), now, sink);
}

void DTrackLinePacer::Offer(Text text, TimePoint now, const Sink& sink) {
  if (!lastWrite_ || now - *lastWrite_ >= kDTrackLineInterval) {
    Write(text, heldCount_, now, sink);  // a held older line is left out for this newer one
    return;
  }
  held_ = std::move(text);
  ++heldCount_;
}

void DTrackLinePacer::Flush(TimePoint now, const Sink& sink) {
  // held_ is set only after a first write, so lastWrite_ is present here. The held line itself is
  // written, so it is not counted as left out.
  if (held_ && now - *lastWrite_ >= kDTrackLineInterval) {
    // For example, three lines offered within one interval give heldCount_ 3, and the third goes
    // out with "(2 earlier line(s) left out)".
    Write(*held_, heldCount_ - 1, now, sink);
  }
}

void DTrackLinePacer::FlushNow(const Sink& sink) {
  if (held_) {
    // The time of the last write stays as it was.
    Write(*held_, heldCount_ - 1, *lastWrite_, sink);
  }
}

void DTrackLinePacer::Write(const Text& text, std::int64_t leftOut, TimePoint now, const Sink& sink) {
  sink(leftOut > 0 ? text() + " (" + std::to_string(leftOut) + " earlier line(s) left out)" : text());
  lastWrite_ = now;
  held_.reset();
  heldCount_ = 0;
}

}  // namespace nuvesta::distributed::dtrack_publisher
