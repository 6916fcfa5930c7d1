#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvesta::distributed::web {

// Which of the addresses that a host resolves to a client may connect to.
enum class TargetAddressRule {
  Any,
  // None that is link-local, unspecified, broadcast or multicast. For connections that a server makes because a
  // remote caller named the target (relays, sink attaches): they must not reach a cloud metadata service at
  // 169.254.169.254, a host's link-local neighbours or a multicast group. Loopback and LAN addresses stay allowed.
  NoSpecialPurpose,
};

// For an IP address (IPv6 in brackets or not), the kind that TargetAddressRule::NoSpecialPurpose refuses:
// "link-local" (169.254.0.0/16, fe80::/10), "unspecified" (0.0.0.0/8, ::), "broadcast" (255.255.255.255) or
// "multicast" (224.0.0.0/4, ff00::/8). An IPv6 form that carries an IPv4 address (IPv4-mapped, IPv4-compatible,
// the NAT64 prefixes 64:ff9b::/96 and 64:ff9b:1::/48, 6to4 2002::/16) counts as that IPv4 address too; inside
// 64:ff9b:1::/48 the address is read at each place a translator may take it from (prefix lengths /48, /56, /64,
// /96), and one special reading is enough. None for any other address and for anything that is not an IP address
// literal (a host name is judged once resolved).
std::optional<std::string> SpecialPurposeAddressKind(std::string_view host);

// The addresses that the HTTP and WebSocket clients would connect to for the host (without IPv6 brackets) and
// port: the host resolved as they resolve it, so that every spelling the resolver accepts ("2130706433",
// "0x7f000001", "0177.0.0.1", "::ffff:7f00:1", a name) gives the address it stands for. Each address is in its
// canonical text, an IPv4 address mapped into IPv6 as the IPv4 address. Empty when the host does not resolve.
// Blocks for as long as the system resolver takes.
std::vector<std::string> ResolveTargetAddresses(const std::string& host, std::uint16_t port);

// Whether an address in the canonical text of ResolveTargetAddresses is a loopback address (127.0.0.0/8, ::1).
bool IsLoopbackTargetAddress(std::string_view address);

}  // namespace nuvesta::distributed::web
