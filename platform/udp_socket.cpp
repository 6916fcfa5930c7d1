/*
 * Wraps an IPv4 datagram socket for unicast and multicast use. Each set-up call turns a failed
 * system call into an exception, while sends and receives report failure in their results, so a
 * receive loop keeps running. Receive learns a datagram's real length from the system to tell an
 * oversized datagram from one that fits. ReceiveFrom folds both kinds of failure into an empty
 * result.
 */
#include "platform/udp_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "platform/posix_socket_helpers.h"

namespace nuvesta::distributed::platform {

// No SOCK_NONBLOCK: a receive blocks until a datagram arrives, unless WaitReadable reported one
// first.
UdpSocket::UdpSocket() : handle_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)) {
  if (!handle_.IsValid()) {
    ThrowSocketError("socket(AF_INET, SOCK_DGRAM) failed");
  }
}

// Affects only a later Bind, where it lets other sockets share the address.
void UdpSocket::SetReuseAddress() { SetIntegerSocketOption(handle_, SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt failed"); }

void UdpSocket::SetMulticastTimeToLive(int hops) {
  SetIntegerSocketOption(handle_, IPPROTO_IP, IP_MULTICAST_TTL, hops, "setsockopt failed");
}

void UdpSocket::SetMulticastLoop(bool enabled) {
  SetIntegerSocketOption(handle_, IPPROTO_IP, IP_MULTICAST_LOOP, enabled ? 1 : 0, "setsockopt failed");
}

void UdpSocket::JoinMulticastGroup(std::uint32_t group) {
  ip_mreq membership{};
  // group comes in host byte order; the system wants network order.
  membership.imr_multiaddr.s_addr = htonl(group);
  membership.imr_interface.s_addr = htonl(kIpv4AnyAddress);
  if (::setsockopt(handle_.Get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
    const int error = errno;
    std::string text = SocketErrorText("setsockopt(IP_ADD_MEMBERSHIP) failed", error);
    if (error == ENODEV) {
      text += ": this machine has no multicast route; the loopback heartbeat transport or --self-host avoids multicast";
    }
    throw std::runtime_error(text);
  }
}

void UdpSocket::Bind(const Ipv4Endpoint& local) {
  const sockaddr_in address = ToSocketAddress(local);
  if (::bind(handle_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ThrowSocketError("bind() failed");
  }
}

void UdpSocket::Connect(const Ipv4Endpoint& peer) {
  const sockaddr_in address = ToSocketAddress(peer);
  if (::connect(handle_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ThrowSocketError("connect() failed");
  }
}

Ipv4Endpoint UdpSocket::LocalEndpoint() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(handle_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ThrowSocketError("getsockname() failed");
  }
  return FromSocketAddress(address);
}

bool UdpSocket::SendTo(std::string_view bytes, const Ipv4Endpoint& destination) {
  const sockaddr_in address = ToSocketAddress(destination);
  // A datagram is sent whole or not at all, so any non-negative count means the whole one. No loop
  // is needed, unlike a stream send.
  const ssize_t sent = ::sendto(handle_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return sent >= 0;
}

ReadinessResult UdpSocket::WaitReadable(std::chrono::milliseconds timeout) {
  return platform::WaitReadable(handle_, timeout);
}

UdpReceiveResult UdpSocket::Receive(std::size_t maxBytes) {
  std::string buffer(maxBytes, '\0');
  sockaddr_in sender{};
  socklen_t senderLength = sizeof sender;
  // MSG_TRUNC makes the call return the datagram's real length, so that a longer one is seen as such.
  const ssize_t length = ::recvfrom(handle_.Get(), buffer.data(), buffer.size(), MSG_TRUNC,
                                    reinterpret_cast<sockaddr*>(&sender), &senderLength);
  // The default result: Failed, with an empty datagram.
  if (length < 0) {
    return {};
  }
  // With MSG_TRUNC, length is the datagram's full size. A 1500-byte datagram with maxBytes 512
  // gives 1500, so Oversized; its bytes are gone, but the sender is still reported.
  if (static_cast<std::size_t>(length) > maxBytes) {
    return UdpReceiveResult{UdpReceiveStatus::Oversized, {{}, FromSocketAddress(sender)}};
  }
  buffer.resize(static_cast<std::size_t>(length));
  return UdpReceiveResult{UdpReceiveStatus::Received, {std::move(buffer), FromSocketAddress(sender)}};
}

std::optional<ReceivedUdpDatagram> UdpSocket::ReceiveFrom(std::size_t maxBytes) {
  UdpReceiveResult result = Receive(maxBytes);
  if (result.status != UdpReceiveStatus::Received) {
    return std::nullopt;
  }
  return std::move(result.datagram);
}

}  // namespace nuvesta::distributed::platform
