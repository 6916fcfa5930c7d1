#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/standard_stream.h"

namespace nuvesta::distributed::dtrack_publisher {

// The most bytes of lines held for a console stream that does not take them at once.
inline constexpr std::size_t kDTrackConsoleBacklogBytes = 64 * 1024;

// The session's lines to standard output or standard error, written without ever waiting on the stream: a
// reader that stops reading (a wrapper's pipe that nobody drains) must not hold up the publish loop or the stop.
// A line the stream does not take at once waits in a backlog of at most kDTrackConsoleBacklogBytes and goes out
// first when the stream takes bytes again; lines beyond the backlog are left out, and their number is written once
// the backlog has gone out. Bytes go out under the console mutex, taken only if free, so they never tear a line
// that another writer is putting out.
class DTrackConsoleStream {
 public:
  explicit DTrackConsoleStream(platform::StandardStream stream) : stream_(stream) {}

  void WriteLine(const std::string& text);
  // Writes what the stream takes now.
  void Drain() { DrainWithin(std::chrono::milliseconds::zero()); }
  // Writes the backlog, waiting up to `budget` in all for the stream to take it.
  void DrainWithin(std::chrono::milliseconds budget);
  // For tests: the bytes held and the lines left out so far.
  std::size_t BacklogBytes() const;
  std::int64_t LeftOutLines() const;

 private:
  bool WriteSome(std::chrono::milliseconds wait);

  platform::StandardStream stream_;
  mutable std::mutex mutex_;
  std::string backlog_;
  std::int64_t leftOut_ = 0;
  std::int64_t leftOutTotal_ = 0;
  bool broken_ = false;
};

DTrackConsoleStream& DTrackStandardOutput();
DTrackConsoleStream& DTrackStandardError();

}  // namespace nuvesta::distributed::dtrack_publisher
