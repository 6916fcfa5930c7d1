#include "vive_publisher/openvr/png_encoder.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace nuvesta::distributed::vive_publisher {
namespace {

// The largest length a PNG file can state: image dimensions and chunk lengths alike.
constexpr std::uint64_t kLargestPngLength = 0x7FFFFFFF;

constexpr std::uint64_t kBytesPerPixel = 4;
constexpr std::uint8_t kFilterNone = 0;
constexpr std::uint64_t kStoredBlockCapacity = 65535;
constexpr std::uint64_t kStoredBlockHeaderBytes = 5;
// Two header bytes and the Adler-32 checksum.
constexpr std::uint64_t kZlibFramingBytes = 6;
// Signature 8, IHDR 12 + 13, IDAT 12, IEND 12.
constexpr std::uint64_t kPngFramingBytes = 57;

constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr PngChunkType kIhdr{'I', 'H', 'D', 'R'};
constexpr PngChunkType kIdat{'I', 'D', 'A', 'T'};
constexpr PngChunkType kIend{'I', 'E', 'N', 'D'};
constexpr std::uint8_t kBitDepth = 8;
constexpr std::uint8_t kColourTypeRgba = 6;

// CRC-32 with the reflected polynomial, sixteen bytes per step: table t maps a byte to its CRC after t more
// zero bytes ("slicing by 16"), which is several times faster than one table lookup per byte.
constexpr std::size_t kCrcSliceBytes = 16;
using CrcTables = std::array<std::array<std::uint32_t, 256>, kCrcSliceBytes>;

constexpr CrcTables MakeCrcTables() {
  CrcTables tables{};
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    std::uint32_t crc = byte;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1U) != 0 ? 0xEDB88320U ^ (crc >> 1) : crc >> 1;
    }
    tables[0][byte] = crc;
  }
  for (std::size_t table = 1; table < tables.size(); ++table) {
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
      const std::uint32_t previous = tables[table - 1][byte];
      tables[table][byte] = (previous >> 8) ^ tables[0][previous & 0xFFU];
    }
  }
  return tables;
}

constexpr CrcTables kCrcTables = MakeCrcTables();

std::uint32_t PngCrc32(const std::uint8_t* bytes, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFU;
  for (; size >= kCrcSliceBytes; bytes += kCrcSliceBytes, size -= kCrcSliceBytes) {
    std::uint32_t next = 0;
    for (std::size_t i = 0; i < kCrcSliceBytes; ++i) {
      // The running CRC is folded into the first four bytes.
      const std::uint32_t carried = i < 4 ? (crc >> (8 * i)) & 0xFFU : 0;
      next ^= kCrcTables[kCrcSliceBytes - 1 - i][(bytes[i] ^ carried) & 0xFFU];
    }
    crc = next;
  }
  for (; size > 0; ++bytes, --size) {
    crc = kCrcTables[0][(crc ^ *bytes) & 0xFFU] ^ (crc >> 8);
  }
  return ~crc;
}

// Adler-32, one modulo per run of bytes. Over a run of n bytes b[i], the first sum grows by the sum of b[i] and
// the second by n × (first sum before the run) + the sum of (n − i) × b[i]; written as two reductions, the
// compiler vectorises them. 5552 bytes is the longest run whose weighted sum still fits in 32 bits.
class Adler32 {
 public:
  void Update(const std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
      const auto run = static_cast<std::uint32_t>(std::min(size, kLongestRun));
      std::uint32_t sum = 0;
      std::uint32_t weightedSum = 0;
      for (std::uint32_t i = 0; i < run; ++i) {
        sum += bytes[i];
        weightedSum += (run - i) * bytes[i];
      }
      second_ = (second_ + std::uint64_t{run} * first_ + weightedSum) % kModulus;
      first_ = (first_ + sum) % kModulus;
      bytes += run;
      size -= run;
    }
  }

  std::uint32_t Value() const { return static_cast<std::uint32_t>(second_ << 16 | first_); }

 private:
  static constexpr std::uint32_t kModulus = 65521;
  static constexpr std::size_t kLongestRun = 5552;

  std::uint64_t first_ = 1;
  std::uint64_t second_ = 0;
};

// Writes the scan lines as stored deflate blocks straight into the output, starting a block (final flag,
// LEN and NLEN, little-endian) whenever the previous one is full, and keeps their Adler-32 checksum.
class StoredBlockWriter {
 public:
  StoredBlockWriter(std::vector<std::uint8_t>& output, std::uint64_t totalBytes)
      : output_(output), unannouncedBytes_(totalBytes) {}

  void Append(const std::uint8_t* bytes, std::size_t size) {
    adler_.Update(bytes, size);
    while (size > 0) {
      if (roomInBlock_ == 0) {
        StartBlock();
      }
      const std::size_t taken = std::min<std::size_t>(size, roomInBlock_);
      output_.insert(output_.end(), bytes, bytes + taken);
      bytes += taken;
      size -= taken;
      roomInBlock_ -= taken;
    }
  }

  std::uint32_t Adler() const { return adler_.Value(); }

 private:
  void StartBlock() {
    const auto length = static_cast<std::uint16_t>(std::min(unannouncedBytes_, kStoredBlockCapacity));
    unannouncedBytes_ -= length;
    const auto complement = static_cast<std::uint16_t>(~length);
    output_.push_back(unannouncedBytes_ == 0 ? 1 : 0);
    output_.push_back(static_cast<std::uint8_t>(length & 0xFFU));
    output_.push_back(static_cast<std::uint8_t>(length >> 8));
    output_.push_back(static_cast<std::uint8_t>(complement & 0xFFU));
    output_.push_back(static_cast<std::uint8_t>(complement >> 8));
    roomInBlock_ = length;
  }

  std::vector<std::uint8_t>& output_;
  std::uint64_t unannouncedBytes_;
  std::size_t roomInBlock_ = 0;
  Adler32 adler_;
};

// Closes the chunk whose type starts at typeOffset and whose data runs to the end of the output.
void AppendChunkCrc(std::vector<std::uint8_t>& output, std::size_t typeOffset) {
  AppendBigEndianU32(output, PngCrc32(output.data() + typeOffset, output.size() - typeOffset));
}

void CheckArguments(const std::uint8_t* rgbaBytes, std::uint32_t width, std::uint32_t height,
                    std::uint32_t strideBytes) {
  if (rgbaBytes == nullptr) {
    throw std::invalid_argument("rgbaBytes is required");
  }
  if (width == 0 || height == 0) {
    throw std::invalid_argument("PNG dimensions must be > 0");
  }
  if (strideBytes < width * kBytesPerPixel) {
    throw std::invalid_argument("strideBytes is too small for RGBA input");
  }
}

}  // namespace

void AppendBigEndianU32(std::vector<std::uint8_t>& output, std::uint32_t value) {
  output.push_back(static_cast<std::uint8_t>(value >> 24));
  output.push_back(static_cast<std::uint8_t>(value >> 16));
  output.push_back(static_cast<std::uint8_t>(value >> 8));
  output.push_back(static_cast<std::uint8_t>(value));
}

void AppendPngChunk(std::vector<std::uint8_t>& output, const PngChunkType& type, std::span<const std::uint8_t> data) {
  AppendBigEndianU32(output, static_cast<std::uint32_t>(data.size()));
  const std::size_t typeOffset = output.size();
  output.insert(output.end(), type.begin(), type.end());
  output.insert(output.end(), data.begin(), data.end());
  AppendChunkCrc(output, typeOffset);
}

std::vector<std::uint8_t> EncodeRgbaPng(const std::uint8_t* rgbaBytes, std::uint32_t width, std::uint32_t height,
                                        std::uint32_t strideBytes) {
  CheckArguments(rgbaBytes, width, height, strideBytes);
  // The stride check bounds the width below 2^30, and the height is bounded first, so the products fit.
  if (height > kLargestPngLength) {
    throw std::invalid_argument("PNG image is too large");
  }
  const std::uint64_t rowBytes = width * kBytesPerPixel;
  const std::uint64_t scanLineBytes = height * (rowBytes + 1);
  const std::uint64_t blockCount = (scanLineBytes + kStoredBlockCapacity - 1) / kStoredBlockCapacity;
  const std::uint64_t zlibBytes = kZlibFramingBytes + blockCount * kStoredBlockHeaderBytes + scanLineBytes;
  if (zlibBytes > kLargestPngLength) {
    throw std::invalid_argument("PNG image is too large");
  }

  std::vector<std::uint8_t> png;
  png.reserve(zlibBytes + kPngFramingBytes);
  png.insert(png.end(), kPngSignature.begin(), kPngSignature.end());

  std::vector<std::uint8_t> header;
  AppendBigEndianU32(header, width);
  AppendBigEndianU32(header, height);
  header.insert(header.end(), {kBitDepth, kColourTypeRgba, 0, 0, 0});
  AppendPngChunk(png, kIhdr, header);

  // The IDAT chunk is written in place, so the pixels are copied once.
  AppendBigEndianU32(png, static_cast<std::uint32_t>(zlibBytes));
  const std::size_t idatTypeOffset = png.size();
  png.insert(png.end(), kIdat.begin(), kIdat.end());
  png.insert(png.end(), {0x78, 0x01});
  StoredBlockWriter blocks(png, scanLineBytes);
  for (std::uint64_t row = 0; row < height; ++row) {
    blocks.Append(&kFilterNone, 1);
    blocks.Append(rgbaBytes + row * strideBytes, rowBytes);
  }
  AppendBigEndianU32(png, blocks.Adler());
  AppendChunkCrc(png, idatTypeOffset);

  AppendPngChunk(png, kIend, {});
  return png;
}

}  // namespace nuvesta::distributed::vive_publisher
