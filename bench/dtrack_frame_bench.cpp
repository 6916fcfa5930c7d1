// The DTrack publish thread's work per frame, short of publishing: receive and parse one datagram, take the
// samples, derive layout and states, build every envelope. The frame: 20 bodies, 4 Flysticks with 8 buttons and
// 2 joystick values, 2 measurement tools with 2 buttons (64 + 6 envelopes).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/dtrack_bench_frame.h"
#include "dtrack_publisher/controller/dtrack_sdk.h"
#include "dtrack_publisher/dtrack_frame_mapping.h"
#include "platform/udp_socket.h"

namespace {

using namespace nuvesta::distributed::dtrack_publisher;
namespace platform = nuvesta::distributed::platform;

// Everything the publish thread does with one frame before handing envelopes on.
std::size_t MapFrame(const DTrackSDK& sdk, std::int64_t frameId) {
  const std::vector<DTrackDeviceSample> samples = SnapshotDTrackFrame(sdk);
  const std::vector<DTrackDeviceInfo> layout = BuildDTrackDeviceLayout(samples);
  const std::vector<DTrackDeviceFrameState> states = BuildDTrackFrameStates(samples);
  benchmark::DoNotOptimize(states.data());
  std::size_t envelopes = 0;
  for (const DTrackDeviceInfo& device : layout) {
    const DTrackDeviceSample* sample = nullptr;
    for (const DTrackDeviceSample& candidate : samples) {
      if (candidate.family == device.family && candidate.id == device.id) {
        sample = &candidate;
        break;
      }
    }
    const bool tracked = sample != nullptr && sample->tracked;
    benchmark::DoNotOptimize(BuildDTrackPoseEnvelope(frameId, device, tracked ? sample->pose : std::nullopt));
    for (std::int32_t i = 0; i < device.buttonCount; ++i) {
      const bool pressed = tracked && static_cast<std::size_t>(i) < sample->buttons.size() && sample->buttons[i] != 0;
      benchmark::DoNotOptimize(BuildDTrackButtonEnvelope(frameId, device, i, tracked, pressed));
    }
    for (std::int32_t j = 0; j < device.axisCount; ++j) {
      const double value = tracked && static_cast<std::size_t>(j) < sample->axes.size() ? sample->axes[j] : 0.0;
      benchmark::DoNotOptimize(BuildDTrackAxisEnvelope(frameId, device, j, tracked, value));
    }
    envelopes += static_cast<std::size_t>(1 + device.buttonCount + device.axisCount);
  }
  return envelopes;
}

void BM_ParseDatagram(benchmark::State& state) {
  const std::string datagram = nuvesta::distributed::bench::DTrackBenchDatagram(2);
  DTrackFrame frame;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ParseDTrackDatagram(datagram, frame));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * datagram.size()));
}
BENCHMARK(BM_ParseDatagram);

// Receive over loopback, parse, map: the whole per-frame cost before publishing.
void BM_ReceiveAndMapFrame(benchmark::State& state) {
  const std::string datagram = nuvesta::distributed::bench::DTrackBenchDatagram(2);
  DTrackSDK sdk(0);
  platform::UdpSocket sender;
  const platform::Ipv4Endpoint destination{platform::kIpv4LoopbackAddress, sdk.DataPort()};
  std::int64_t frameId = 0;
  std::size_t envelopes = 0;
  for (auto _ : state) {
    sender.SendTo(datagram, destination);
    if (!sdk.Receive()) {
      state.SkipWithError("no frame received");
      break;
    }
    envelopes = MapFrame(sdk, ++frameId);
  }
  state.counters["envelopes"] = static_cast<double>(envelopes);
}
BENCHMARK(BM_ReceiveAndMapFrame);

}  // namespace
