#include "dtrack_publisher/dtrack_discovery.h"

#include <algorithm>
#include <future>
#include <stdexcept>
#include <string_view>

#include "dtrack_publisher/controller/managed_controller_session.h"
#include "platform/ipv4_address.h"
#include "platform/udp_socket.h"
#include "publisher_infrastructure/console_output.h"
#include "publisher_infrastructure/stop_signal.h"

namespace nuvesta::distributed::dtrack_publisher {
namespace {

// Sent with its terminating NUL, as the controller expects every command.
constexpr std::string_view kProbeRequest{"dtrack2 get system access", 26};
constexpr std::string_view kProbeAnswerPrefix = "dtrack2 set system access ";
constexpr std::size_t kProbeAnswerBufferBytes = 511;
constexpr std::uint32_t kLongestPrefix = 32;

// The hosts of a subnet as a closed range. Signed 64-bit arithmetic, so that stepping below the first or
// above the last address can never wrap around the 32-bit address space.
struct CandidateRange {
  std::int64_t own = 0;
  std::int64_t first = 0;
  std::int64_t last = 0;

  bool Contains(std::int64_t address) const { return address >= first && address <= last; }
};

std::optional<CandidateRange> CandidateRangeOf(const DTrackLocalIpv4Subnet& subnet) {
  const std::optional<std::uint32_t> own = platform::ParseIpv4Address(subnet.address);
  const std::uint32_t prefix = subnet.prefixLength;
  if (!own || prefix > 31) {
    return std::nullopt;
  }
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (kLongestPrefix - prefix);
  std::int64_t first = *own & mask;
  std::int64_t last = *own | ~mask;
  if (prefix <= 30) {
    ++first;  // the network address
    --last;   // the broadcast address
  }
  if (last < first) {
    return std::nullopt;
  }
  return CandidateRange{*own, first, last};
}

std::vector<std::string> Format(const std::vector<std::int64_t>& addresses) {
  std::vector<std::string> hosts;
  hosts.reserve(addresses.size());
  for (const std::int64_t address : addresses) {
    hosts.push_back(platform::FormatIpv4Address(static_cast<std::uint32_t>(address)));
  }
  return hosts;
}

std::vector<std::int64_t> AllHosts(const CandidateRange& range) {
  std::vector<std::int64_t> addresses;
  for (std::int64_t address = range.first; address <= range.last; ++address) {
    if (address != range.own) {
      addresses.push_back(address);
    }
  }
  return addresses;
}

// Alternately below and above the own address, moving outwards, until enough are found or both sides have
// left the range.
std::vector<std::int64_t> NearestHosts(const CandidateRange& range, std::size_t maxHosts) {
  std::vector<std::int64_t> addresses;
  addresses.reserve(maxHosts);
  for (std::int64_t distance = 1; addresses.size() < maxHosts; ++distance) {
    const std::int64_t below = range.own - distance;
    const std::int64_t above = range.own + distance;
    if (below < range.first && above > range.last) {
      break;
    }
    if (below >= range.first) {
      addresses.push_back(below);
    }
    if (above <= range.last && addresses.size() < maxHosts) {
      addresses.push_back(above);
    }
  }
  return addresses;
}

bool IsDiscoverable(const platform::LocalIpv4Network& network) {
  return network.up && !network.loopback && !network.address.starts_with("127.") && network.address != "0.0.0.0";
}

std::vector<std::string> CandidatesOf(const std::vector<DTrackLocalIpv4Subnet>& subnets, std::size_t maxHostsPerSubnet) {
  std::vector<std::string> candidates;
  for (const DTrackLocalIpv4Subnet& subnet : subnets) {
    const std::vector<std::string> hosts = EnumerateSubnetCandidateHosts(subnet, maxHostsPerSubnet);
    candidates.insert(candidates.end(), hosts.begin(), hosts.end());
  }
  return SortUniqueHosts(std::move(candidates));
}

// Reads until the answer prefix is in, the bytes already disagree with it, the peer closes or the time-out
// has passed: the answer may come in several segments.
std::string ReceiveProbeAnswer(platform::TcpConnection& connection, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string answer;
  while (answer.size() < kProbeAnswerPrefix.size() && kProbeAnswerPrefix.starts_with(answer)) {
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining <= std::chrono::milliseconds::zero() ||
        connection.WaitReadable(remaining) != platform::ReadinessResult::Ready) {
      break;
    }
    const std::string received = connection.ReceiveSome(kProbeAnswerBufferBytes - answer.size());
    if (received.empty()) {
      break;
    }
    answer += received;
  }
  return answer;
}

}  // namespace

std::vector<DTrackLocalIpv4Subnet> EnumerateLocalIpv4Subnets(const platform::LocalNetworkLister& listNetworks) {
  std::vector<DTrackLocalIpv4Subnet> subnets;
  for (const platform::LocalIpv4Network& network : listNetworks()) {
    if (IsDiscoverable(network)) {
      const auto prefixLength = static_cast<std::uint8_t>(std::min<std::uint32_t>(network.prefixLength, kLongestPrefix));
      subnets.push_back(DTrackLocalIpv4Subnet{network.address, prefixLength});
    }
  }
  std::sort(subnets.begin(), subnets.end());
  subnets.erase(std::unique(subnets.begin(), subnets.end()), subnets.end());
  return subnets;
}

std::vector<DTrackLocalIpv4Subnet> SelectDiscoverySubnets(const std::vector<DTrackLocalIpv4Subnet>& subnets,
                                                          const std::string& localAddress) {
  if (localAddress.empty()) {
    return subnets;
  }
  std::vector<DTrackLocalIpv4Subnet> selected;
  std::copy_if(subnets.begin(), subnets.end(), std::back_inserter(selected),
               [&](const DTrackLocalIpv4Subnet& subnet) { return subnet.address == localAddress; });
  if (selected.empty()) {
    throw std::runtime_error("DTrack local address '" + localAddress +
                             "' is not an active non-loopback IPv4 network");
  }
  return selected;
}

std::string FormatSubnet(const DTrackLocalIpv4Subnet& subnet) {
  return subnet.address + "/" + std::to_string(subnet.prefixLength);
}

std::uint64_t CountSubnetHosts(const DTrackLocalIpv4Subnet& subnet) {
  const std::optional<CandidateRange> range = CandidateRangeOf(subnet);
  if (!range) {
    return 0;
  }
  const auto count = static_cast<std::uint64_t>(range->last - range->first + 1);
  return range->Contains(range->own) ? count - 1 : count;
}

std::vector<std::string> EnumerateSubnetCandidateHosts(const DTrackLocalIpv4Subnet& subnet, std::size_t maxHosts) {
  const std::optional<CandidateRange> range = CandidateRangeOf(subnet);
  if (maxHosts == 0 || !range) {
    return {};
  }
  if (CountSubnetHosts(subnet) <= maxHosts) {
    return Format(AllHosts(*range));
  }
  return Format(NearestHosts(*range, maxHosts));
}

void AnnounceDTrackSubnetScan(const DTrackLocalIpv4Subnet& subnet, std::ostream& output) {
  const std::uint64_t hosts = CountSubnetHosts(subnet);
  const std::string line =
      hosts <= kDiscoveryMaxHostsPerSubnet
          ? "DTrack discovery: scanning subnet " + FormatSubnet(subnet) + " for ART controllers on TCP " +
                std::to_string(kDTrackCommandPort) + "\n"
          : "DTrack discovery: subnet " + FormatSubnet(subnet) + " has " + std::to_string(hosts) +
                " candidate hosts; probing the closest " + std::to_string(kDiscoveryMaxHostsPerSubnet) + " only\n";
  publisher_infrastructure::WriteConsoleText(output, line);
}

std::vector<std::string> DiscoverDTrackControllers(const std::vector<DTrackLocalIpv4Subnet>& subnets,
                                                   std::size_t maxHostsPerSubnet, std::chrono::milliseconds timeout) {
  const std::vector<std::string> candidates = CandidatesOf(subnets, maxHostsPerSubnet);
  std::vector<std::string> responders;
  for (std::size_t batchStart = 0; batchStart < candidates.size(); batchStart += kDiscoveryBatchSize) {
    if (publisher_infrastructure::IsStopRequested()) {
      break;
    }
    const std::size_t batchEnd = std::min(candidates.size(), batchStart + kDiscoveryBatchSize);
    std::vector<std::future<bool>> probes;
    for (std::size_t i = batchStart; i < batchEnd; ++i) {
      probes.push_back(std::async(std::launch::async, [&host = candidates[i], timeout] {
        return ProbeDTrackController(host, timeout);
      }));
    }
    for (std::size_t i = batchStart; i < batchEnd; ++i) {
      if (probes[i - batchStart].get()) {
        responders.push_back(candidates[i]);
      }
    }
  }
  return SortUniqueHosts(std::move(responders));
}

bool ProbeDTrackController(const std::string& host, std::chrono::milliseconds timeout, std::uint16_t port) {
  std::optional<platform::TcpConnection> connection = ConnectTcpWithTimeout(host, port, timeout);
  if (!connection || !connection->SendAll(kProbeRequest)) {
    return false;
  }
  return ReceiveProbeAnswer(*connection, timeout).starts_with(kProbeAnswerPrefix);
}

std::optional<platform::TcpConnection> ConnectTcpWithTimeout(const std::string& host, std::uint16_t port,
                                                             std::chrono::milliseconds timeout) {
  const std::optional<platform::Ipv4Endpoint> peer = platform::ResolveIpv4(host, port, platform::SocketKind::Stream);
  if (!peer) {
    return std::nullopt;
  }
  return platform::TcpConnection::Connect(*peer, timeout);
}

std::optional<std::string> ResolveLocalAddressForController(const std::string& host) {
  if (EqualsIgnoreCase(host, "127.0.0.1") || EqualsIgnoreCase(host, "::1") || EqualsIgnoreCase(host, "localhost")) {
    return "127.0.0.1";
  }
  const std::optional<platform::Ipv4Endpoint> controller =
      platform::ResolveIpv4(host, kDTrackCommandPort, platform::SocketKind::Datagram);
  if (!controller) {
    return std::nullopt;
  }
  try {
    platform::UdpSocket socket;
    socket.Connect(*controller);
    const std::string local = platform::FormatIpv4Address(socket.LocalEndpoint().address);
    return local.empty() ? std::nullopt : std::optional<std::string>(local);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

std::vector<std::string> SortUniqueHosts(std::vector<std::string> hosts) {
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  return hosts;
}

}  // namespace nuvesta::distributed::dtrack_publisher
