#include "heartbeats/heartbeat_advertiser.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "contracts/json_helpers.h"
#include "platform/udp_socket.h"

namespace nuvesta::distributed::heartbeats {

void ValidateAdvertiserOptions(const HeartbeatAdvertiserOptions& options) {
  if (!options.advertisementProvider) {
    throw std::invalid_argument("Heartbeat advertisement provider is required");
  }
  if (options.intervalMs <= 0) {
    throw std::invalid_argument("Heartbeat intervalMs must be > 0");
  }
  if (options.ttlMs <= 0) {
    throw std::invalid_argument("Heartbeat ttlMs must be > 0");
  }
  if (options.transport == HeartbeatTransport::Multicast) {
    MakeMulticastEndpoint(options.multicastAddress, options.port);
  }
}

class HeartbeatAdvertiser::Impl {
 public:
  explicit Impl(HeartbeatAdvertiserOptions advertiserOptions)
      : options(std::move(advertiserOptions)), instanceId(GenerateInstanceId()), destination(MakeDestination(options)) {
    ValidateAdvertiserOptions(options);
    if (options.transport == HeartbeatTransport::Multicast) {
      // A time-to-live of 1 keeps heartbeats on the local segment; loop lets listeners on this machine hear them.
      socket.SetMulticastTimeToLive(1);
      socket.SetMulticastLoop(true);
    }
    sendThread = std::thread([this] { Run(); });
  }

  ~Impl() { Stop(); }

  void Stop() {
    {
      const std::lock_guard lock(mutex);
      if (stopRequested) {
        return;
      }
      stopRequested = true;
    }
    condition.notify_all();
    if (sendThread.joinable()) {
      sendThread.join();
    }
  }

 private:
  static platform::Ipv4Endpoint MakeDestination(const HeartbeatAdvertiserOptions& options) {
    if (options.transport == HeartbeatTransport::Loopback) {
      return platform::Ipv4Endpoint{platform::kIpv4LoopbackAddress, options.port};
    }
    return MakeMulticastEndpoint(options.multicastAddress, options.port);
  }

  void Run() {
    SendOnceGuarded();
    const std::chrono::milliseconds interval(options.intervalMs);
    std::unique_lock lock(mutex);
    while (!condition.wait_for(lock, interval, [this] { return stopRequested; })) {
      lock.unlock();
      SendOnceGuarded();
      lock.lock();
    }
  }

  // A provider that fails in any way, or a datagram that cannot be written, costs one heartbeat, never the thread.
  void SendOnceGuarded() {
    try {
      SendOnce();
    } catch (...) {
    }
  }

  void SendOnce() {
    const std::uint64_t candidate = lastSequence + 1;
    const HeartbeatPacket packet = BuildPacket(candidate);
    const std::string text = contracts::WriteJson(SerializeHeartbeatPacket(packet));
    if (socket.SendTo(text, destination)) {
      lastSequence = candidate;
    }
  }

  HeartbeatPacket BuildPacket(std::uint64_t sequence) const {
    HeartbeatAdvertisement advertisement = options.advertisementProvider();
    if (advertisement.displayName.empty()) {
      throw std::invalid_argument("Heartbeat node displayName is required");
    }
    for (const HeartbeatCapability& capability : advertisement.capabilities) {
      ValidateHeartbeatCapability(capability);
    }
    return HeartbeatPacket{
        .kind = std::string(kHeartbeatKind),
        .instanceId = instanceId,
        .sequence = sequence,
        .ttlMs = options.ttlMs,
        .displayName = std::move(advertisement.displayName),
        .capabilities = std::move(advertisement.capabilities),
    };
  }

  const HeartbeatAdvertiserOptions options;
  const std::string instanceId;
  platform::UdpSocket socket;
  const platform::Ipv4Endpoint destination;
  std::thread sendThread;
  std::mutex mutex;
  std::condition_variable condition;
  bool stopRequested = false;      // guarded by mutex
  std::uint64_t lastSequence = 0;  // touched by the send thread only
};

HeartbeatAdvertiser::HeartbeatAdvertiser(HeartbeatAdvertiserOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

HeartbeatAdvertiser::~HeartbeatAdvertiser() = default;

void HeartbeatAdvertiser::Stop() { impl_->Stop(); }

}  // namespace nuvesta::distributed::heartbeats
