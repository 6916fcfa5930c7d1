#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nuvesta::distributed::platform {

// One IPv4 address that an interface of this machine carries.
struct LocalIpv4Network {
  std::string interfaceName;
  std::string address;            // the interface's own address, dotted
  std::uint8_t prefixLength = 0;  // 0..32, from the netmask
  bool loopback = false;
  bool up = false;  // administratively up and running

  friend bool operator==(const LocalIpv4Network&, const LocalIpv4Network&) = default;
};

// The machine's IPv4 addresses in the order the system reports them; empty when they cannot be listed.
// Host-name resolution is no substitute here: on Linux the host name usually resolves to a loopback address only.
std::vector<LocalIpv4Network> ListLocalIpv4Networks();

// What callers hold instead of calling ListLocalIpv4Networks directly, so that tests can hand them a fixed list.
using LocalNetworkLister = std::function<std::vector<LocalIpv4Network>()>;

}  // namespace nuvesta::distributed::platform
