#include "web/target_address.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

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

std::optional<std::string> KindOf(const ip::address_v6& address) {
  if (address.is_v4_mapped()) {
    return KindOf(ip::make_address_v4(ip::v4_mapped, address));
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
