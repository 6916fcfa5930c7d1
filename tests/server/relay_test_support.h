#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "contracts/exceptions.h"
#include "contracts/json_helpers.h"
#include "contracts/stream_envelope.h"
#include "contracts/stream_envelope_codec.h"

namespace nuvesta::distributed::runtime::server::relay_testing {

using namespace std::chrono_literals;

// Polls until the condition holds or the deadline passes; the result is the condition's last value.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 20s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) {
      return condition();
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// What a relay publishes, in order.
class EnvelopeCollector {
 public:
  std::function<void(const contracts::StreamEnvelope&)> Handler() {
    return [this](const contracts::StreamEnvelope& envelope) {
      std::lock_guard lock(mutex_);
      received_.push_back(contracts::CloneStreamEnvelope(envelope));
      changed_.notify_all();
    };
  }

  // The envelopes received once there are at least count of them, or all received when the deadline passed.
  std::vector<contracts::StreamEnvelope> WaitFor(std::size_t count, std::chrono::milliseconds deadline = 20s) {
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

// A loopback port on which nothing listens: the system chose it, then it was closed again.
inline std::uint16_t ClosedLoopbackPort() {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket < 0) {
    throw std::runtime_error("socket failed");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(socket);
    throw std::runtime_error("bind failed");
  }
  ::close(socket);
  return ntohs(address.sin_port);
}

inline std::string LoopbackUrl(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

inline contracts::StreamEnvelope PoseEnvelope(const std::string& streamName, std::string timestamp = {}) {
  Json::Value payload(Json::objectValue);
  payload["x"] = 1.5;
  payload["label"] = "left";
  return contracts::MakeJsonStreamEnvelope(streamName, "TrackedPoseFrame", payload, "tracker", std::move(timestamp));
}

inline contracts::StreamEnvelope ImageEnvelope(const std::string& streamName) {
  Json::Value metadata(Json::objectValue);
  metadata["width"] = 2;
  contracts::BinaryStreamPayload payload({0x89, 0x50, 0x00, 0xff}, "image/png", metadata);
  return contracts::MakeBinaryStreamEnvelope(streamName, "ViveCameraFrame", std::move(payload), "camera",
                                             "2026-03-05T07:04:09Z");
}

// The JSON text of an envelope as a stream WebSocket carries it.
inline std::string EnvelopeText(const contracts::StreamEnvelope& envelope) {
  return contracts::WriteJson(contracts::StreamEnvelopeToJson(envelope, "default-source"));
}

// Runs the call and expects a GenericServerException with this code and message.
template <class Call>
void ExpectServerError(Call&& call, ServerErrorCode code, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no exception; expected: " << message;
  } catch (const GenericServerException& error) {
    EXPECT_EQ(error.code, static_cast<std::int32_t>(code)) << error.what();
    EXPECT_EQ(std::string(error.what()), message);
  }
}

}  // namespace nuvesta::distributed::runtime::server::relay_testing
