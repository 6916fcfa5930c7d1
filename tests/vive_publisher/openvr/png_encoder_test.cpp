/*
 * Checks EncodeRgbaPng and its append helpers by taking the output apart byte by byte: Chunks
 * splits a file into length, type, data and CRC, IdatData picks out the zlib stream, and Inflate
 * unpacks it with zlib. Small or exact sizes are checked against framing worked out by hand from
 * the PNG and zlib formats. Larger random images are cross-checked with libpng decoding and with
 * zlib's own Adler-32 and CRC-32. Seeded random pixels give each run the same input.
 */
#include "vive_publisher/openvr/png_encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace nuvesta::distributed::vive_publisher {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Reads four bytes most significant first, as PNG stores lengths, CRCs and the zlib Adler-32; at()
// throws std::out_of_range past the end.
std::uint32_t ReadBigEndianU32(const Bytes& bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes.at(offset)) << 24 | static_cast<std::uint32_t>(bytes.at(offset + 1)) << 16 |
         static_cast<std::uint32_t>(bytes.at(offset + 2)) << 8 | bytes.at(offset + 3);
}

struct Chunk {
  std::string type;
  Bytes data;
  std::uint32_t crc;
};

// Walks the chunks after the signature; fails the test on a truncated file.
std::vector<Chunk> Chunks(const Bytes& png) {
  std::vector<Chunk> chunks;
  // Skips the 8-byte PNG signature.
  std::size_t offset = 8;
  while (offset < png.size()) {
    const std::uint32_t length = ReadBigEndianU32(png, offset);
    // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, hence 12 + length;
    // the EXPECT records a truncated chunk but the loop goes on.
    EXPECT_LE(offset + 12 + length, png.size());
    Chunk chunk;
    chunk.type.assign(png.begin() + static_cast<std::ptrdiff_t>(offset + 4),
                      png.begin() + static_cast<std::ptrdiff_t>(offset + 8));
    chunk.data.assign(png.begin() + static_cast<std::ptrdiff_t>(offset + 8),
                      png.begin() + static_cast<std::ptrdiff_t>(offset + 8 + length));
    chunk.crc = ReadBigEndianU32(png, offset + 8 + length);
    chunks.push_back(std::move(chunk));
    offset += 12 + length;
  }
  return chunks;
}

// Returns only the first IDAT chunk, which these tests treat as the whole zlib stream.
Bytes IdatData(const Bytes& png) {
  for (const Chunk& chunk : Chunks(png)) {
    if (chunk.type == "IDAT") {
      return chunk.data;
    }
  }
  ADD_FAILURE() << "no IDAT chunk";
  return {};
}

Bytes Inflate(const Bytes& zlibStream, std::size_t expectedSize) {
  // One spare byte, so an inflated size above expectedSize shows up either as a length the caller
  // can compare or as a result other than Z_OK.
  Bytes inflated(expectedSize + 1);
  uLongf size = inflated.size();
  EXPECT_EQ(uncompress(inflated.data(), &size, zlibStream.data(), zlibStream.size()), Z_OK);
  inflated.resize(size);
  return inflated;
}

Bytes RandomPixels(std::size_t size, unsigned seed) {
  // Seeded generator, so each seed gives the same bytes on every run.
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes pixels(size);
  for (auto& value : pixels) {
    value = static_cast<std::uint8_t>(byte(random));
  }
  return pixels;
}

Bytes DecodeWithLibpng(const Bytes& png, std::uint32_t& width, std::uint32_t& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_NE(png_image_begin_read_from_memory(&image, png.data(), png.size()), 0) << image.message;
  image.format = PNG_FORMAT_RGBA;
  Bytes pixels(PNG_IMAGE_SIZE(image));
  EXPECT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0) << image.message;
  width = image.width;
  height = image.height;
  return pixels;
}

TEST(PngEncoder, OneOpaqueRedPixel) {
  const Bytes red{0xFF, 0x00, 0x00, 0xFF};
  const Bytes png = EncodeRgbaPng(red.data(), 1, 1, 4);

  // 73 = 8 signature + 25 IHDR (12 + 13) + 28 IDAT (12 + 16) + 12 for the empty IEND.
  ASSERT_EQ(png.size(), 73U);
  EXPECT_THAT(Bytes(png.begin(), png.begin() + 8), ElementsAre(0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A));
  const std::vector<Chunk> chunks = Chunks(png);
  ASSERT_EQ(chunks.size(), 3U);
  EXPECT_EQ(chunks[0].type, "IHDR");
  // Width 1 and height 1 as big-endian words, then bit depth 8, colour type 6 (RGBA), and zero
  // compression, filter and interlace methods.
  EXPECT_THAT(chunks[0].data, ElementsAre(0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0));
  EXPECT_EQ(chunks[1].type, "IDAT");
  // Zlib header 78 01, one stored block (01 = final, type stored) with length 0005 and its
  // complement FFFA little-endian, the 5 scan-line bytes, then Adler-32 big-endian: a = 1 + 255 +
  // 255 = 0x1FF, b = 1 + 256 + 256 + 256 + 511 = 0x500, giving 00 05 01 FF.
  EXPECT_THAT(chunks[1].data,
              ElementsAre(0x78, 0x01, 0x01, 0x05, 0x00, 0xFA, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0x05, 0x00, 0x01, 0xFF));
  EXPECT_EQ(chunks[2].type, "IEND");
  EXPECT_TRUE(chunks[2].data.empty());
  // Filter byte 0 (none) ahead of the pixel's four bytes.
  EXPECT_THAT(Inflate(chunks[1].data, 5), ElementsAre(0x00, 0xFF, 0x00, 0x00, 0xFF));
}

TEST(PngEncoder, StoredBlocksSplitAt65535Bytes) {
  struct Row {
    std::uint32_t width, height;
    std::vector<std::uint16_t> blockLengths;
    std::size_t fileSize;
  };
  // Each scan line is width × 4 + 1 filter byte. 64 × 255 gives 257 × 255 = 65535, exactly one
  // full block; 64 × 256 gives 65792 = 65535 + 257; 128 × 128 gives 513 × 128 = 65664 = 65535 +
  // 129. File size adds 5 per block header, 6 for the zlib header and Adler-32, and 57 for
  // signature, IHDR, IDAT framing and IEND.
  const Row rows[] = {
      {64, 255, {65535}, 65535 + 5 + 6 + 57},
      {64, 256, {65535, 257}, 65792 + 10 + 6 + 57},
      {128, 128, {65535, 129}, 65737},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.width) + " x " + std::to_string(row.height));
    const Bytes pixels = RandomPixels(std::size_t{row.width} * 4 * row.height, row.width + row.height);
    const Bytes png = EncodeRgbaPng(pixels.data(), row.width, row.height, row.width * 4);
    EXPECT_EQ(png.size(), row.fileSize);

    const Bytes zlib = IdatData(png);
    // Skips the 2-byte zlib header; each stored block is a BFINAL byte, LEN and its complement
    // NLEN little-endian, then LEN raw bytes.
    std::size_t offset = 2;
    for (std::size_t block = 0; block < row.blockLengths.size(); ++block) {
      const bool last = block + 1 == row.blockLengths.size();
      const std::uint16_t length = row.blockLengths[block];
      ASSERT_LE(offset + 5, zlib.size());
      EXPECT_EQ(zlib[offset], last ? 1 : 0) << "block " << block;
      EXPECT_EQ(zlib[offset + 1] | zlib[offset + 2] << 8, length) << "block " << block;
      EXPECT_EQ(zlib[offset + 3] | zlib[offset + 4] << 8, static_cast<std::uint16_t>(~length)) << "block " << block;
      offset += 5 + length;
    }
    // Only the 4-byte Adler-32 may follow the last block.
    EXPECT_EQ(offset + 4, zlib.size());
  }
}

TEST(PngEncoder, PaddedStrideEncodesLikePackedRows) {
  constexpr std::uint32_t kWidth = 5;
  constexpr std::uint32_t kHeight = 3;
  constexpr std::uint32_t kPaddedStride = kWidth * 4 + 7;
  const Bytes packed = RandomPixels(kWidth * 4 * kHeight, 7);
  // Padding bytes are 0xEE, so the whole-file comparison fails if any padding reaches the output.
  Bytes padded(kPaddedStride * kHeight, 0xEE);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    std::copy_n(packed.begin() + y * kWidth * 4, kWidth * 4, padded.begin() + y * kPaddedStride);
  }
  EXPECT_EQ(EncodeRgbaPng(padded.data(), kWidth, kHeight, kPaddedStride),
            EncodeRgbaPng(packed.data(), kWidth, kHeight, kWidth * 4));
}

TEST(PngEncoder, RefusesBadArgumentsWithoutReadingPixels) {
  const Bytes small(16, 0xAB);
  struct Row {
    const char* name;
    const std::uint8_t* pixels;
    std::uint32_t width, height, stride;
    const char* message;
  };
  // The 16-byte buffer is far smaller than most rows claim, so each must be refused before any
  // pixel is read. The null-pointer row with width 0 shows the pointer is checked before the
  // dimensions. Width 3 needs 12 bytes per row, one more than the stride.
  const Row rows[] = {
      {"null pointer", nullptr, 1, 1, 4, "rgbaBytes is required"},
      {"null pointer before width 0", nullptr, 0, 1, 4, "rgbaBytes is required"},
      {"width 0", small.data(), 0, 1, 4, "PNG dimensions must be > 0"},
      {"height 0", small.data(), 1, 0, 4, "PNG dimensions must be > 0"},
      {"stride one short", small.data(), 3, 1, 11, "strideBytes is too small for RGBA input"},
      // Width × 4 is 2^32: a 32-bit product would wrap to 0 and let the stride pass.
      {"width 2^30", small.data(), 1U << 30, 1, 0xFFFFFFFFU, "strideBytes is too small for RGBA input"},
      {"height above the PNG limit", small.data(), 1, 1U << 31, 4, "PNG image is too large"},
      {"4 GiB of scan lines", small.data(), 1U << 20, 1024, 1U << 22, "PNG image is too large"},
  };
  for (const Row& row : rows) {
    try {
      EncodeRgbaPng(row.pixels, row.width, row.height, row.stride);
      ADD_FAILURE() << row.name << ": no exception";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), row.message) << row.name;
    }
  }
}

TEST(PngEncoder, StandardDecodersReadBackThePixels) {
  struct Size {
    std::uint32_t width, height;
    bool white;
  };
  // 300 x 200 needs four stored blocks. A white row of a 2448-pixel stereo frame is 9793 bytes of up to 255 each,
  // far past the longest run whose weighted Adler-32 sum fits in 32 bits.
  const Size sizes[] = {{1, 1, false}, {3, 5, false}, {128, 128, false}, {300, 200, false}, {2448, 3, true}};
  for (const Size& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
    const std::size_t byteCount = std::size_t{size.width} * 4 * size.height;
    const Bytes pixels = size.white ? Bytes(byteCount, 0xFF) : RandomPixels(byteCount, size.width * 31 + size.height);
    const Bytes png = EncodeRgbaPng(pixels.data(), size.width, size.height, size.width * 4);

    std::uint32_t width = 0;
    std::uint32_t height = 0;
    EXPECT_EQ(DecodeWithLibpng(png, width, height), pixels);
    EXPECT_EQ(width, size.width);
    EXPECT_EQ(height, size.height);

    const Bytes zlibStream = IdatData(png);
    const std::size_t rowBytes = std::size_t{size.width} * 4;
    // One filter byte precedes each row, so the scan lines total (width × 4 + 1) × height.
    const Bytes scanLines = Inflate(zlibStream, (rowBytes + 1) * size.height);
    ASSERT_EQ(scanLines.size(), (rowBytes + 1) * size.height);
    // adler32(0, nullptr, 0) yields zlib's starting value, so this is the Adler-32 of the whole
    // inflated stream.
    const uLong adler = adler32(adler32(0, nullptr, 0), scanLines.data(), static_cast<uInt>(scanLines.size()));
    EXPECT_EQ(ReadBigEndianU32(zlibStream, zlibStream.size() - 4), adler);

    for (const Chunk& chunk : Chunks(png)) {
      Bytes typeAndData(chunk.type.begin(), chunk.type.end());
      typeAndData.insert(typeAndData.end(), chunk.data.begin(), chunk.data.end());
      EXPECT_EQ(chunk.crc, crc32(0, typeAndData.data(), static_cast<uInt>(typeAndData.size()))) << chunk.type;
    }
  }
}

TEST(PngEncoder, AppendHelpersWriteBigEndianFraming) {
  Bytes output{0xAA};
  AppendBigEndianU32(output, 0x01020304U);
  EXPECT_THAT(output, ElementsAre(0xAA, 1, 2, 3, 4));

  Bytes chunk;
  const Bytes data{'a', 'b', 'c'};
  AppendPngChunk(chunk, {'t', 'E', 'X', 't'}, data);
  // 4 length + 4 type + 3 data + 4 CRC = 15, and the CRC covers the 7 type and data bytes.
  ASSERT_EQ(chunk.size(), 15U);
  EXPECT_EQ(ReadBigEndianU32(chunk, 0), 3U);
  EXPECT_THAT(Bytes(chunk.begin() + 4, chunk.begin() + 11), ElementsAreArray({'t', 'E', 'X', 't', 'a', 'b', 'c'}));
  EXPECT_EQ(ReadBigEndianU32(chunk, 11), crc32(0, chunk.data() + 4, 7));
}

}  // namespace
}  // namespace nuvesta::distributed::vive_publisher
