/*
 * Writes and checks the 20-byte NVSF frame header. Bytes 0 to 3 hold the magic, 4 the version, 5
 * the payload kind and 6 and 7 reserved zeros. Bytes 8 to 11 hold the metadata length and 12 to 19
 * the payload length, both big-endian. Decoding checks these in a fixed order and ends by
 * requiring that the frame holds exactly what the header announces.
 */
#include "contracts/stream_frame_header.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace nuvesta::distributed::contracts {
namespace {

constexpr char kMagic[4] = {'N', 'V', 'S', 'F'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kMetadataLengthOffset = 8;
constexpr std::size_t kPayloadLengthOffset = 12;

// The least significant byte goes last: 0x01020304 at width 4 gives 01 02 03 04. Bits above the
// width are dropped, which is why the metadata length is checked before writing.
void WriteBigEndian(std::uint64_t value, std::size_t width, std::uint8_t* out) {
  for (std::size_t index = 0; index < width; ++index) {
    out[width - 1 - index] = static_cast<std::uint8_t>(value >> (8 * index));
  }
}

// The inverse of WriteBigEndian; the caller must provide width readable bytes.
std::uint64_t ReadBigEndian(const std::uint8_t* in, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t index = 0; index < width; ++index) {
    value = (value << 8) | in[index];
  }
  return value;
}

bool IsKnownPayloadKind(std::uint8_t kind) {
  return kind == static_cast<std::uint8_t>(StreamPayloadKind::Json) ||
         kind == static_cast<std::uint8_t>(StreamPayloadKind::Binary);
}

}  // namespace

std::array<std::uint8_t, kStreamFrameHeaderSize> EncodeStreamFrameHeader(StreamPayloadKind payloadKind,
                                                                         std::size_t metadataLength,
                                                                         std::uint64_t payloadLength) {
  // Cutting the length would make the frame unreadable, so refuse instead.
  if (metadataLength > std::numeric_limits<std::uint32_t>::max()) {
    // For example, 4294967296 bytes, one more than the field holds, throws here.
    throw std::invalid_argument("stream frame metadata of " + std::to_string(metadataLength) +
                                " bytes exceeds the 4294967295-byte limit");
  }
  // Zero-filled, so the reserved bytes 6 and 7 stay zero as decoding demands.
  std::array<std::uint8_t, kStreamFrameHeaderSize> header{};
  std::memcpy(header.data(), kMagic, sizeof kMagic);
  header[4] = kVersion;
  header[5] = static_cast<std::uint8_t>(payloadKind);
  WriteBigEndian(metadataLength, 4, header.data() + kMetadataLengthOffset);
  WriteBigEndian(payloadLength, 8, header.data() + kPayloadLengthOffset);
  return header;
}

StreamFrameHeader DecodeStreamFrameHeader(const std::uint8_t* frame, std::size_t frameLength) {
  // Checked first so that no later test reads past a short buffer.
  if (frameLength < kStreamFrameHeaderSize) {
    throw std::invalid_argument("stream frame is truncated");
  }
  if (std::memcmp(frame, kMagic, sizeof kMagic) != 0) {
    throw std::invalid_argument("stream frame has invalid magic");
  }
  if (frame[4] != kVersion) {
    throw std::invalid_argument("unsupported stream frame version");
  }
  if (frame[6] != 0 || frame[7] != 0) {
    throw std::invalid_argument("stream frame reserved bytes must be zero");
  }
  if (!IsKnownPayloadKind(frame[5])) {
    throw std::invalid_argument("unsupported stream payload kind");
  }
  const StreamFrameHeader header{
      static_cast<StreamPayloadKind>(frame[5]),
      static_cast<std::uint32_t>(ReadBigEndian(frame + kMetadataLengthOffset, 4)),
      ReadBigEndian(frame + kPayloadLengthOffset, 8),
  };
  // Subtract instead of adding: header lengths near 2^64 must not wrap around into a match.
  const std::size_t bodyLength = frameLength - kStreamFrameHeaderSize;
  // For example, a 30-byte frame with lengths 8 and 2 has a 10-byte body, and 10 - 8 = 2, so it
  // passes; one byte more or less in the frame throws.
  if (bodyLength < header.metadataLength || bodyLength - header.metadataLength != header.payloadLength) {
    throw std::invalid_argument("stream frame length does not match header");
  }
  return header;
}

}  // namespace nuvesta::distributed::contracts
