#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "contracts/exceptions.h"
#include "contracts/json_helpers.h"
#include "contracts/stream_envelope.h"
#include "contracts/stream_envelope_codec.h"
#include "server/streams/relay_trace.h"
#include "tests/support/envelope_collector.h"
#include "tests/support/free_port.h"
#include "tests/support/wait_until.h"

namespace nuvesta::distributed::runtime::server {

// For messages of failed expectations: "server/stream".
inline void PrintTo(const RelayHop& hop, std::ostream* out) { *out << hop.serverId << "/" << hop.streamName; }

}  // namespace nuvesta::distributed::runtime::server

namespace nuvesta::distributed::runtime::server::relay_testing {

using namespace std::chrono_literals;

using test_support::EnvelopeCollector;
using test_support::WaitUntil;

// A loopback port on which nothing listens.
inline std::uint16_t ClosedLoopbackPort() { return test_support::FreeLoopbackPort(); }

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
