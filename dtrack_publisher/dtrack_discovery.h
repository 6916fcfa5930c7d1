#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "dtrack_publisher/controller/dtrack_command_channel.h"
#include "platform/local_networks.h"
#include "platform/tcp_connection.h"

namespace nuvesta::distributed::dtrack_publisher {

// One IPv4 address of a local interface with its prefix length. Lists of them are sorted by address text
// (byte-wise), then by prefix length, and hold no exact duplicates.
struct DTrackLocalIpv4Subnet {
  std::string address;  // the interface's own address, not the network address
  std::uint8_t prefixLength = 0;

  friend auto operator<=>(const DTrackLocalIpv4Subnet&, const DTrackLocalIpv4Subnet&) = default;
};

inline constexpr std::size_t kDiscoveryMaxHostsPerSubnet = 1024;
inline constexpr std::chrono::milliseconds kDiscoveryProbeTimeout{75};
inline constexpr std::size_t kDiscoveryBatchSize = 32;

// The machine's active IPv4 networks that may carry a controller: interfaces that are up, neither loopback
// interfaces nor 127.x.x.x nor 0.0.0.0 addresses; prefixes above 32 count as 32.
std::vector<DTrackLocalIpv4Subnet> EnumerateLocalIpv4Subnets(
    const platform::LocalNetworkLister& listNetworks = platform::ListLocalIpv4Networks);

// All subnets for an empty local address, else those whose address is exactly that text. Throws
// std::runtime_error when no subnet carries the address.
std::vector<DTrackLocalIpv4Subnet> SelectDiscoverySubnets(const std::vector<DTrackLocalIpv4Subnet>& subnets,
                                                          const std::string& localAddress);

// "address/prefixLength".
std::string FormatSubnet(const DTrackLocalIpv4Subnet& subnet);

// The subnet's host addresses other than its own (network and broadcast addresses excluded below /31).
std::uint64_t CountSubnetHosts(const DTrackLocalIpv4Subnet& subnet);

// The candidates to probe: every host in ascending order when they fit into maxHosts, else the maxHosts
// addresses nearest to the subnet's own address, alternately below and above it.
std::vector<std::string> EnumerateSubnetCandidateHosts(const DTrackLocalIpv4Subnet& subnet, std::size_t maxHosts);

// One line saying what a scan of the subnet covers.
void AnnounceDTrackSubnetScan(const DTrackLocalIpv4Subnet& subnet, std::ostream& output = std::cout);

// Probes the candidates of every subnet, each host once, kDiscoveryBatchSize at a time, and returns the hosts
// that answer like a DTrack2 controller, sorted. A stop signal ends the scan before the next batch.
std::vector<std::string> DiscoverDTrackControllers(const std::vector<DTrackLocalIpv4Subnet>& subnets,
                                                   std::size_t maxHostsPerSubnet, std::chrono::milliseconds timeout);

// Asks the host's command port for its system access; true when the answer is that of a DTrack2 controller.
// Takes at most the time-out to connect and the time-out again for the answer.
bool ProbeDTrackController(const std::string& host, std::chrono::milliseconds timeout,
                           std::uint16_t port = kDTrackCommandPort);

// A connected socket to the host (a name or dotted text), or nothing when the name does not resolve or the
// connect fails or takes longer than the time-out.
std::optional<platform::TcpConnection> ConnectTcpWithTimeout(const std::string& host, std::uint16_t port,
                                                             std::chrono::milliseconds timeout);

// The local address under which this machine reaches the controller: "127.0.0.1" for the loopback names,
// else the source address that the routing table picks (nothing is sent). Nothing when that fails.
std::optional<std::string> ResolveLocalAddressForController(const std::string& host);

std::vector<std::string> SortUniqueHosts(std::vector<std::string> hosts);

}  // namespace nuvesta::distributed::dtrack_publisher
