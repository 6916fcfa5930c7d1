/*
 * Builds the stream envelopes shared by the client tests: a JSON pose envelope with one numeric
 * field and a binary camera envelope with fixed bytes, content type and metadata.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "contracts/stream_envelope.h"

namespace nuvesta::distributed::runtime::client::test_support {

// The payload is an object holding only "x", which tests set to tell deliveries apart.
inline contracts::StreamEnvelope PoseEnvelope(const std::string& streamName, double x = 1.5) {
  Json::Value payload(Json::objectValue);
  payload["x"] = x;
  return contracts::MakeJsonStreamEnvelope(streamName, "TrackedPoseFrame", payload);
}

// The default bytes are what the decode and delivery tests compare against; callers may pass
// others.
inline contracts::StreamEnvelope CameraEnvelope(const std::string& streamName,
                                                std::vector<std::uint8_t> bytes = {0x89, 'P', 'N', 'G', 0x00, 0xFF}) {
  Json::Value metadata(Json::objectValue);
  metadata["width"] = 2;
  return contracts::MakeBinaryStreamEnvelope(
      streamName, "ViveCameraFrame", contracts::BinaryStreamPayload(std::move(bytes), "image/png", metadata),
      "camera-source", "2026-03-05T07:04:09Z");
}

}  // namespace nuvesta::distributed::runtime::client::test_support
