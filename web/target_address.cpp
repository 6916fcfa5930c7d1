#include "web/target_address.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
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

ip::address_v4 Ipv4At(const ip::address_v6::bytes_type& bytes, std::size_t offset) {
  return ip::make_address_v4(ip::address_v4::bytes_type{bytes[offset], bytes[offset + 1], bytes[offset + 2],
                                                         bytes[offset + 3]});
}

bool StartsWith(const ip::address_v6::bytes_type& bytes, std::initializer_list<unsigned char> prefix) {
  return std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// The IPv4 address that an IPv6 form carries and leads to: IPv4-mapped (::ffff:0:0/96) and IPv4-compatible
// (::/96 but :: and ::1) in the last 32 bits, the NAT64 prefixes (64:ff9b::/96, and 64:ff9b:1::/48 read as a /96
// translator reads it) in the last 32 bits, 6to4 (2002::/16) in bits 16 to 47. A NAT64 gateway or a 6to4 relay
// takes a connection to such an address on to the IPv4 address.
std::optional<ip::address_v4> EmbeddedIpv4(const ip::address_v6& address) {
  const ip::address_v6::bytes_type bytes = address.to_bytes();
  if (address.is_v4_mapped()) {
    return Ipv4At(bytes, 12);
  }
  if (StartsWith(bytes, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) {
    return address.is_unspecified() || address.is_loopback() ? std::nullopt : std::optional(Ipv4At(bytes, 12));
  }
  if (StartsWith(bytes, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}) ||
      StartsWith(bytes, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) {
    return Ipv4At(bytes, 12);
  }
  if (StartsWith(bytes, {0x20, 0x02})) {
    return Ipv4At(bytes, 2);
  }
  return std::nullopt;
}

std::optional<std::string> KindOf(const ip::address_v6& address) {
  if (const std::optional<ip::address_v4> embedded = EmbeddedIpv4(address)) {
    if (std::optional<std::string> kind = KindOf(*embedded)) {
      return kind;
    }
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
