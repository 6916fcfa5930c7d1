#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nuvesta::distributed::bench {

std::int64_t SteadyNowNs();

// The number written right after key in a message ("key" includes the quotes and colon, and the opening quote
// of a number written as text); empty when the key is missing.
std::optional<std::int64_t> NumberAfter(std::string_view message, std::string_view key);

// Keys of the stamps that the load tool writes into each envelope's payload, as 19-digit text.
inline constexpr std::string_view kSequenceKey = "\"benchSeq\":\"";
inline constexpr std::string_view kSendTimeKey = "\"benchSendNs\":\"";
inline constexpr std::string_view kBlankStamp = "0000000000000000000";

// An envelope encoded once with blank stamps; each publish writes its sequence number and send time in place, so
// the publisher does no encoding work per envelope.
class StampedEnvelope {
 public:
  explicit StampedEnvelope(std::string bytes);
  std::string Stamp(std::int64_t sequence, std::int64_t sendNs) const;
  std::size_t Size() const { return bytes_.size(); }

 private:
  std::string bytes_;
  std::size_t sequenceAt_;
  std::size_t sendTimeAt_;
};

// Value at fraction (0..1) of the sorted values, nearest rank; 0 for none.
double PercentileUs(const std::vector<std::int64_t>& sortedNs, double fraction);

struct Arrival {
  std::int64_t frameId;
  std::int64_t receivedNs;
};

struct ScheduleLatencies {
  std::vector<std::int64_t> latenciesNs;
  // Schedule points that the publisher skipped, having fallen behind.
  std::int64_t skippedPoints = 0;
};

// Latency of frames published on a fixed schedule (frame f due at origin + f * period), from their arrival times
// alone. The origin is that of the earliest arrival, so the figures are the time above the fastest delivery. A
// skipped schedule point shows as a lasting step of whole periods in the arrival offsets, told apart from late
// frames by the fastest of the frames after it.
ScheduleLatencies LatenciesAgainstSchedule(const std::vector<std::vector<Arrival>>& arrivalsPerReader,
                                           std::int64_t periodNs);

// Samples a process's resident memory and CPU time from /proc every 50 ms, on a thread that Stop joins.
class ProcessSampler {
 public:
  struct Figures {
    std::int64_t rssStartKb = 0;
    std::int64_t rssPeakKb = 0;
    std::int64_t rssEndKb = 0;
    // CPU time (user and system) per second of wall time between Start and Stop.
    double cpuMsPerSecond = 0.0;
  };

  // pid 0 samples nothing and reports zeros.
  explicit ProcessSampler(int pid) : pid_(pid) {}
  ~ProcessSampler() { Stop(); }
  ProcessSampler(const ProcessSampler&) = delete;
  ProcessSampler& operator=(const ProcessSampler&) = delete;

  void Start();
  Figures Stop();

 private:
  std::int64_t RssKb() const;
  // User plus system clock ticks; -1 once the process has ended.
  std::int64_t CpuTicks() const;
  void Sample();

  const int pid_;
  Figures figures_;
  std::int64_t startTicks_ = 0;
  std::chrono::steady_clock::time_point startedAt_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// How far the readers have got, for a publisher that stays at most a window ahead of the slowest one.
class Progress {
 public:
  // Reader side, after each step forward.
  void Advanced();
  // Publisher side: false when the deadline came first.
  template <typename Done>
  bool WaitUntil(Done done, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    waiting_ = true;
    const bool reached = changed_.wait_until(lock, deadline, done);
    waiting_ = false;
    return reached;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> waiting_{false};
};

}  // namespace nuvesta::distributed::bench
