#include "platform/ipv4_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

namespace nuvesta::distributed::platform {

std::optional<std::uint32_t> ParseIpv4Address(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
    return std::nullopt;
  }
  return ntohl(address.s_addr);
}

std::string FormatIpv4Address(std::uint32_t address) {
  const in_addr networkOrder{htonl(address)};
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &networkOrder, text, sizeof text) == nullptr) {
    return {};
  }
  return text;
}

std::optional<Ipv4Endpoint> ResolveIpv4(const std::string& host, std::uint16_t port, SocketKind kind) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = kind == SocketKind::Stream ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_protocol = kind == SocketKind::Stream ? IPPROTO_TCP : IPPROTO_UDP;
  addrinfo* results = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &results) != 0) {
    return std::nullopt;
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(results, &freeaddrinfo);
  for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      return Ipv4Endpoint{ntohl(address->sin_addr.s_addr), ntohs(address->sin_port)};
    }
  }
  return std::nullopt;
}

}  // namespace nuvesta::distributed::platform
