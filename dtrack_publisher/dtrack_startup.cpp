#include "dtrack_publisher/dtrack_startup.h"

#include "publisher_infrastructure/console_output.h"
#include "publisher_infrastructure/startup_utilities.h"
#include "publisher_infrastructure/stop_signal.h"

namespace nuvesta::distributed::dtrack_publisher {
namespace {

using publisher_infrastructure::IsStopRequested;
using publisher_infrastructure::ParseSelectionIndex;
using publisher_infrastructure::ReadAnswerLine;
using publisher_infrastructure::StartupStopped;
using publisher_infrastructure::TrimWhitespace;
using publisher_infrastructure::WriteConsoleText;

constexpr const char* kNoMode =
    "No DTrack startup mode selected. Pass --dtrack-server <host>, --dtrack-auto, --dtrack-passive, or "
    "--dtrack-discover, or run interactively to choose.";

std::string Alternatives(const std::string& what) {
  return "; rerun interactively to choose one " + what + ", or pass --dtrack-server, --dtrack-auto, or --dtrack-passive";
}

std::string ReadLineOrThrow(std::istream& input, const char* endOfInputText) {
  const std::optional<std::string> line = ReadAnswerLine(input);
  if (!line) {
    if (IsStopRequested()) {
      throw StartupStopped();
    }
    throw std::runtime_error(endOfInputText);
  }
  return *line;
}

// A scan that a stop signal cut short found too little to choose from: start-up ends instead.
std::vector<std::string> DiscoverControllersUnlessStopped(const DTrackStartupConsole& console,
                                                          const std::vector<DTrackLocalIpv4Subnet>& subnets) {
  std::vector<std::string> hosts = console.discovery.discoverControllers(subnets);
  if (IsStopRequested()) {
    throw StartupStopped();
  }
  return hosts;
}

// Writes the menu, then asks until a line holds a number in 0..highest.
int ReadMenuChoice(std::istream& input, std::ostream& output, const std::string& menu, const std::string& prompt,
                   int highest, const std::string& invalidText, const char* endOfInputText) {
  WriteConsoleText(output, menu + prompt);
  while (true) {
    const std::string line = ReadLineOrThrow(input, endOfInputText);
    if (const std::optional<std::int32_t> choice = ParseSelectionIndex(line, highest)) {
      return *choice;
    }
    WriteConsoleText(output, invalidText + "\n" + prompt);
  }
}

std::string NumberedEntries(const std::vector<std::string>& entries) {
  std::string text = "  0. Back\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    text += "  " + std::to_string(i + 1) + ". " + entries[i] + "\n";
  }
  return text;
}

std::string HighestText(std::size_t count) { return std::to_string(count); }

DTrackStartupSelection ControllerSelection(const std::string& host) {
  return {DTrackStartupSelectionKind::ExplicitController, host};
}

std::vector<DTrackLocalIpv4Subnet> DiscoverySubnets(const DTrackPublisherOptions& options,
                                                    const DTrackStartupConsole& console) {
  return SelectDiscoverySubnets(console.discovery.enumerateSubnets(), options.dtrackLocalAddress);
}

}  // namespace

DTrackStartupMode SelectDTrackStartupMode(const DTrackPublisherOptions& options, bool stdinIsConsole,
                                          bool stdoutIsConsole) {
  if (CountDTrackModeOptions(options) > 1) {
    throw std::invalid_argument(kDTrackModeConflictText);
  }
  if (!options.dtrackServer.empty()) {
    return DTrackStartupMode::Direct;
  }
  if (options.dtrackAuto) {
    return DTrackStartupMode::Auto;
  }
  if (options.dtrackPassive) {
    return DTrackStartupMode::Passive;
  }
  if (options.dtrackDiscover) {
    return DTrackStartupMode::Discover;
  }
  if (stdinIsConsole && stdoutIsConsole) {
    return DTrackStartupMode::Interactive;
  }
  throw std::invalid_argument(kNoMode);
}

std::optional<DTrackStartupSelection> RunDTrackStartup(DTrackStartupMode mode, const DTrackPublisherOptions& options,
                                                       bool consoles, const DTrackStartupConsole& console) {
  switch (mode) {
    case DTrackStartupMode::Interactive:
      return RunInteractiveDTrackStartup(options, console);
    case DTrackStartupMode::Auto:
      return RunDTrackAutoStartup(options, console);
    case DTrackStartupMode::Passive:
      WriteConsoleText(*console.output, "DTrack startup: passive UDP listen mode selected by --dtrack-passive\n");
      return DTrackStartupSelection{DTrackStartupSelectionKind::Passive, ""};
    case DTrackStartupMode::Direct:
      WriteConsoleText(*console.output,
                       "DTrack startup: direct ART controller attach selected for '" + options.dtrackServer + "'\n");
      return ControllerSelection(options.dtrackServer);
    case DTrackStartupMode::Discover: {
      const std::optional<std::string> host =
          RunDTrackDiscoveryStartup(DiscoverySubnets(options, console), consoles, false, console);
      if (!host) {
        return std::nullopt;
      }
      return ControllerSelection(*host);
    }
  }
  throw std::invalid_argument("unsupported DTrack startup mode");
}

std::optional<int> PromptDTrackStartupMode(std::istream& input, std::ostream& output) {
  const int choice = ReadMenuChoice(input, output,
                                    "DTrack startup mode:\n"
                                    "  1. Connect directly to an ART controller IP/host\n"
                                    "  2. Passive UDP listen\n"
                                    "  3. Discover ART controller on a local network\n"
                                    "  0. Quit\n",
                                    "Select startup mode [0-3]: ", 3, "Invalid selection. Enter 0, 1, 2, or 3.",
                                    "No DTrack startup selection received from stdin");
  if (choice == 0) {
    return std::nullopt;
  }
  return choice;
}

std::optional<std::string> PromptDTrackControllerHost(std::istream& input, std::ostream& output) {
  WriteConsoleText(output, "Enter ART controller host/IP (blank to go back): ");
  const std::string host = TrimWhitespace(ReadLineOrThrow(input, "No ART controller host received from stdin"));
  if (host.empty()) {
    return std::nullopt;
  }
  return host;
}

std::optional<DTrackLocalIpv4Subnet> PromptDTrackDiscoveryNetwork(const std::vector<DTrackLocalIpv4Subnet>& subnets,
                                                                 std::istream& input, std::ostream& output) {
  std::vector<std::string> entries;
  for (const DTrackLocalIpv4Subnet& subnet : subnets) {
    entries.push_back(FormatSubnet(subnet));
  }
  const std::string highest = HighestText(subnets.size());
  const int choice = ReadMenuChoice(input, output,
                                    "Available IPv4 networks for DTrack discovery:\n" + NumberedEntries(entries),
                                    "Select network [0-" + highest + "]: ", static_cast<int>(subnets.size()),
                                    "Invalid selection. Enter a number between 0 and " + highest + ".",
                                    "No DTrack network selection received from stdin");
  if (choice == 0) {
    return std::nullopt;
  }
  return subnets[static_cast<std::size_t>(choice - 1)];
}

std::optional<std::string> PromptDTrackDiscoveredController(const std::vector<std::string>& hosts,
                                                            std::istream& input, std::ostream& output) {
  const std::string highest = HighestText(hosts.size());
  const int choice = ReadMenuChoice(input, output, "Discovered ART controllers:\n" + NumberedEntries(hosts),
                                    "Select controller [0-" + highest + "]: ", static_cast<int>(hosts.size()),
                                    "Invalid selection. Enter a number between 0 and " + highest + ".",
                                    "No DTrack controller selection received from stdin");
  if (choice == 0) {
    return std::nullopt;
  }
  return hosts[static_cast<std::size_t>(choice - 1)];
}

DTrackDiscoveryFollowUp PromptDTrackDiscoveryFollowUp(bool allowBack, std::istream& input, std::ostream& output) {
  while (true) {
    WriteConsoleText(output, std::string("Press Enter to rescan") + (allowBack ? ", 'b' to go back" : "") +
                                 ", or 'q' to quit: ");
    const std::string answer =
        TrimWhitespace(ReadLineOrThrow(input, "No DTrack discovery follow-up selection received from stdin"));
    if (answer.empty()) {
      return DTrackDiscoveryFollowUp::Rescan;
    }
    if (allowBack && (answer == "b" || answer == "B")) {
      return DTrackDiscoveryFollowUp::Back;
    }
    if (answer == "q" || answer == "Q") {
      return DTrackDiscoveryFollowUp::Quit;
    }
    WriteConsoleText(output, std::string("Invalid selection. ") +
                                 (allowBack ? "Use Enter, 'b', or 'q'.\n" : "Use Enter or 'q'.\n"));
  }
}

std::optional<std::string> RunDTrackDiscoveryStartup(const std::vector<DTrackLocalIpv4Subnet>& subnets,
                                                     bool interactive, bool allowBack,
                                                     const DTrackStartupConsole& console) {
  if (subnets.empty()) {
    throw std::runtime_error("DTrack discovery failed: no non-loopback IPv4 subnets found");
  }
  std::ostream& output = *console.output;
  while (true) {
    DTrackLocalIpv4Subnet network = subnets.front();
    if (subnets.size() >= 2) {
      if (!interactive) {
        std::string text = "DTrack discovery found multiple IPv4 networks";
        for (const DTrackLocalIpv4Subnet& subnet : subnets) {
          text += " " + FormatSubnet(subnet);
        }
        throw std::runtime_error(text + Alternatives("network"));
      }
      const std::optional<DTrackLocalIpv4Subnet> chosen = PromptDTrackDiscoveryNetwork(subnets, *console.input, output);
      if (!chosen) {
        return std::nullopt;
      }
      network = *chosen;
    } else {
      WriteConsoleText(output, "DTrack discovery: using the only available IPv4 network " + FormatSubnet(network) + "\n");
    }
    console.discovery.announceScan(network, output);
    const std::vector<std::string> hosts = DiscoverControllersUnlessStopped(console, {network});
    if (hosts.empty()) {
      if (!interactive) {
        throw std::runtime_error("DTrack discovery found no ART controllers on " + FormatSubnet(network));
      }
      WriteConsoleText(output, "DTrack discovery: no ART controllers found on " + FormatSubnet(network) + "\n");
      switch (PromptDTrackDiscoveryFollowUp(subnets.size() >= 2 || allowBack, *console.input, output)) {
        case DTrackDiscoveryFollowUp::Rescan:
          continue;
        case DTrackDiscoveryFollowUp::Back:
          return std::nullopt;
        case DTrackDiscoveryFollowUp::Quit:
          throw DTrackStartupCancelled("DTrack discovery cancelled by user");
      }
    }
    if (hosts.size() == 1) {
      WriteConsoleText(output, "DTrack discovery: selected controller '" + hosts.front() + "'\n");
      return hosts.front();
    }
    if (!interactive) {
      std::string text = "DTrack discovery found multiple controllers on " + FormatSubnet(network);
      for (const std::string& host : hosts) {
        text += " " + host;
      }
      throw std::runtime_error(text + Alternatives("controller"));
    }
    if (const std::optional<std::string> host = PromptDTrackDiscoveredController(hosts, *console.input, output)) {
      WriteConsoleText(output, "DTrack discovery: selected controller '" + *host + "'\n");
      return host;
    }
  }
}

DTrackStartupSelection RunDTrackAutoStartup(const DTrackPublisherOptions& options,
                                            const DTrackStartupConsole& console) {
  std::ostream& output = *console.output;
  const std::vector<DTrackLocalIpv4Subnet> subnets = DiscoverySubnets(options, console);
  const DTrackStartupSelection passive{DTrackStartupSelectionKind::Passive, ""};
  if (subnets.empty()) {
    WriteConsoleText(output, "DTrack auto startup: no non-loopback IPv4 subnets found; using passive UDP listening\n");
    return passive;
  }
  WriteConsoleText(output, "DTrack auto startup: scanning " + std::to_string(subnets.size()) +
                               " local IPv4 subnet(s) for controllers on TCP 50105\n");
  for (const DTrackLocalIpv4Subnet& subnet : subnets) {
    console.discovery.announceScan(subnet, output);
  }
  const std::vector<std::string> hosts = DiscoverControllersUnlessStopped(console, subnets);
  if (hosts.size() == 1) {
    WriteConsoleText(output, "DTrack auto startup: selected controller '" + hosts.front() + "'\n");
    return ControllerSelection(hosts.front());
  }
  if (hosts.empty()) {
    WriteConsoleText(output, "DTrack auto startup: no controllers found; using passive UDP listening\n");
    return passive;
  }
  std::string text = "DTrack auto startup: found multiple controllers";
  for (const std::string& host : hosts) {
    text += " " + host;
  }
  WriteConsoleText(output, text + "; using passive UDP listening\n");
  return passive;
}

std::optional<DTrackStartupSelection> RunInteractiveDTrackStartup(const DTrackPublisherOptions& options,
                                                                  const DTrackStartupConsole& console) {
  while (true) {
    const std::optional<int> choice = PromptDTrackStartupMode(*console.input, *console.output);
    if (!choice) {
      return std::nullopt;
    }
    if (*choice == 2) {
      WriteConsoleText(*console.output, "DTrack startup: selected passive UDP listen mode\n");
      return DTrackStartupSelection{DTrackStartupSelectionKind::Passive, ""};
    }
    if (*choice == 1) {
      if (const std::optional<std::string> host = PromptDTrackControllerHost(*console.input, *console.output)) {
        WriteConsoleText(*console.output, "DTrack startup: selected controller '" + *host + "'\n");
        return ControllerSelection(*host);
      }
      continue;
    }
    const std::vector<DTrackLocalIpv4Subnet> subnets = DiscoverySubnets(options, console);
    try {
      if (const std::optional<std::string> host = RunDTrackDiscoveryStartup(subnets, true, true, console)) {
        return ControllerSelection(*host);
      }
    } catch (const DTrackStartupCancelled&) {
      return std::nullopt;
    } catch (const StartupStopped&) {
      throw;
    } catch (const std::exception& error) {
      WriteConsoleText(*console.error, std::string(error.what()) + "\n");
    }
  }
}

}  // namespace nuvesta::distributed::dtrack_publisher
