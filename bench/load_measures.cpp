#include "bench/load_measures.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace nuvesta::distributed::bench {
namespace {

// Frames after a late one that decide whether it was late or its schedule point was skipped.
constexpr std::size_t kSkipLookahead = 64;

std::size_t FindStamp(const std::string& bytes, std::string_view key) {
  const std::size_t at = bytes.find(key);
  if (at == std::string::npos || bytes.compare(at + key.size(), kBlankStamp.size(), kBlankStamp) != 0) {
    throw std::logic_error("the envelope has no blank stamp " + std::string(key));
  }
  return at + key.size();
}

void WriteStamp(std::string& bytes, std::size_t at, std::int64_t value) {
  for (std::size_t digit = kBlankStamp.size(); digit > 0; --digit) {
    bytes[at + digit - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

std::int64_t EarliestOffset(const std::vector<std::vector<Arrival>>& arrivalsPerReader, std::int64_t periodNs) {
  std::int64_t earliest = INT64_MAX;
  for (const std::vector<Arrival>& arrivals : arrivalsPerReader) {
    for (const Arrival& arrival : arrivals) {
      earliest = std::min(earliest, arrival.receivedNs - arrival.frameId * periodNs);
    }
  }
  return earliest;
}

}  // namespace

std::int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::optional<std::int64_t> NumberAfter(std::string_view message, std::string_view key) {
  const std::size_t at = message.find(key);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  const char* first = message.data() + at + key.size();
  std::int64_t value = 0;
  if (std::from_chars(first, message.data() + message.size(), value).ec != std::errc()) {
    return std::nullopt;
  }
  return value;
}

StampedEnvelope::StampedEnvelope(std::string bytes)
    : bytes_(std::move(bytes)), sequenceAt_(FindStamp(bytes_, kSequenceKey)), sendTimeAt_(FindStamp(bytes_, kSendTimeKey)) {}

std::string StampedEnvelope::Stamp(std::int64_t sequence, std::int64_t sendNs) const {
  std::string stamped = bytes_;
  WriteStamp(stamped, sequenceAt_, sequence);
  WriteStamp(stamped, sendTimeAt_, sendNs);
  return stamped;
}

double PercentileUs(const std::vector<std::int64_t>& sortedNs, double fraction) {
  if (sortedNs.empty()) {
    return 0.0;
  }
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sortedNs.size())));
  return static_cast<double>(sortedNs[std::clamp<std::size_t>(rank, 1, sortedNs.size()) - 1]) / 1000.0;
}

ScheduleLatencies LatenciesAgainstSchedule(const std::vector<std::vector<Arrival>>& arrivalsPerReader,
                                           std::int64_t periodNs) {
  const std::int64_t origin = EarliestOffset(arrivalsPerReader, periodNs);
  ScheduleLatencies result;
  for (const std::vector<Arrival>& arrivals : arrivalsPerReader) {
    std::int64_t skipped = 0;
    for (std::size_t index = 0; index < arrivals.size(); ++index) {
      std::int64_t fastestAhead = INT64_MAX;
      for (std::size_t ahead = index; ahead < std::min(arrivals.size(), index + kSkipLookahead); ++ahead) {
        fastestAhead = std::min(fastestAhead, arrivals[ahead].receivedNs - arrivals[ahead].frameId * periodNs);
      }
      skipped = std::max(skipped, (fastestAhead - origin) / periodNs);
      const std::int64_t offset = arrivals[index].receivedNs - arrivals[index].frameId * periodNs;
      result.latenciesNs.push_back(offset - origin - skipped * periodNs);
    }
    result.skippedPoints = std::max(result.skippedPoints, skipped);
  }
  return result;
}

void ProcessSampler::Start() {
  if (pid_ == 0) {
    return;
  }
  figures_.rssStartKb = figures_.rssPeakKb = RssKb();
  startTicks_ = CpuTicks();
  startedAt_ = std::chrono::steady_clock::now();
  thread_ = std::thread([this] { Sample(); });
}

ProcessSampler::Figures ProcessSampler::Stop() {
  if (!thread_.joinable()) {
    return figures_;
  }
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt_).count();
  const std::int64_t endTicks = CpuTicks();
  const double cpuMs = static_cast<double>(endTicks - startTicks_) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  // A process that ended during the run has no CPU time left to read: the figure is unknown, not zero.
  figures_.cpuMsPerSecond = startTicks_ < 0 || endTicks < 0 ? std::nan("") : cpuMs / seconds;
  figures_.rssEndKb = RssKb();
  figures_.rssPeakKb = std::max(figures_.rssPeakKb, figures_.rssEndKb);
  return figures_;
}

void ProcessSampler::Sample() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_; })) {
    figures_.rssPeakKb = std::max(figures_.rssPeakKb, RssKb());
  }
}

std::int64_t ProcessSampler::RssKb() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      return std::stoll(line.substr(6));
    }
  }
  return 0;
}

// Fields 14 and 15 of /proc/<pid>/stat, counted after the command name, which may hold spaces.
std::int64_t ProcessSampler::CpuTicks() const {
  std::ifstream statFile("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  const std::size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos || nameEnd + 2 > stat.size()) {
    return -1;  // the process has ended
  }
  std::istringstream fields(stat.substr(nameEnd + 2));
  std::string field;
  for (int index = 3; index < 14; ++index) {
    fields >> field;
  }
  std::int64_t userTicks = 0;
  std::int64_t systemTicks = 0;
  fields >> userTicks >> systemTicks;
  return userTicks + systemTicks;
}

void Progress::Advanced() {
  if (waiting_.load()) {
    std::lock_guard lock(mutex_);
    changed_.notify_one();
  }
}

}  // namespace nuvesta::distributed::bench
