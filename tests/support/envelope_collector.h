#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "contracts/stream_envelope.h"

namespace nuvesta::distributed::test_support {

// The envelopes that a stream subscription receives, in order.
class EnvelopeCollector {
 public:
  std::function<void(const contracts::StreamEnvelope&)> Handler() {
    return [this](const contracts::StreamEnvelope& envelope) {
      std::lock_guard lock(mutex_);
      received_.push_back(contracts::CloneStreamEnvelope(envelope));
      changed_.notify_all();
    };
  }

  // Everything received once there are at least count envelopes, or when the deadline passed.
  std::vector<contracts::StreamEnvelope> WaitFor(std::size_t count,
                                                 std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, deadline, [&] { return received_.size() >= count; });
    return received_;
  }

  std::size_t Count() {
    std::lock_guard lock(mutex_);
    return received_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<contracts::StreamEnvelope> received_;
};

}  // namespace nuvesta::distributed::test_support
