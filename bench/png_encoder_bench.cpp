// Encoding one head-camera frame as PNG, which happens inside the OpenVR poll (11.1 ms per sample at 90 Hz).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "vive_publisher/openvr/png_encoder.h"

namespace {

using nuvesta::distributed::vive_publisher::EncodeRgbaPng;

void EncodeRgbaFrame(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  std::vector<std::uint8_t> pixels(std::size_t{width} * 4 * height);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    pixels[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  }
  for (auto _ : state) {
    auto png = EncodeRgbaPng(pixels.data(), width, height, width * 4);
    benchmark::DoNotOptimize(png.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(pixels.size()));
}

BENCHMARK(EncodeRgbaFrame)->Args({1, 1})->Args({640, 480})->Args({1224, 920})->Unit(benchmark::kMillisecond);

}  // namespace
