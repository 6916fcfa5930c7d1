// Runs beside dtrack-publisher (scripts/dtrack_flood.sh): floods its data port on 127.0.0.1 at full speed with
// datagrams that name 200 random body ids each, while a normal sender sends one Flystick (id 0) at 60 Hz; probes
// "/health" every 20 ms and counts the Flystick poses that a reader of the publisher's server receives. The normal
// sender starts a second before the flood, as a controller runs before anyone floods it.
// Usage: dtrack_flood --data-port N --server-port P [--seconds S] [--in-range-share F]
//   S: the flood's length (at most 120); F: the share of datagrams whose 200 ids are distinct and within the ids a
//   controller uses (0..1023); the others take any 32-bit values. Prints one "name value" line per figure.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_arguments.h"
#include "client/nuvesta_client.h"
#include "platform/udp_socket.h"

namespace {

using namespace nuvesta::distributed;
using Clock = std::chrono::steady_clock;

constexpr int kIdsPerDatagram = 200;
constexpr const char* kRotation = "[1 0 0 0 1 0 0 0 1]";

std::string CrowdDatagram(std::uint32_t frame, const std::vector<std::int64_t>& ids) {
  std::string datagram = "fr " + std::to_string(frame) + "\r\n6d " + std::to_string(ids.size());
  for (const std::int64_t id : ids) {
    datagram += " [" + std::to_string(id) + " 1.000][0 0 0 0 0 0]" + kRotation;
  }
  return datagram + "\r\n";
}

std::string FlystickDatagram(std::uint32_t frame) {
  return "fr " + std::to_string(frame) + "\r\n6df2 1 1 [0 1.000 2 1][100 200 300]" + kRotation + "[1 0.5]\r\n";
}

std::int64_t Flood(std::uint16_t dataPort, double inRangeShare, Clock::time_point end) {
  platform::UdpSocket socket;
  const platform::Ipv4Endpoint destination{platform::kIpv4LoopbackAddress, dataPort};
  std::mt19937_64 random(12345);
  std::uniform_int_distribution<std::int64_t> anyId(INT32_MIN, INT32_MAX);
  std::bernoulli_distribution inRange(inRangeShare);
  std::vector<std::int64_t> bounded(1024);
  std::iota(bounded.begin(), bounded.end(), 0);
  std::vector<std::int64_t> ids(kIdsPerDatagram);
  std::int64_t sent = 0;
  for (std::uint32_t frame = 1; Clock::now() < end; ++frame) {
    if (inRange(random)) {
      std::shuffle(bounded.begin(), bounded.end(), random);
      std::copy_n(bounded.begin(), kIdsPerDatagram, ids.begin());
    } else {
      std::generate(ids.begin(), ids.end(), [&] { return anyId(random); });
    }
    sent += socket.SendTo(CrowdDatagram(frame, ids), destination) ? 1 : 0;
  }
  return sent;
}

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) {
    return 0.0;
  }
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

int Run(const bench::Arguments& arguments) {
  const auto dataPort = static_cast<std::uint16_t>(arguments.Number("--data-port", 0));
  const auto serverPort = static_cast<std::uint16_t>(arguments.Number("--server-port", 0));
  const double seconds = std::min(arguments.Real("--seconds", 30.0), 120.0);
  const double inRangeShare = std::clamp(arguments.Real("--in-range-share", 0.0), 0.0, 1.0);
  if (dataPort == 0 || serverPort == 0) {
    std::cerr << "dtrack_flood needs --data-port and --server-port\n";
    return 2;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(serverPort);
  auto client = runtime::client::NuvestaClient::Create(url, "dtrack-flood", 10000);
  std::atomic<std::int64_t> posesDuringFlood{0};
  std::atomic<bool> flooding{false};
  auto subscription = client->SubscribeStream("dtrack-flystick-0-pose", [&](const contracts::StreamEnvelope&) {
    if (flooding) {
      ++posesDuringFlood;
    }
  });

  const auto floodStart = Clock::now() + std::chrono::seconds(1);
  const auto end = floodStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::atomic<std::int64_t> normalDuringFlood{0};
  std::thread normal([&] {
    platform::UdpSocket socket;
    const platform::Ipv4Endpoint destination{platform::kIpv4LoopbackAddress, dataPort};
    const auto period = std::chrono::microseconds(1000000 / 60);
    std::uint32_t frame = 1;
    for (auto next = Clock::now(); next < end; next += period, ++frame) {
      std::this_thread::sleep_until(next);
      if (socket.SendTo(FlystickDatagram(frame), destination) && next >= floodStart) {
        ++normalDuringFlood;
      }
    }
  });
  std::int64_t floodSent = 0;
  std::thread flood([&] {
    std::this_thread::sleep_until(floodStart);
    flooding = true;
    floodSent = Flood(dataPort, inRangeShare, end);
  });

  std::vector<double> healthMs;
  std::int64_t healthFailures = 0;
  std::this_thread::sleep_until(floodStart);
  for (auto next = floodStart; next < end; next += std::chrono::milliseconds(20)) {
    std::this_thread::sleep_until(next);
    const auto sent = Clock::now();
    try {
      const auto response = client->SendHttp({"GET", "/health", std::nullopt, {}});
      if (response.statusCode != 200) {
        ++healthFailures;
      }
    } catch (const std::exception&) {
      ++healthFailures;
    }
    healthMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  flood.join();
  normal.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last poses on their way
  flooding = false;
  subscription.reset();

  std::cout << "flood_datagrams " << floodSent << "\n"
            << "flood_datagrams_per_second " << static_cast<double>(floodSent) / seconds << "\n"
            << "normal_frames_sent " << normalDuringFlood.load() << "\n"
            << "normal_poses_received " << posesDuringFlood.load() << "\n"
            << "health_probes " << healthMs.size() << "\n"
            << "health_failures " << healthFailures << "\n"
            << "health_p50_ms " << Percentile(healthMs, 0.50) << "\n"
            << "health_p99_ms " << Percentile(healthMs, 0.99) << "\n"
            << "health_max_ms " << Percentile(healthMs, 1.0) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::RunBenchProgram("dtrack_flood", argc, argv, Run); }
