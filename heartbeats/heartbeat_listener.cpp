#include "heartbeats/heartbeat_listener.h"

#include <stdexcept>

#include "platform/udp_socket.h"

namespace nuvesta::distributed::heartbeats {
namespace {

constexpr std::size_t kMaxDatagramBytes = 4096;
constexpr std::string_view kMalformedPrefix = "Heartbeat payload must be valid JSON";

struct ReceivedDatagram {
  std::string payload;
  std::string sourceAddress;
  std::uint16_t sourcePort = 0;
};

std::string FormatSenderEndpoint(const std::string& address, std::uint16_t port) {
  return address.empty() ? std::string() : address + ":" + std::to_string(port);
}

std::optional<ReceivedDatagram> ReceiveDatagram(platform::UdpSocket& socket, std::chrono::milliseconds timeout,
                                                const HeartbeatDiagnosticHandler& report) {
  const auto fault = [&] {
    if (report) {
      report({HeartbeatListenerDiagnosticKind::ReceiveFault, "Ignored heartbeat socket receive fault", ""});
    }
  };
  switch (socket.WaitReadable(timeout)) {
    case platform::ReadinessResult::TimedOut:
      return std::nullopt;
    case platform::ReadinessResult::Failed:
      fault();
      return std::nullopt;
    case platform::ReadinessResult::Ready:
      break;
  }
  std::optional<platform::ReceivedUdpDatagram> datagram = socket.ReceiveFrom(kMaxDatagramBytes);
  if (!datagram) {
    fault();
    return std::nullopt;
  }
  return ReceivedDatagram{std::move(datagram->payload), platform::FormatIpv4Address(datagram->sender.address),
                          datagram->sender.port};
}

std::optional<platform::Ipv4Endpoint> GroupOf(const HeartbeatListenerOptions& options) {
  if (options.transport != HeartbeatTransport::Multicast) {
    return std::nullopt;
  }
  return MakeMulticastEndpoint(options.multicastAddress, options.port);
}

HeartbeatListenerDiagnostic DescribeDroppedPacket(const std::string& message, const std::string& source) {
  const bool malformed = std::string_view(message).starts_with(kMalformedPrefix);
  return HeartbeatListenerDiagnostic{
      malformed ? HeartbeatListenerDiagnosticKind::MalformedPacket : HeartbeatListenerDiagnosticKind::InvalidPacket,
      std::string(malformed ? "Ignored malformed heartbeat packet from " : "Ignored invalid heartbeat packet from ") +
          source + ": " + message,
      source,
  };
}

}  // namespace

HeartbeatClock::HeartbeatClock(const platform::ISteadyClock& steadyClock)
    : steadyClock_(&steadyClock), wallAnchor_(std::chrono::system_clock::now()), steadyAnchor_(steadyClock.Now()) {}

std::chrono::system_clock::time_point HeartbeatClock::Now() const {
  return wallAnchor_ +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(steadyClock_->Now() - steadyAnchor_);
}

class HeartbeatListener::Impl {
 public:
  Impl(const HeartbeatListenerOptions& options, HeartbeatClock listenerClock)
      : clock(listenerClock), group(GroupOf(options)) {
    // Several listeners on one machine share the heartbeat port.
    socket.SetReuseAddress();
    socket.Bind({group ? platform::kIpv4AnyAddress : platform::kIpv4LoopbackAddress, options.port});
    const platform::Ipv4Endpoint bound = socket.LocalEndpoint();
    if (group) {
      socket.JoinMulticastGroup(group->address);
    }
    boundPort = bound.port;
  }

  void Report(const HeartbeatListenerDiagnostic& diagnostic) const {
    if (diagnosticHandler) {
      diagnosticHandler(diagnostic);
    }
  }

  const HeartbeatClock clock;
  const std::optional<platform::Ipv4Endpoint> group;  // checked before the socket is opened
  platform::UdpSocket socket;
  HeartbeatDiagnosticHandler diagnosticHandler;
  std::uint16_t boundPort = 0;
};

HeartbeatListener::HeartbeatListener(const HeartbeatListenerOptions& options, HeartbeatClock clock)
    : impl_(std::make_unique<Impl>(options, clock)) {}

HeartbeatListener::~HeartbeatListener() = default;

void HeartbeatListener::SetDiagnosticHandler(HeartbeatDiagnosticHandler handler) {
  impl_->diagnosticHandler = std::move(handler);
}

std::uint16_t HeartbeatListener::BoundPort() const { return impl_->boundPort; }

std::optional<HeartbeatObservation> HeartbeatListener::Receive(std::chrono::milliseconds timeout) {
  std::optional<ReceivedDatagram> datagram = ReceiveDatagram(impl_->socket, timeout, impl_->diagnosticHandler);
  if (!datagram) {
    return std::nullopt;
  }
  const auto receivedAt = impl_->clock.Now();
  HeartbeatPacket packet;
  try {
    packet = ParseHeartbeatPacket(datagram->payload);
  } catch (const std::exception& error) {
    // Anything the parser throws on hostile input is a dropped datagram, never the caller's problem.
    impl_->Report(
        DescribeDroppedPacket(error.what(), FormatSenderEndpoint(datagram->sourceAddress, datagram->sourcePort)));
    return std::nullopt;
  }
  return HeartbeatObservation{std::move(packet), std::move(datagram->sourceAddress), datagram->sourcePort, receivedAt};
}

}  // namespace nuvesta::distributed::heartbeats
