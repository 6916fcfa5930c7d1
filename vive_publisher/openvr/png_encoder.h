#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace nuvesta::distributed::vive_publisher {

using PngChunkType = std::array<std::uint8_t, 4>;

// Encodes 8-bit RGBA pixels as a complete PNG file without compressing them: the scan lines go into stored
// deflate blocks of one zlib stream in a single IDAT chunk. Reads `height` rows, each `strideBytes` after the
// previous one, and only the first width × 4 bytes of each. Throws std::invalid_argument for a null pointer,
// a zero dimension, a stride below width × 4, and an image a PNG file cannot hold ("PNG image is too large").
std::vector<std::uint8_t> EncodeRgbaPng(const std::uint8_t* rgbaBytes, std::uint32_t width, std::uint32_t height,
                                        std::uint32_t strideBytes);

// Appends one chunk: big-endian data length, type, data and the CRC-32 of type and data.
void AppendPngChunk(std::vector<std::uint8_t>& output, const PngChunkType& type, std::span<const std::uint8_t> data);

void AppendBigEndianU32(std::vector<std::uint8_t>& output, std::uint32_t value);

}  // namespace nuvesta::distributed::vive_publisher
