#include "platform/local_networks.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <memory>

#include "platform/ipv4_address.h"

namespace nuvesta::distributed::platform {
namespace {

std::uint8_t PrefixLengthOf(const sockaddr* netmask) {
  if (netmask == nullptr || netmask->sa_family != AF_INET) {
    return 32;
  }
  const std::uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(netmask)->sin_addr.s_addr);
  return static_cast<std::uint8_t>(std::countl_one(mask));
}

LocalIpv4Network ToNetwork(const ifaddrs& entry) {
  const std::uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(entry.ifa_addr)->sin_addr.s_addr);
  const unsigned int flags = entry.ifa_flags;
  return LocalIpv4Network{
      .interfaceName = entry.ifa_name != nullptr ? entry.ifa_name : "",
      .address = FormatIpv4Address(address),
      .prefixLength = PrefixLengthOf(entry.ifa_netmask),
      .loopback = (flags & IFF_LOOPBACK) != 0,
      .up = (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0,
  };
}

}  // namespace

std::vector<LocalIpv4Network> ListLocalIpv4Networks() {
  ifaddrs* entries = nullptr;
  if (getifaddrs(&entries) != 0) {
    return {};
  }
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(entries, &freeifaddrs);
  std::vector<LocalIpv4Network> networks;
  for (const ifaddrs* entry = entries; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
      networks.push_back(ToNetwork(*entry));
    }
  }
  return networks;
}

}  // namespace nuvesta::distributed::platform
