#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "contracts/stream_payload_kind.h"

namespace nuvesta::distributed::contracts {

// The fixed head of an "NVSF" stream frame: magic, version, kind, two reserved bytes, then the big-endian
// metadata length (32 bits) and payload length (64 bits). The metadata and the payload follow it.
inline constexpr std::size_t kStreamFrameHeaderSize = 20;

struct StreamFrameHeader {
  StreamPayloadKind payloadKind;
  std::uint32_t metadataLength;
  std::uint64_t payloadLength;
};

// Throws std::invalid_argument when the metadata length does not fit the header's 32-bit field.
std::array<std::uint8_t, kStreamFrameHeaderSize> EncodeStreamFrameHeader(StreamPayloadKind payloadKind,
                                                                         std::size_t metadataLength,
                                                                         std::uint64_t payloadLength);

// Checks the header of a whole frame of frameLength bytes, including that the frame holds exactly the
// metadata and payload the header announces; throws std::invalid_argument at the first mismatch.
StreamFrameHeader DecodeStreamFrameHeader(const std::uint8_t* frame, std::size_t frameLength);

}  // namespace nuvesta::distributed::contracts
