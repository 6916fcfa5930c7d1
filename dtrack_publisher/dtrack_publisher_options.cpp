/*
 * Parses and describes the dtrack-publisher command line. One table, kOptions, pairs each option's
 * name, value placeholder, default text and meaning with the setter that stores its value in
 * DTrackPublisherOptions. The shared reader applies that table to the arguments, and the usage
 * text and the list of option names are built from the same table. Parsing starts from the
 * defaults, with the port taken from DefaultPublisherPort(), and rejects the retired device
 * options. Once every argument is read, it checks the combinations of options, unless help was
 * asked for.
 */
#include "dtrack_publisher/dtrack_publisher_options.h"

#include <stdexcept>
#include <string>

#include "platform/ipv4_address.h"
#include "publisher_infrastructure/command_line.h"
#include "publisher_infrastructure/number_parsing.h"
#include "publisher_infrastructure/startup_utilities.h"

namespace nuvesta::distributed::dtrack_publisher {
namespace {

// A decimal int as the standard conversion reads it; the number must cover the whole value and be a port or 0.
// The conversion's own texts come first: scripts that start the program may match them.
std::uint16_t ParseDTrackPort(const std::string& value) {
  constexpr const char* kRangeText = "--dtrack-port must be 0..65535";
  const auto conversion = publisher_infrastructure::ConvertToInt32(value);
  // With no number at all, the error is std::invalid_argument, the same type that std::stoi throws
  // in this case.
  if (conversion.outcome == publisher_infrastructure::ConversionOutcome::NoNumber) {
    throw std::invalid_argument(std::string("invalid stoi argument: ") + kRangeText);
  }
  // A number beyond int gives std::out_of_range, so "99999999999" ends here, while "70000" fits an
  // int and fails below.
  if (conversion.outcome == publisher_infrastructure::ConversionOutcome::OutOfRange) {
    throw std::out_of_range(std::string("stoi argument out of range: ") + kRangeText);
  }
  // For example, "70000" and "-1" convert cleanly but fall outside 0..65535, and text after the
  // digits fails the whole-value test. Each of these throws only the range text.
  if (!conversion.IsWhole(value) || conversion.value < 0 || conversion.value > 65535) {
    throw std::invalid_argument(kRangeText);
  }
  // The range has just been checked, so the narrowing cast cannot change the value.
  return static_cast<std::uint16_t>(conversion.value);
}

std::string ParseLocalAddress(const std::string& value) {
  // The parse result only decides whether to accept; the text is stored exactly as given.
  if (!platform::ParseIpv4Address(value)) {
    throw std::invalid_argument("--dtrack-local-address must be an IPv4 address");
  }
  return value;
}

using Option = publisher_infrastructure::CommandLineOption<DTrackPublisherOptions>;
using publisher_infrastructure::FlagOption;
using publisher_infrastructure::ValueOption;

// The parser's table and the usage text's.
constexpr Option kOptions[] = {
    ValueOption<DTrackPublisherOptions>(
        "--host", "<address>", "0.0.0.0, all interfaces", "address that the program's own server listens on",
        [](const std::string& value, const std::string&, DTrackPublisherOptions& options) { options.host = value; }),
    ValueOption<DTrackPublisherOptions>(
        "--port", "<port>", "24000 + process id mod 10000", "port of the program's own server",
        [](const std::string& value, const std::string& option, DTrackPublisherOptions& options) {
          // "--dtrack-port" does not use this helper; it has its own parser, ParseDTrackPort.
          options.port = publisher_infrastructure::ParsePortValue(value, option);
        }),
    ValueOption<DTrackPublisherOptions>(
        "--publisher-name", "<name>", "DTrack", "this node's name in heartbeats and the inventory",
        [](const std::string& value, const std::string&, DTrackPublisherOptions& options) {
          options.publisherName = value;
        }),
    ValueOption<DTrackPublisherOptions>(
        "--server-url", "<url>", "",
        "publish the streams into this running server (http://host:port); the source stays on the own server",
        [](const std::string& value, const std::string& option, DTrackPublisherOptions& options) {
          // An empty value is stored as empty, so CheckCombinations treats it as no server URL.
          options.serverUrl = value.empty() ? value : publisher_infrastructure::CheckServerUrlOption(value, option);
        }),
    FlagOption("--self-host", &DTrackPublisherOptions::selfHost,
               "publish into the program's own server, without asking"),
    FlagOption("--startup-handshake", &DTrackPublisherOptions::startupHandshake,
               "a wrapper process chooses the server over standard input and output"),
    FlagOption("--validate-options", &DTrackPublisherOptions::validateOptions,
               "check the command line, say whether it is valid, and exit"),
    ValueOption<DTrackPublisherOptions>(
        "--heartbeat-transport", "loopback|multicast", "multicast",
        "where heartbeats go: 127.0.0.1 only, or the LAN group 239.255.71.13",
        [](const std::string& value, const std::string& option, DTrackPublisherOptions& options) {
          options.heartbeatTransport = publisher_infrastructure::ParseHeartbeatTransport(value, option);
        }),
    ValueOption<DTrackPublisherOptions>(
        "--heartbeat-port", "<port>", "37771", "UDP port that heartbeats are sent to",
        [](const std::string& value, const std::string& option, DTrackPublisherOptions& options) {
          options.heartbeatPort = publisher_infrastructure::ParsePortValue(value, option);
        }),
    ValueOption<DTrackPublisherOptions>(
        "--dtrack-port", "<port>", "5000", "UDP port that the controller's frames arrive on; 0: the system chooses",
        [](const std::string& value, const std::string&, DTrackPublisherOptions& options) {
          // The option name is not passed in, because ParseDTrackPort's texts already name
          // "--dtrack-port".
          options.dtrackPort = ParseDTrackPort(value);
        }),
    ValueOption<DTrackPublisherOptions>(
        "--dtrack-server", "<host>", "", "manage this controller over its command channel (TCP 50105)",
        [](const std::string& value, const std::string&, DTrackPublisherOptions& options) {
          // An empty host is stored, but CountDTrackModeOptions counts it as not set.
          options.dtrackServer = value;
        }),
    ValueOption<DTrackPublisherOptions>(
        "--dtrack-local-address", "<ipv4>", "the route to the controller picks it",
        "this machine's address that a managed controller sends its frames to",
        [](const std::string& value, const std::string&, DTrackPublisherOptions& options) {
          options.dtrackLocalAddress = ParseLocalAddress(value);
        }),
    FlagOption("--dtrack-auto", &DTrackPublisherOptions::dtrackAuto,
               "probe every local network, manage the one controller found, else listen passively"),
    FlagOption("--dtrack-passive", &DTrackPublisherOptions::dtrackPassive,
               "only listen on --dtrack-port for frames that a controller already sends here"),
    FlagOption("--dtrack-discover", &DTrackPublisherOptions::dtrackDiscover,
               "probe the local networks for controllers (TCP 50105) and manage the one chosen"),
};

// The first paragraph of the usage text.
constexpr std::string_view kDescription =
    "Publishes the bodies, Flysticks, measurement tools and references and inertial bodies of an ART DTrack\n"
    "controller as the dynamic source \"dtrack\" on a state-and-stream server.\n";

// The usage text's closing section, which explains how the server and controller options combine.
constexpr std::string_view kStartupModes =
    "Start-up modes (server):\n"
    "  --self-host         the program's own server on --host and --port receives the streams and serves the source.\n"
    "  --server-url <url>  hybrid: the streams go to that server; the source stays on the own server.\n"
    "  neither             on a terminal, or with --startup-handshake, it listens 2.5 s for servers announced\n"
    "                      on the LAN group and asks which to use (0: its own); otherwise it hosts its own.\n"
    "Start-up modes (controller): one of --dtrack-passive, --dtrack-server, --dtrack-discover, --dtrack-auto;\n"
    "with none on a terminal, menus ask. A managed controller is restored on Ctrl+C or SIGTERM (exit code 0).\n"
    "Heartbeats go to the LAN group by default: add --heartbeat-transport loopback to keep them on this machine.\n";

// The device options of older versions, which published fixed head and controller streams.
void RejectRetiredOption(const std::string& argument) {
  // Only these two exact spellings are rejected. ReadOptionArguments receives this function as its
  // hook.
  if (argument == "--head" || argument == "--controller") {
    throw std::invalid_argument(argument +
                                " is no longer supported; the DTrack publisher now exposes generic dynamic sources");
  }
}

void CheckCombinations(const DTrackPublisherOptions& options) {
  // These checks run after every argument has been read, so the order of options on the command
  // line does not matter.
  if (!options.serverUrl.empty() && options.selfHost) {
    throw std::invalid_argument("--server-url and --self-host are mutually exclusive");
  }
  // For example, "--dtrack-passive" with "--dtrack-server host" counts 2 and is rejected, while
  // "--dtrack-server" given an empty host plus "--dtrack-auto" counts 1 and is accepted.
  if (CountDTrackModeOptions(options) > 1) {
    throw std::invalid_argument(kDTrackModeConflictText);
  }
}

}  // namespace

int CountDTrackModeOptions(const DTrackPublisherOptions& options) {
  // Each of the four mode options adds 0 or 1.
  return (options.dtrackServer.empty() ? 0 : 1) + (options.dtrackAuto ? 1 : 0) + (options.dtrackPassive ? 1 : 0) +
         (options.dtrackDiscover ? 1 : 0);
}

DTrackPublisherOptions ParseDTrackPublisherOptions(const std::vector<std::string>& arguments) {
  DTrackPublisherOptions options;
  // The default is set before the arguments are read, so an explicit "--port" overwrites it rather
  // than the other way round.
  options.port = publisher_infrastructure::DefaultPublisherPort();
  publisher_infrastructure::ReadOptionArguments(arguments, kOptions, options, RejectRetiredOption);
  // When help is asked for, the combination checks are skipped, so conflicting options still let
  // the caller print the usage text.
  if (!options.help) {
    CheckCombinations(options);
  }
  return options;
}

DTrackPublisherOptions ParseDTrackPublisherOptions(int argc, char** argv) {
  // Passes on whatever ProgramArguments builds from argc and argv.
  return ParseDTrackPublisherOptions(publisher_infrastructure::ProgramArguments(argc, argv));
}

std::string DTrackPublisherUsage() {
  // Built from kOptions, the same table the parser reads, so the options listed are the options
  // accepted.
  return publisher_infrastructure::FormatUsage("dtrack-publisher [options]", kDescription, kOptions, kStartupModes);
}

std::vector<std::string_view> DTrackPublisherOptionNames() {
  // Taken from the same kOptions table as the parser.
  return publisher_infrastructure::OptionNames(kOptions);
}

}  // namespace nuvesta::distributed::dtrack_publisher
