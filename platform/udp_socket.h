#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ipv4_address.h"
#include "platform/socket_handle.h"

namespace nuvesta::distributed::platform {

struct ReceivedUdpDatagram {
  std::string payload;
  Ipv4Endpoint sender;
};

enum class UdpReceiveStatus { Received, Failed, Oversized };

struct UdpReceiveResult {
  UdpReceiveStatus status = UdpReceiveStatus::Failed;
  ReceivedUdpDatagram datagram;  // filled when Received; only its sender when Oversized
};

// An IPv4 UDP socket. Failures of set-up calls throw through ThrowSocketError with the texts given below;
// sends and receives report failure in their results instead.
class UdpSocket {
 public:
  // Fails with "socket(AF_INET, SOCK_DGRAM) failed".
  UdpSocket();

  // Each fails with "setsockopt failed".
  void SetReuseAddress();
  void SetMulticastTimeToLive(int hops);
  void SetMulticastLoop(bool enabled);

  // Joins the group on the interface that the system picks; fails with "setsockopt(IP_ADD_MEMBERSHIP) failed", which
  // says so when the machine has no multicast route.
  void JoinMulticastGroup(std::uint32_t group);
  // Fails with "bind() failed".
  void Bind(const Ipv4Endpoint& local);
  // Fixes the peer (and so the route and local address) without sending anything; fails with "connect() failed".
  void Connect(const Ipv4Endpoint& peer);
  // Fails with "getsockname() failed".
  Ipv4Endpoint LocalEndpoint() const;

  // True when the whole datagram was handed to the system.
  bool SendTo(std::string_view bytes, const Ipv4Endpoint& destination);

  // A negative time-out counts as zero. An interrupted wait reports TimedOut.
  ReadinessResult WaitReadable(std::chrono::milliseconds timeout);
  // Takes one datagram off the socket. A datagram longer than maxBytes is consumed and reported as Oversized,
  // never handed out cut short.
  UdpReceiveResult Receive(std::size_t maxBytes);
  // Receive for callers that treat an oversized datagram like a failed receive: empty in both cases.
  std::optional<ReceivedUdpDatagram> ReceiveFrom(std::size_t maxBytes);

  const SocketHandle& Handle() const { return handle_; }

 private:
  SocketHandle handle_;
};

}  // namespace nuvesta::distributed::platform
