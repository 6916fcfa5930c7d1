#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dtrack_publisher/dtrack_discovery.h"
#include "dtrack_publisher/dtrack_publisher_options.h"
#include "dtrack_publisher/dtrack_publisher_session.h"

namespace nuvesta::distributed::dtrack_publisher {

// How dtrack-publisher reaches its controller, settled before the session starts.
enum class DTrackStartupMode : std::int32_t {
  Auto = 0,         // --dtrack-auto
  Direct = 1,       // --dtrack-server
  Passive = 2,      // --dtrack-passive
  Discover = 3,     // --dtrack-discover
  Interactive = 4,  // no mode option, standard input and output both terminals
};

enum class DTrackDiscoveryFollowUp : std::int32_t { Rescan = 0, Back = 1, Quit = 2 };

// The user quit the discovery dialogue: "DTrack discovery cancelled by user".
class DTrackStartupCancelled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The network side of start-up, replaceable so that dialogues can be tested without a network.
struct DTrackDiscoveryFunctions {
  std::function<std::vector<DTrackLocalIpv4Subnet>()> enumerateSubnets = [] { return EnumerateLocalIpv4Subnets(); };
  std::function<void(const DTrackLocalIpv4Subnet&, std::ostream&)> announceScan = AnnounceDTrackSubnetScan;
  // Every controller on the subnets, with the program's candidate count and probe time-out.
  std::function<std::vector<std::string>(const std::vector<DTrackLocalIpv4Subnet>&)> discoverControllers =
      [](const std::vector<DTrackLocalIpv4Subnet>& subnets) {
        return DiscoverDTrackControllers(subnets, kDiscoveryMaxHostsPerSubnet, kDiscoveryProbeTimeout);
      };
};

// Where the dialogues read and write.
struct DTrackStartupConsole {
  std::istream* input = &std::cin;
  std::ostream* output = &std::cout;
  std::ostream* error = &std::cerr;
  DTrackDiscoveryFunctions discovery;
};

// Throws std::invalid_argument for two mode options, or for none without two terminals.
DTrackStartupMode SelectDTrackStartupMode(const DTrackPublisherOptions& options, bool stdinIsConsole,
                                          bool stdoutIsConsole);

// The selection of the mode; empty when the user cancelled. DTrackStartupCancelled leaves it from a 'q' under
// --dtrack-discover. A stop signal at a prompt or during a controller scan ends this and the functions below with
// publisher_infrastructure::StartupStopped.
std::optional<DTrackStartupSelection> RunDTrackStartup(DTrackStartupMode mode, const DTrackPublisherOptions& options,
                                                       bool consoles, const DTrackStartupConsole& console = {});

std::optional<DTrackStartupSelection> RunInteractiveDTrackStartup(const DTrackPublisherOptions& options,
                                                                  const DTrackStartupConsole& console = {});
DTrackStartupSelection RunDTrackAutoStartup(const DTrackPublisherOptions& options,
                                            const DTrackStartupConsole& console = {});
// The chosen controller host; empty for back.
std::optional<std::string> RunDTrackDiscoveryStartup(const std::vector<DTrackLocalIpv4Subnet>& subnets,
                                                     bool interactive, bool allowBack,
                                                     const DTrackStartupConsole& console = {});

// Each prompt throws std::runtime_error with its own text when the input ends, and
// publisher_infrastructure::StartupStopped when a stop signal ends the read.
// 1, 2 or 3; empty for quit.
std::optional<int> PromptDTrackStartupMode(std::istream& input = std::cin, std::ostream& output = std::cout);
// The trimmed host; empty for back.
std::optional<std::string> PromptDTrackControllerHost(std::istream& input = std::cin, std::ostream& output = std::cout);
std::optional<DTrackLocalIpv4Subnet> PromptDTrackDiscoveryNetwork(const std::vector<DTrackLocalIpv4Subnet>& subnets,
                                                                 std::istream& input = std::cin,
                                                                 std::ostream& output = std::cout);
std::optional<std::string> PromptDTrackDiscoveredController(const std::vector<std::string>& hosts,
                                                            std::istream& input = std::cin,
                                                            std::ostream& output = std::cout);
DTrackDiscoveryFollowUp PromptDTrackDiscoveryFollowUp(bool allowBack, std::istream& input = std::cin,
                                                      std::ostream& output = std::cout);

}  // namespace nuvesta::distributed::dtrack_publisher
