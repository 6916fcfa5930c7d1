#include "dtrack_publisher/dtrack_console.h"

#include <algorithm>
#include <thread>

#include "publisher_infrastructure/console_output.h"

namespace nuvesta::distributed::dtrack_publisher {
namespace {

constexpr std::chrono::milliseconds kBusyConsolePause{10};

}  // namespace

void DTrackConsoleStream::WriteLine(const std::string& text) {
  const std::lock_guard lock(mutex_);
  if (broken_) {
    return;
  }
  if (backlog_.size() + text.size() + 1 > kDTrackConsoleBacklogBytes) {
    ++leftOut_;
    ++leftOutTotal_;
  } else {
    backlog_ += text;
    backlog_ += '\n';
  }
  while (WriteSome(std::chrono::milliseconds::zero())) {
  }
}

void DTrackConsoleStream::DrainWithin(std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  const std::lock_guard lock(mutex_);
  while (!broken_ && (!backlog_.empty() || leftOut_ > 0)) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining <= std::chrono::milliseconds::zero()) {
      WriteSome(std::chrono::milliseconds::zero());
      return;
    }
    if (!WriteSome(remaining)) {
      std::this_thread::sleep_for(std::min(remaining, kBusyConsolePause));  // the console mutex was taken
    }
  }
}

// Called with mutex_ held. True when bytes went out and more may follow.
bool DTrackConsoleStream::WriteSome(std::chrono::milliseconds wait) {
  if (backlog_.empty() && leftOut_ > 0) {
    backlog_ = "DTrack console: " + std::to_string(leftOut_) + " line(s) left out while the stream was not read\n";
    leftOut_ = 0;
  }
  if (backlog_.empty() || broken_) {
    return false;
  }
  std::unique_lock console(publisher_infrastructure::ConsoleOutputMutex(), std::try_to_lock);
  if (!console.owns_lock()) {
    return false;  // another writer is putting out a line, perhaps blocked on this very stream
  }
  const std::optional<std::size_t> written = platform::WriteWithin(stream_, backlog_, wait);
  if (!written) {
    broken_ = true;
    backlog_.clear();
    return false;
  }
  backlog_.erase(0, *written);
  return *written > 0;
}

std::size_t DTrackConsoleStream::BacklogBytes() const {
  const std::lock_guard lock(mutex_);
  return backlog_.size();
}

std::int64_t DTrackConsoleStream::LeftOutLines() const {
  const std::lock_guard lock(mutex_);
  return leftOutTotal_;
}

DTrackConsoleStream& DTrackStandardOutput() {
  static DTrackConsoleStream stream(platform::StandardStream::Output);
  return stream;
}

DTrackConsoleStream& DTrackStandardError() {
  static DTrackConsoleStream stream(platform::StandardStream::Error);
  return stream;
}

}  // namespace nuvesta::distributed::dtrack_publisher
