/*
 * Exercises DTrack controller discovery from the pure helpers up to full scans. Table rows check
 * how many candidate hosts a subnet has, the order they are walked in and the announcement line.
 * Other tests check how local networks are filtered and how subnets are selected by local address.
 * Single probes run against a fake controller on loopback, and each fault the fake scripts must
 * count as no controller. The namespace tests build a veth subnet with fakes bound to loopback
 * addresses, then read each fake's received commands to see which hosts the scan reached and how
 * often, including after a stop signal raised from the main thread while the scan runs on another.
 */
#include "dtrack_publisher/dtrack_discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "publisher_infrastructure/stop_signal.h"
#include "tests/support/fake_dtrack_controller.h"
#include "tests/support/free_port.h"
#include "tests/support/network_namespace.h"
#include "tests/support/wait_until.h"

namespace nuvesta::distributed::dtrack_publisher {
namespace {

using namespace std::chrono_literals;
using test_support::FakeDTrackController;
using test_support::FakeDTrackControllerOptions;
using test_support::FakeDTrackFault;
using test_support::FakeDTrackFaultKind;
using test_support::RunIpCommand;
using ::testing::ElementsAreArray;

// Shared tail of the announcement for subnets within the cap; rows above the cap expect a
// different whole line instead.
const std::string kScanningLineEnd = " for ART controllers on TCP 50105\n";

// Captures what AnnounceDTrackSubnetScan writes for one subnet, so a row can compare the line
// whole.
std::string Announcement(const DTrackLocalIpv4Subnet& subnet) {
  std::ostringstream output;
  AnnounceDTrackSubnetScan(subnet, output);
  return output.str();
}

// Yields prefix+first through prefix+last in ascending order, leaving out skipped; the default -1
// leaves nothing out for non-negative ranges. Example: Range("192.168.1.", 1, 254, 10) gives 253
// addresses, .1 to .254 without .10.
std::vector<std::string> Range(const std::string& prefix, int first, int last, int skipped = -1) {
  std::vector<std::string> hosts;
  for (int host = first; host <= last; ++host) {
    if (host != skipped) {
      hosts.push_back(prefix + std::to_string(host));
    }
  }
  return hosts;
}

TEST(DTrackDiscoveryCandidates, CountsOrderAndAnnouncementPerSubnet) {
  struct Row {
    DTrackLocalIpv4Subnet subnet;
    std::size_t maxHosts;
    std::uint64_t count;
    // Only these leading entries are compared; expectedSize checks the full length.
    std::vector<std::string> expectedStart;  // the first candidates, in order
    std::size_t expectedSize;
    std::string announcement;
  };
  const std::vector<Row> rows = {
      {{"192.168.1.10", 24}, 1024, 253, Range("192.168.1.", 1, 254, 10), 253,
       "DTrack discovery: scanning subnet 192.168.1.10/24" + kScanningLineEnd},
      {{"192.168.1.10", 24}, 5, 253, {"192.168.1.9", "192.168.1.11", "192.168.1.8", "192.168.1.12", "192.168.1.7"},
       5, "DTrack discovery: scanning subnet 192.168.1.10/24" + kScanningLineEnd},
      {{"192.168.1.10", 24}, 0, 253, {}, 0, "DTrack discovery: scanning subnet 192.168.1.10/24" + kScanningLineEnd},
      {{"10.1.1.4", 31}, 1024, 1, {"10.1.1.5"}, 1, "DTrack discovery: scanning subnet 10.1.1.4/31" + kScanningLineEnd},
      {{"10.1.1.5", 31}, 1024, 1, {"10.1.1.4"}, 1, "DTrack discovery: scanning subnet 10.1.1.5/31" + kScanningLineEnd},
      {{"10.1.1.5", 32}, 1024, 0, {}, 0, "DTrack discovery: scanning subnet 10.1.1.5/32" + kScanningLineEnd},
      {{"10.0.0.1", 30}, 1024, 1, {"10.0.0.2"}, 1, "DTrack discovery: scanning subnet 10.0.0.1/30" + kScanningLineEnd},
      {{"10.0.5.5", 16}, 1024, 65533, {"10.0.5.4", "10.0.5.6", "10.0.5.3", "10.0.5.7", "10.0.5.2", "10.0.5.8"}, 1024,
       "DTrack discovery: subnet 10.0.5.5/16 has 65533 candidate hosts; probing the closest 1024 only\n"},
      // Near the low end the walk goes on upwards alone once the lower neighbours run out.
      {{"10.0.0.2", 16}, 6, 65533, {"10.0.0.1", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7"}, 6,
       "DTrack discovery: subnet 10.0.0.2/16 has 65533 candidate hosts; probing the closest 1024 only\n"},
      {{"10.0.255.253", 16}, 4, 65533, {"10.0.255.252", "10.0.255.254", "10.0.255.251", "10.0.255.250"}, 4,
       "DTrack discovery: subnet 10.0.255.253/16 has 65533 candidate hosts; probing the closest 1024 only\n"},
      // The whole address space: nothing wraps past either end.
      {{"0.0.0.1", 0}, 3, 4294967293u, {"0.0.0.2", "0.0.0.3", "0.0.0.4"}, 3,
       "DTrack discovery: subnet 0.0.0.1/0 has 4294967293 candidate hosts; probing the closest 1024 only\n"},
      {{"255.255.255.254", 0}, 3, 4294967293u, {"255.255.255.253", "255.255.255.252", "255.255.255.251"}, 3,
       "DTrack discovery: subnet 255.255.255.254/0 has 4294967293 candidate hosts; probing the closest 1024 only\n"},
      {{"128.0.0.0", 1}, 4, 2147483646u, {"128.0.0.1", "128.0.0.2", "128.0.0.3", "128.0.0.4"}, 4,
       "DTrack discovery: subnet 128.0.0.0/1 has 2147483646 candidate hosts; probing the closest 1024 only\n"},
      {{"10.0.0.300", 24}, 1024, 0, {}, 0, "DTrack discovery: scanning subnet 10.0.0.300/24" + kScanningLineEnd},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(FormatSubnet(row.subnet) + " limit " + std::to_string(row.maxHosts));
    EXPECT_EQ(CountSubnetHosts(row.subnet), row.count);
    const std::vector<std::string> candidates = EnumerateSubnetCandidateHosts(row.subnet, row.maxHosts);
    ASSERT_EQ(candidates.size(), row.expectedSize);
    // The ASSERT above guarantees at least expectedStart.size() entries, so begin() plus that size
    // stays in range.
    EXPECT_THAT(std::vector<std::string>(candidates.begin(), candidates.begin() + row.expectedStart.size()),
                ElementsAreArray(row.expectedStart));
    // SortUniqueHosts drops repeats, so equal sizes mean no address appears twice.
    EXPECT_EQ(SortUniqueHosts(candidates).size(), candidates.size()) << "a candidate appears twice";
    EXPECT_EQ(Announcement(row.subnet), row.announcement);
  }
}

TEST(DTrackDiscoveryCandidates, TheLimitedWalkOfALargeSubnetCoversTheNearestAddresses) {
  const std::vector<std::string> candidates = EnumerateSubnetCandidateHosts({"10.0.5.5", 16}, 1024);
  ASSERT_EQ(candidates.size(), 1024u);
  // 512 below and 512 above: 10.0.3.5 up to 10.0.7.5 without the own address.
  EXPECT_EQ(candidates[1022], "10.0.3.5");
  EXPECT_EQ(candidates[1023], "10.0.7.5");
  std::vector<std::string> expected;
  for (int third = 3; third <= 7; ++third) {
    for (int fourth = 0; fourth <= 255; ++fourth) {
      const bool inside = (third > 3 || fourth >= 5) && (third < 7 || fourth <= 5) && !(third == 5 && fourth == 5);
      if (inside) {
        expected.push_back("10.0." + std::to_string(third) + "." + std::to_string(fourth));
      }
    }
  }
  // Compared as sorted sets, because the walk order differs from ascending order.
  EXPECT_THAT(SortUniqueHosts(candidates), ElementsAreArray(SortUniqueHosts(expected)));
}

TEST(DTrackDiscoverySubnets, LocalNetworksAreFilteredSortedAndUnique) {
  const platform::LocalNetworkLister lister = [] {
    return std::vector<platform::LocalIpv4Network>{
        {"eth1", "192.168.7.2", 24, false, true},
        {"lo", "127.0.0.1", 8, true, true},
        {"lo2", "10.9.9.9", 32, true, true},         // a loopback interface, whatever its address
        {"eth2", "127.1.2.3", 24, false, true},      // a loopback address on another interface
        {"eth3", "0.0.0.0", 0, false, true},
        {"eth4", "172.16.0.5", 16, false, false},    // down
        {"eth5", "10.0.0.2", 40, false, true},       // prefix capped at 32
        {"eth0", "10.20.0.1", 8, false, true},
        {"eth0", "10.20.0.1", 16, false, true},
        {"eth6", "192.168.7.2", 24, false, true},    // the same address and prefix on another interface
    };
  };
  const std::vector<DTrackLocalIpv4Subnet> expected = {
      {"10.0.0.2", 32}, {"10.20.0.1", 8}, {"10.20.0.1", 16}, {"192.168.7.2", 24}};
  EXPECT_THAT(EnumerateLocalIpv4Subnets(lister), ElementsAreArray(expected));
  EXPECT_TRUE(EnumerateLocalIpv4Subnets([] { return std::vector<platform::LocalIpv4Network>{}; }).empty());
}

TEST(DTrackDiscoverySubnets, SelectionByLocalAddressIsExact) {
  const std::vector<DTrackLocalIpv4Subnet> subnets = {{"10.0.0.2", 24}, {"10.0.0.2", 16}, {"192.168.1.5", 24}};
  // An empty local address selects every subnet unchanged.
  EXPECT_THAT(SelectDiscoverySubnets(subnets, ""), ElementsAreArray(subnets));
  EXPECT_THAT(SelectDiscoverySubnets(subnets, "10.0.0.2"),
              ElementsAreArray(std::vector<DTrackLocalIpv4Subnet>{{"10.0.0.2", 24}, {"10.0.0.2", 16}}));
  // Near misses are all refused: another host, a leading zero, a leading space and CIDR notation.
  // Matching is on the exact string.
  for (const std::string address : {"10.0.0.20", "10.0.0.02", " 10.0.0.2", "192.168.1.5/24"}) {
    SCOPED_TRACE(address);
    try {
      SelectDiscoverySubnets(subnets, address);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()),
                "DTrack local address '" + address + "' is not an active non-loopback IPv4 network");
    }
  }
}

TEST(DTrackDiscoveryLocalAddress, LoopbackNamesNeedNoSocket) {
  // Both spellings of localhost and the IPv6 loopback are expected to map to 127.0.0.1.
  for (const std::string host : {"LocalHost", "localhost", "127.0.0.1", "::1"}) {
    EXPECT_EQ(ResolveLocalAddressForController(host), "127.0.0.1") << host;
  }
}

TEST(DTrackDiscoveryRun, NoSubnetsMeansNoProbe) {
  EXPECT_TRUE(DiscoverDTrackControllers({}, kDiscoveryMaxHostsPerSubnet, kDiscoveryProbeTimeout).empty());
  // A /32 has no candidate hosts, so it gives an empty result just like an empty list.
  EXPECT_TRUE(DiscoverDTrackControllers({{"10.1.1.1", 32}}, kDiscoveryMaxHostsPerSubnet, kDiscoveryProbeTimeout).empty());
}

TEST(DTrackDiscoveryProbe, OnlyTheControllersAnswerCounts) {
  struct Row {
    std::string name;
    std::optional<FakeDTrackFault> fault;
    bool expected;
  };
  // Only the correct reply and the same reply split over writes count as a controller.
  const std::vector<Row> rows = {
      {"the right answer", std::nullopt, true},
      {"the answer split over several writes", FakeDTrackFault{FakeDTrackFaultKind::SplitReply, "", 20ms}, true},
      {"an error answer", FakeDTrackFault{FakeDTrackFaultKind::Refuse, "", 0ms}, false},
      {"closed without answering", FakeDTrackFault{FakeDTrackFaultKind::CloseWithoutAnswer, "", 0ms}, false},
      {"silent", FakeDTrackFault{FakeDTrackFaultKind::NeverAnswer, "", 0ms}, false},
  };
  // Each row scripts at most one fault on the same fake before its single probe.
  const std::chrono::milliseconds timeout = 1000ms;  // room for the split answer on a busy machine
  FakeDTrackController controller;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.fault) {
      controller.ScriptFault(*row.fault);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ProbeDTrackController("127.0.0.1", timeout, controller.CommandPort()), row.expected);
    // The bound makes the silent row end by its time-out rather than hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * timeout + 1s);
  }
  // Each row sent exactly one probe command, the same string each time.
  EXPECT_EQ(controller.Commands(), std::vector<std::string>(rows.size(), "dtrack2 get system access"));

  // Nothing listens on a free port, so the connect is refused and the probe reports no controller.
  EXPECT_FALSE(ProbeDTrackController("127.0.0.1", timeout, test_support::FreeLoopbackPort())) << "refused";
}

TEST(DTrackDiscoveryProbe, ThePrefixAloneDecides) {
  FakeDTrackController controller;
  // With the parameter empty, the answer carries nothing after its prefix, and the probe still
  // succeeds.
  controller.SetParameter("system access", "");
  EXPECT_TRUE(ProbeDTrackController("127.0.0.1", 1000ms, controller.CommandPort()));
  controller.ScriptFault({FakeDTrackFaultKind::AnswerWithoutNul, "", 0ms});
  EXPECT_TRUE(ProbeDTrackController("127.0.0.1", 1000ms, controller.CommandPort()))
      << "the prefix alone decides, the NUL is not awaited";
}

// A subnet on a veth pair inside the namespace; the fakes' addresses sit on the loopback interface, which
// discovery leaves out of the subnet list while local delivery still reaches them.
void AddSubnet(const std::string& ownAddressWithPrefix, const std::vector<std::string>& loopbackAddresses) {
  // The veth subnet is the only non-loopback network that EnumerateLocalIpv4Subnets will find.
  test_support::AddSilentSubnet(ownAddressWithPrefix);
  for (const std::string& address : loopbackAddresses) {
    // Each fake address goes on lo as a /32, so the probes reach it by local delivery.
    RunIpCommand({"addr", "add", address + "/32", "dev", "lo"});
  }
}

// Longer than the program's probe time-out, so that an answering fake is not missed on a busy machine.
constexpr std::chrono::milliseconds kNamespaceProbeTimeout = 250ms;

// Binds the fake at kDTrackCommandPort, the port that discovery probes on each host.
std::unique_ptr<FakeDTrackController> ControllerAt(const std::string& address) {
  return std::make_unique<FakeDTrackController>(
      FakeDTrackControllerOptions{.commandPort = kDTrackCommandPort, .bindAddress = address});
}

TEST(DTrackDiscoveryInNamespace, FindsExactlyTheAnsweringControllersEachProbedOnce) {
  NUVESTA_RUN_IN_NETWORK_NAMESPACE([] {
    AddSubnet("10.77.0.1/24", {"10.77.0.20", "10.77.0.30", "10.77.0.40", "10.77.0.50"});
    const auto first = ControllerAt("10.77.0.20");
    const auto second = ControllerAt("10.77.0.30");
    const auto silent = ControllerAt("10.77.0.40");
    silent->ScriptFault({FakeDTrackFaultKind::NeverAnswer, "", 0ms});
    // 10.77.0.50 carries no listener: its connect is refused.

    const std::vector<DTrackLocalIpv4Subnet> subnets = EnumerateLocalIpv4Subnets();
    // The loopback /32 additions must not appear; only the veth subnet does.
    ASSERT_THAT(subnets, ElementsAreArray(std::vector<DTrackLocalIpv4Subnet>{{"10.77.0.1", 24}}));
    // The same subnet twice: every host is still probed once.
    const std::vector<DTrackLocalIpv4Subnet> twice = {subnets[0], subnets[0]};

    // Only the answering fakes are returned, in ascending order, even though the subnet is passed
    // twice.
    EXPECT_THAT(DiscoverDTrackControllers(twice, kDiscoveryMaxHostsPerSubnet, kNamespaceProbeTimeout),
                ElementsAreArray({"10.77.0.20", "10.77.0.30"}));
    EXPECT_EQ(first->Commands(), std::vector<std::string>{"dtrack2 get system access"});
    EXPECT_EQ(second->Commands(), std::vector<std::string>{"dtrack2 get system access"});
    // The silent fake also got exactly one command, which shows the duplicate subnet did not cause
    // a second probe.
    EXPECT_EQ(silent->Commands(), std::vector<std::string>{"dtrack2 get system access"});

    // A remote host on the subnet resolves to the subnet's own address, and a locally held address
    // resolves to itself.
    EXPECT_EQ(ResolveLocalAddressForController("10.77.0.99"), "10.77.0.1");
    EXPECT_EQ(ResolveLocalAddressForController("10.77.0.20"), "10.77.0.20");
  });
}

TEST(DTrackDiscoveryInNamespace, AStopSignalEndsTheScanWithinABatch) {
  NUVESTA_RUN_IN_NETWORK_NAMESPACE([] {
    // 1022 candidates in string order: 10.77.0.x first, 10.77.3.x last.
    AddSubnet("10.77.0.1/22", {"10.77.0.2", "10.77.3.200"});
    const auto early = ControllerAt("10.77.0.2");
    const auto late = ControllerAt("10.77.3.200");

    // The scan runs on another thread so the main thread can raise the stop signal while it is in
    // progress.
    std::future<std::vector<std::string>> scan = std::async(std::launch::async, [] {
      return DiscoverDTrackControllers(EnumerateLocalIpv4Subnets(), kDiscoveryMaxHostsPerSubnet,
                                       kNamespaceProbeTimeout);
    });
    // Waits until the early fake has been probed, so the signal lands mid-scan.
    ASSERT_TRUE(test_support::WaitUntil([&] { return !early->Commands().empty(); }));
    publisher_infrastructure::HandleStopSignal(SIGINT);

    // The 20 s wait keeps a scan that ignores the signal from hanging the test.
    ASSERT_EQ(scan.wait_for(20s), std::future_status::ready);
    EXPECT_THAT(scan.get(), ElementsAreArray({"10.77.0.2"}));
    EXPECT_TRUE(late->Commands().empty()) << "the scan went on after the stop signal";
    // The stop state stays set, so a later scan of the same subnet returns nothing.
    EXPECT_TRUE(DiscoverDTrackControllers({{"10.77.0.1", 22}}, 4, kNamespaceProbeTimeout).empty());
    // The early fake was still probed only once after the stop.
    EXPECT_EQ(early->Commands().size(), 1u);
  });
}

}  // namespace
}  // namespace nuvesta::distributed::dtrack_publisher
