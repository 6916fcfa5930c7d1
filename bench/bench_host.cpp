// Our server on its own, for the load tool: a NuvestaServer on 127.0.0.1 (or --host) that announces itself on
// loopback only. It runs in a process of its own so that its memory and CPU time can be read from /proc.
//
// Usage: bench_host [--host IP] [--port N] [--threads N] [--tcp-no-delay 0|1] [--heartbeat-port N]
//                   [--max-seconds N] [--state-dir DIR] [--send-buffer BYTES]
// --state-dir keeps the states durable, as snapshot files in DIR. --send-buffer sets the kernel's send buffer of
// every connection (0: the kernel's own sizing), to measure what a size costs a reader over a slow link.
// Prints "listening <port>" once it serves; ends on SIGINT, SIGTERM or after --max-seconds.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <iostream>
#include <string>

#include "bench/bench_arguments.h"
#include "server/nuvesta_server.h"

namespace nuvesta::distributed::bench {
namespace {

using runtime::server::NuvestaServer;
using runtime::server::NuvestaServerOptions;

NuvestaServerOptions HostOptions(const Arguments& arguments) {
  NuvestaServerOptions options;
  options.host = arguments.Text("--host", "127.0.0.1");
  options.port = static_cast<std::uint16_t>(arguments.Number("--port", 0));
  options.nodeName = "bench-host";
  options.threadCount = static_cast<std::int32_t>(arguments.Number("--threads", 1));
  options.tcpNoDelay = arguments.Number("--tcp-no-delay", 1) != 0;
  options.heartbeatTransport = heartbeats::HeartbeatTransport::Loopback;
  options.heartbeatPort = static_cast<std::uint16_t>(arguments.Number("--heartbeat-port", 47991));
  const auto sendBuffer = static_cast<std::int64_t>(options.capacity.socketSendBufferBytes);
  options.capacity.socketSendBufferBytes =
      static_cast<std::size_t>(arguments.Number("--send-buffer", sendBuffer));
  options.runtime.stateSnapshotDir = arguments.Text("--state-dir", "");
  if (!options.runtime.stateSnapshotDir.empty()) {
    options.runtime.stateStorageMode = runtime::server::StateStorageMode::Durable;
  }
  return options;
}

// Blocked before the server starts its threads, so that they inherit the mask and only sigtimedwait takes them.
sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// Until a stop signal comes or the lifetime ends. Other interruptions (a tracer or profiler attaching, say) only
// resume the wait.
void WaitForStopSignal(const sigset_t& stopSignals, std::chrono::seconds lifetime) {
  const auto end = std::chrono::steady_clock::now() + lifetime;
  for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - now).count();
    const timespec wait{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    if (sigtimedwait(&stopSignals, nullptr, &wait) != -1 || errno != EINTR) {
      return;
    }
  }
}

int Run(const Arguments& arguments) {
  const sigset_t stopSignals = BlockStopSignals();
  NuvestaServer server(HostOptions(arguments));
  server.Start();
  const std::string baseUrl = server.BaseUrl();
  std::cout << "listening " << baseUrl.substr(baseUrl.rfind(':') + 1) << std::endl;
  WaitForStopSignal(stopSignals, std::chrono::seconds(arguments.Number("--max-seconds", 600)));
  server.Stop();
  return 0;
}

}  // namespace
}  // namespace nuvesta::distributed::bench

int main(int argc, char** argv) {
  return nuvesta::distributed::bench::RunBenchProgram("bench_host", argc, argv, nuvesta::distributed::bench::Run);
}
