#pragma once

#include <netinet/in.h>

#include <algorithm>
#include <chrono>

#include "platform/ipv4_address.h"

namespace nuvesta::distributed::platform {

// Conversions between this layer's types and the POSIX socket calls' own.

inline sockaddr_in ToSocketAddress(const Ipv4Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  address.sin_addr.s_addr = htonl(endpoint.address);
  return address;
}

inline Ipv4Endpoint FromSocketAddress(const sockaddr_in& address) {
  return Ipv4Endpoint{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

// poll takes an int of milliseconds; negative time-outs mean "do not wait" here, never "wait forever".
inline int ToPollTimeout(std::chrono::milliseconds timeout) {
  constexpr std::chrono::milliseconds kLongest{2'000'000'000};
  return static_cast<int>(std::clamp(timeout, std::chrono::milliseconds::zero(), kLongest).count());
}

}  // namespace nuvesta::distributed::platform
