#include "heartbeats/heartbeat_transport.h"

#include <random>
#include <stdexcept>

namespace nuvesta::distributed::heartbeats {

platform::Ipv4Endpoint MakeMulticastEndpoint(const std::string& address, std::uint16_t port) {
  const std::optional<std::uint32_t> group = platform::ParseIpv4Address(address);
  if (!group) {
    throw std::invalid_argument("Heartbeat multicastAddress must be a valid IPv4 address");
  }
  const std::uint32_t firstOctet = *group >> 24;
  if (firstOctet < 224 || firstOctet > 239) {
    throw std::invalid_argument("Heartbeat multicastAddress must be in the IPv4 multicast range");
  }
  return platform::Ipv4Endpoint{*group, port};
}

std::string GenerateInstanceId() {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::random_device source;
  std::string id;
  for (int digit = 0; digit < 32; ++digit) {
    const std::uint32_t draw = source();
    id += kDigits[draw >> 28];
  }
  return id;
}

}  // namespace nuvesta::distributed::heartbeats
