// Runs beside dtrack-publisher (scripts/dtrack_flood.sh): floods its data port on 127.0.0.1 while a normal sender
// sends one Flystick (id 0) at a steady rate; probes "/health" every 20 ms and counts the Flystick poses that a
// reader of the publisher's server receives. The normal sender starts a second before the flood, as a controller
// runs before anyone floods it, and the flood comes from other addresses (127.0.0.2 on, one after the other, from
// as many addresses as asked). Three floods:
// - random ids (the default): datagrams that name 200 random body ids each, at full speed;
// - alternating: datagrams that flip between two layouts, one of 1024 calibrated bodies and 700 Flysticks (ids from
//   1000 on), one of a single body;
// - fixed: one layout of 1024 calibrated bodies, in datagrams of 30 bytes ("6dcal 1024").
// Usage: dtrack_flood --data-port N --server-port P [--seconds S] [--mode random-ids|alternating|fixed] [--rate R]
//                     [--in-range-share F] [--normal-rate-hz H] [--flood-addresses A]
//   S: the flood's length (at most 120); R: the flood's datagrams a second (0, the default, is full speed); F (random
//   ids): the share of datagrams whose 200 ids are distinct and within 0..1023, the ids a controller uses; the others
//   take any 32-bit values; H: the normal sender's rate (60 by default); A: the loopback addresses the flood's
//   datagrams come from in turn (1 by default, at most 512). Prints one "name value" line per figure.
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
// The flood comes from hosts of its own, as it would on a network: 127.0.0.2 and the addresses after it, the normal
// sender from 127.0.0.1.
constexpr std::uint32_t kFirstFloodAddress = 0x7F000002;
constexpr std::int64_t kMaxFloodAddresses = 512;  // a socket each, within the usual limit of open files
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

// The large layout of the alternating flood: 1024 untracked bodies that "6dcal" implies, and 700 Flysticks.
std::string LargeLayoutDatagram(std::uint32_t frame) {
  constexpr int kFlysticks = 700;
  std::string datagram = "fr " + std::to_string(frame) + "\r\n6dcal 1024\r\n6d 0\r\n6df2 " +
                         std::to_string(kFlysticks) + " " + std::to_string(kFlysticks);
  for (int index = 0; index < kFlysticks; ++index) {
    datagram += " [" + std::to_string(1000 + index) + " 1 0 0][0 0 0]" + kRotation + "[]";
  }
  return datagram + "\r\n";
}

std::string SingleBodyDatagram(std::uint32_t frame) {
  return "fr " + std::to_string(frame) + "\r\n6d 1 [1 1.000][0 0 0 0 0 0]" + kRotation + "\r\n";
}

struct FloodTarget {
  std::uint16_t dataPort = 0;
  std::int64_t addresses = 1;
};

// Sends the datagrams that next(frame) makes until the end, `rate` a second (0: as fast as the socket takes them),
// each from the next of the target's source addresses.
template <typename Next>
std::int64_t Flood(const FloodTarget& target, double rate, Clock::time_point end, Next next) {
  std::vector<platform::UdpSocket> sockets(static_cast<std::size_t>(target.addresses));
  for (std::size_t index = 0; index < sockets.size(); ++index) {
    sockets[index].Bind({kFirstFloodAddress + static_cast<std::uint32_t>(index), 0});
  }
  const platform::Ipv4Endpoint destination{platform::kIpv4LoopbackAddress, target.dataPort};
  const auto start = Clock::now();
  std::int64_t sent = 0;
  for (std::uint32_t frame = 1; Clock::now() < end; ++frame) {
    if (rate > 0.0) {
      // Due times one after the other: a late wake sends the datagrams it owes at once.
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(static_cast<double>(frame - 1) / rate)));
    }
    sent += sockets[frame % sockets.size()].SendTo(next(frame), destination) ? 1 : 0;
  }
  return sent;
}

std::int64_t FloodRandomIds(const FloodTarget& target, double rate, double inRangeShare, Clock::time_point end) {
  std::mt19937_64 random(12345);
  std::uniform_int_distribution<std::int64_t> anyId(INT32_MIN, INT32_MAX);
  std::bernoulli_distribution inRange(inRangeShare);
  std::vector<std::int64_t> bounded(1024);
  std::iota(bounded.begin(), bounded.end(), 0);
  std::vector<std::int64_t> ids(kIdsPerDatagram);
  return Flood(target, rate, end, [&](std::uint32_t frame) {
    if (inRange(random)) {
      std::shuffle(bounded.begin(), bounded.end(), random);
      std::copy_n(bounded.begin(), kIdsPerDatagram, ids.begin());
    } else {
      std::generate(ids.begin(), ids.end(), [&] { return anyId(random); });
    }
    return CrowdDatagram(frame, ids);
  });
}

// Built once: the sender must not be what limits the rate.
std::int64_t FloodAlternating(const FloodTarget& target, double rate, Clock::time_point end) {
  const std::string large = LargeLayoutDatagram(1);
  const std::string single = SingleBodyDatagram(1);
  return Flood(target, rate, end, [&](std::uint32_t frame) { return frame % 2 == 0 ? single : large; });
}

std::int64_t FloodFixed(const FloodTarget& target, double rate, Clock::time_point end) {
  const std::string calibrated = "fr 1\r\n6dcal 1024\r\n6d 0\r\n";
  return Flood(target, rate, end, [&](std::uint32_t) { return calibrated; });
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
  const std::string mode = arguments.Text("--mode", "random-ids");
  const double rate = std::max(arguments.Real("--rate", 0.0), 0.0);
  const double inRangeShare = std::clamp(arguments.Real("--in-range-share", 0.0), 0.0, 1.0);
  const double normalRateHz = std::clamp(arguments.Real("--normal-rate-hz", 60.0), 1.0, 1000.0);
  const FloodTarget target{dataPort, std::clamp<std::int64_t>(arguments.Number("--flood-addresses", 1), 1,
                                                              kMaxFloodAddresses)};
  if (dataPort == 0 || serverPort == 0 || (mode != "random-ids" && mode != "alternating" && mode != "fixed")) {
    std::cerr << "dtrack_flood needs --data-port and --server-port, and --mode random-ids, alternating or fixed\n";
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
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / normalRateHz));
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
    floodSent = mode == "alternating" ? FloodAlternating(target, rate, end)
                : mode == "fixed"       ? FloodFixed(target, rate, end)
                                        : FloodRandomIds(target, rate, inRangeShare, end);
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

  std::cout << "flood_addresses " << target.addresses << "\n"
            << "flood_datagrams " << floodSent << "\n"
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
