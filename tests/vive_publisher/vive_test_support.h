#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "contracts/haptic_command.h"
#include "contracts/json_helpers.h"
#include "contracts/stream_envelope_codec.h"
#include "tests/support/free_port.h"
#include "tests/support/plain_http_client.h"
#include "vive_publisher/fake/fake_tracking_source.h"
#include "vive_publisher/tracking/tracking_source.h"

namespace nuvesta::distributed::vive_publisher::test_helpers {

// The next envelope a stream socket receives, as JSON text or an NVSF frame; throws when none comes in time.
inline contracts::StreamEnvelope ReadEnvelope(test_support::WebSocketTestPeer& peer,
                                              std::chrono::milliseconds within = std::chrono::seconds(15)) {
  const auto message = peer.Read(within);
  if (!message) {
    throw std::runtime_error("no message");
  }
  return message->text ? contracts::ParseStreamEnvelope(contracts::ParseJson(message->data))
                       : contracts::DecodeStreamFrame(message->data.data(), message->data.size());
}

inline std::string Url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// Arguments for a program run that stays on loopback: its own server port and loopback heartbeats to a free port,
// followed by more.
inline std::vector<std::string> LoopbackArguments(std::uint16_t port, const std::vector<std::string>& more) {
  std::vector<std::string> arguments = {"--host",
                                        "127.0.0.1",
                                        "--port",
                                        std::to_string(port),
                                        "--heartbeat-transport",
                                        "loopback",
                                        "--heartbeat-port",
                                        std::to_string(test_support::FreeLoopbackPort(SOCK_DGRAM))};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

struct RecordedHapticCommand {
  std::string sinkPath;
  example_openxr::HapticCommandValue command;
};

// The fake generator's samples, counted, with every haptic command recorded.
class RecordingTrackingSource final : public ITrackingSource {
 public:
  explicit RecordingTrackingSource(double rateHz) : fake_(rateHz, true) {}

  std::string DescribeRuntime() override { return "recording test backend"; }
  std::vector<contracts::SourceDeviceDescriptor> BuildSourceDescriptor() override {
    return fake_.BuildSourceDescriptor();
  }
  TrackingSnapshot PollSnapshot() override {
    TrackingSnapshot snapshot = fake_.PollSnapshot();
    ++polled_;
    return snapshot;
  }
  void StopPolling() override { fake_.StopPolling(); }

  bool ApplyHapticCommand(const std::string& sinkPath, const example_openxr::HapticCommandValue& command) override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      commands_.push_back({sinkPath, command});
    }
    changed_.notify_all();
    return true;
  }

  // The snapshots handed out so far.
  std::size_t PolledCount() const { return polled_; }

  // The recorded commands once there are at least count of them; whatever there is at the deadline otherwise.
  std::vector<RecordedHapticCommand> WaitForCommands(std::size_t count, std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, deadline, [&] { return commands_.size() >= count; });
    return commands_;
  }

 private:
  FakeTrackingSourceAdapter fake_;
  std::atomic<std::size_t> polled_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedHapticCommand> commands_;
};

}  // namespace nuvesta::distributed::vive_publisher::test_helpers
