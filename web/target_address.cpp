#include "web/target_address.h"

#include <boost/asio/ip/address.hpp>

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

}  // namespace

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
