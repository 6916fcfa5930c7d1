#include "web/target_address.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <array>
#include <initializer_list>

namespace nuvesta::distributed::web {
namespace {

namespace ip = boost::asio::ip;

std::optional<std::string> KindOf(const ip::address_v4& address) {
  const ip::address_v4::uint_type bits = address.to_uint();
  if ((bits >> 16) == 0xA9FE) {
    return "link-local";
  }
  if ((bits >> 24) == 0) {
    return "unspecified";
  }
  if (address.is_multicast()) {
    return "multicast";
  }
  if (bits == 0xFFFFFFFF) {
    return "broadcast";
  }
  return std::nullopt;
}

ip::address_v4 Ipv4At(const ip::address_v6::bytes_type& bytes, const std::array<std::size_t, 4>& offsets) {
  return ip::make_address_v4(
      ip::address_v4::bytes_type{bytes[offsets[0]], bytes[offsets[1]], bytes[offsets[2]], bytes[offsets[3]]});
}

constexpr std::array<std::size_t, 4> kLast32Bits = {12, 13, 14, 15};
constexpr std::array<std::size_t, 4> k6to4Bits = {2, 3, 4, 5};

// Where a NAT64 translator of the local-use prefix 64:ff9b:1::/48 finds the IPv4 address, for each prefix length it
// may be set up with inside that /48 (RFC 6052: /48, /56, /64, /96; bits 64 to 71 are always skipped). This server
// cannot know which one a network uses.
constexpr std::array<std::array<std::size_t, 4>, 4> kLocalUseNat64Layouts = {{
    {6, 7, 9, 10},
    {7, 9, 10, 11},
    {9, 10, 11, 12},
    kLast32Bits,
}};

bool StartsWith(const ip::address_v6::bytes_type& bytes, std::initializer_list<unsigned char> prefix) {
  return std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// The IPv4 addresses that an IPv6 form carries and may lead to: IPv4-mapped (::ffff:0:0/96) and IPv4-compatible
// (::/96 but :: and ::1) in the last 32 bits, the NAT64 well-known prefix 64:ff9b::/96 in the last 32 bits, the
// local-use prefix 64:ff9b:1::/48 at each of its layouts, 6to4 (2002::/16) in bits 16 to 47. A NAT64 gateway or a
// 6to4 relay takes a connection to such an address on to the IPv4 address.
std::vector<ip::address_v4> EmbeddedIpv4(const ip::address_v6& address) {
  const ip::address_v6::bytes_type bytes = address.to_bytes();
  if (address.is_v4_mapped()) {
    return {Ipv4At(bytes, kLast32Bits)};
  }
  if (StartsWith(bytes, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) {
    if (address.is_unspecified() || address.is_loopback()) {
      return {};
    }
    return {Ipv4At(bytes, kLast32Bits)};
  }
  if (StartsWith(bytes, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) {
    return {Ipv4At(bytes, kLast32Bits)};
  }
  if (StartsWith(bytes, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) {
    std::vector<ip::address_v4> readings;
    for (const std::array<std::size_t, 4>& layout : kLocalUseNat64Layouts) {
      readings.push_back(Ipv4At(bytes, layout));
    }
    return readings;
  }
  if (StartsWith(bytes, {0x20, 0x02})) {
    return {Ipv4At(bytes, k6to4Bits)};
  }
  return {};
}

// The kind of the IPv4 addresses an IPv6 form may lead to: the first reading that is link-local, broadcast or
// multicast; "unspecified" only when every reading is. Zero bits of one layout read as 0.x.x.x in another
// (64:ff9b:1::c000:201 is 192.0.2.1 at /96 and 0.0.0.0 at /48), and no gateway forwards to 0.0.0.0/8: that kind
// matters where this machine would take the address for itself.
std::optional<std::string> EmbeddedKind(const ip::address_v6& address) {
  const std::vector<ip::address_v4> readings = EmbeddedIpv4(address);
  bool allUnspecified = !readings.empty();
  for (const ip::address_v4& reading : readings) {
    std::optional<std::string> kind = KindOf(reading);
    if (kind && *kind != "unspecified") {
      return kind;
    }
    allUnspecified = allUnspecified && kind.has_value();
  }
  return allUnspecified ? std::optional<std::string>("unspecified") : std::nullopt;
}

std::optional<std::string> KindOf(const ip::address_v6& address) {
  if (std::optional<std::string> kind = EmbeddedKind(address)) {
    return kind;
  }
  if (address.is_link_local()) {
    return "link-local";
  }
  if (address.is_unspecified()) {
    return "unspecified";
  }
  if (address.is_multicast()) {
    return "multicast";
  }
  return std::nullopt;
}

ip::address Unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace

std::vector<std::string> ResolveTargetAddresses(const std::string& host, std::uint16_t port) {
  boost::asio::io_context context;
  ip::tcp::resolver resolver(context);
  boost::system::error_code error;
  const ip::tcp::resolver::results_type results = resolver.resolve(host, std::to_string(port), error);
  std::vector<std::string> addresses;
  if (error) {
    return addresses;
  }
  for (const auto& entry : results) {
    addresses.push_back(Unmapped(entry.endpoint().address()).to_string());
  }
  return addresses;
}

bool IsLoopbackTargetAddress(std::string_view address) {
  boost::system::error_code error;
  const ip::address parsed = ip::make_address(std::string(address), error);
  return !error && Unmapped(parsed).is_loopback();
}

std::optional<std::string> SpecialPurposeAddressKind(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code error;
  const ip::address address = ip::make_address(std::string(host), error);
  if (error) {
    return std::nullopt;
  }
  return address.is_v4() ? KindOf(address.to_v4()) : KindOf(address.to_v6());
}

}  // namespace nuvesta::distributed::web
