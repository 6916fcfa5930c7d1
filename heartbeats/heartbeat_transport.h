#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ipv4_address.h"

namespace nuvesta::distributed::heartbeats {

enum class HeartbeatTransport : std::int32_t {
  Multicast = 0,  // an IPv4 multicast group on the local network
  Loopback = 1,   // 127.0.0.1 only
};

inline constexpr std::string_view kDefaultHeartbeatMulticastAddress = "239.255.71.13";
inline constexpr std::uint16_t kDefaultHeartbeatPort = 37771;

// The group's socket address; throws std::invalid_argument when the text is not a dotted IPv4 address or lies
// outside 224.0.0.0..239.255.255.255.
platform::Ipv4Endpoint MakeMulticastEndpoint(const std::string& address, std::uint16_t port);

// 32 lowercase hexadecimal digits drawn from the system's non-deterministic random source.
std::string GenerateInstanceId();

}  // namespace nuvesta::distributed::heartbeats
