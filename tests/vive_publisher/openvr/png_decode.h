/*
 * Decodes an in-memory PNG with libpng's simplified API into RGBA bytes, giving its size through
 * the two out-parameters.
 */
#pragma once

#include <png.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace nuvesta::distributed::vive_publisher::test_helpers {

// The RGBA pixels of a PNG file, read by libpng.
inline std::vector<std::uint8_t> DecodePng(const std::vector<std::uint8_t>& png, std::uint32_t& width,
                                           std::uint32_t& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_NE(png_image_begin_read_from_memory(&image, png.data(), png.size()), 0) << image.message;
  // Set after the header read, so libpng converts any stored colour type to 8-bit RGBA and
  // PNG_IMAGE_SIZE gives width × height × 4 bytes.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  EXPECT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0) << image.message;
  width = image.width;
  height = image.height;
  return pixels;
}

}  // namespace nuvesta::distributed::vive_publisher::test_helpers
