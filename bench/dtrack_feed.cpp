// Feeds a DTrack data port on 127.0.0.1 with the benchmark frame at a fixed rate, as a controller would.
// Usage: dtrack_feed --port N [--rate-hz R] [--seconds S]; ends after S seconds (at most 600).
#include <chrono>
#include <iostream>
#include <thread>

#include "bench/bench_arguments.h"
#include "bench/dtrack_bench_frame.h"
#include "platform/udp_socket.h"

int main(int argc, char** argv) {
  using namespace nuvesta::distributed;
  const bench::Arguments arguments(argc, argv);
  const auto port = static_cast<std::uint16_t>(arguments.Number("--port", 0));
  const double rateHz = arguments.Real("--rate-hz", 60.0);
  const double seconds = std::min(arguments.Real("--seconds", 10.0), 600.0);
  if (port == 0 || rateHz <= 0.0) {
    std::cerr << "dtrack_feed needs --port and a positive --rate-hz\n";
    return 2;
  }
  const std::string datagram = bench::DTrackBenchDatagram(0);
  platform::UdpSocket socket;
  const platform::Ipv4Endpoint destination{platform::kIpv4LoopbackAddress, port};
  const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(1.0 / rateHz));
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  std::int64_t sent = 0;
  for (auto next = start; next < end; next += period) {
    std::this_thread::sleep_until(next);
    sent += socket.SendTo(datagram, destination) ? 1 : 0;
  }
  std::cout << "sent " << sent << "\n";
  return 0;
}
