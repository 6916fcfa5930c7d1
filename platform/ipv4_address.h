#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nuvesta::distributed::platform {

// An IPv4 address and port, both in host byte order.
struct Ipv4Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;

  friend bool operator==(const Ipv4Endpoint&, const Ipv4Endpoint&) = default;
};

inline constexpr std::uint32_t kIpv4AnyAddress = 0x00000000;       // 0.0.0.0
inline constexpr std::uint32_t kIpv4LoopbackAddress = 0x7F000001;  // 127.0.0.1

// Dotted decimal only, never a name lookup; empty when the whole text is not an IPv4 address.
std::optional<std::uint32_t> ParseIpv4Address(const std::string& text);
std::string FormatIpv4Address(std::uint32_t address);

enum class SocketKind { Stream, Datagram };

// The first IPv4 address that name resolution gives for the host (a name or dotted text);
// empty when the look-up fails or yields no IPv4 address.
std::optional<Ipv4Endpoint> ResolveIpv4(const std::string& host, std::uint16_t port, SocketKind kind);

}  // namespace nuvesta::distributed::platform
