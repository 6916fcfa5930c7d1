#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "contracts/stream_envelope.h"

namespace nuvesta::distributed::fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Ends the run when a property of a decoder does not hold; libFuzzer keeps the input that broke it.
inline void Require(bool holds, const char* property) {
  if (!holds) {
    std::fprintf(stderr, "property does not hold: %s\n", property);
    std::abort();
  }
}

// What a reader of an envelope sees; the source and the timestamp are filled in on the way.
inline bool SameContent(const contracts::StreamEnvelope& a, const contracts::StreamEnvelope& b) {
  const bool sameBinary = a.binaryPayload.has_value() == b.binaryPayload.has_value() &&
                          (!a.binaryPayload || (a.binaryPayload->bytes == b.binaryPayload->bytes &&
                                                a.binaryPayload->contentType == b.binaryPayload->contentType &&
                                                a.binaryPayload->metadata == b.binaryPayload->metadata));
  return a.streamName == b.streamName && a.payloadType == b.payloadType && a.payloadKind == b.payloadKind &&
         a.payload == b.payload && sameBinary;
}

}  // namespace nuvesta::distributed::fuzz
