/*
 * Turns command-line arguments into VivePublisherOptions through one table, kOptions. Each entry
 * holds an option's name, value placeholder, default text, meaning and a setter lambda. That same
 * table also feeds the usage text and the list of accepted names, so adding an entry updates all
 * three. The setters reject empty text, unknown backends and rates that are not positive finite
 * numbers. ParseVivePublisherOptions fills in the default port, runs the shared reader, returns at
 * once for help, and otherwise checks the one rule that spans two options.
 */
#include "vive_publisher/vive_publisher_options.h"

#include <cmath>
#include <stdexcept>

#include "publisher_infrastructure/command_line.h"
#include "publisher_infrastructure/number_parsing.h"
#include "publisher_infrastructure/startup_utilities.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

// Returns a copy of the value. Any empty text is rejected with the option's name in the message.
std::string RequireText(const std::string& value, const std::string& option) {
  if (value.empty()) {
    throw std::invalid_argument(option + " is required");
  }
  return value;
}

// The comparison is exact std::string equality against each mode's BackendModeName. Any difference
// in case or spacing falls through to the throw.
BackendMode ParseBackend(const std::string& value, const std::string& option) {
  for (const BackendMode backend : {BackendMode::OpenVr, BackendMode::OpenXr, BackendMode::Fake}) {
    if (value == BackendModeName(backend)) {
      return backend;
    }
  }
  throw std::invalid_argument(option + " must be one of 'openvr', 'openxr', or 'fake'");
}

// The checks run in a fixed order: no number at all, then out of range, then trailing text, then
// value. For "90" the result is 90. "90hz" passes the first two checks but stops at trailing text.
// "0" and "-5" stop at the last check.
double ParseRate(const std::string& value, const std::string& option) {
  const auto conversion = publisher_infrastructure::ConvertToDouble(value);
  using publisher_infrastructure::ConversionOutcome;
  // The standard conversion's own texts come first: scripts that start the program may match them.
  if (conversion.outcome == ConversionOutcome::NoNumber) {
    throw std::invalid_argument("invalid stod argument: " + option + " must be numeric");
  }
  // Too large for a double, or so small that it lost precision (1e-310): no rate that a poll could keep.
  if (conversion.outcome == ConversionOutcome::OutOfRange) {
    throw std::out_of_range("stod argument out of range: " + option + " must be > 0, between 2.3e-308 and 1.7e308");
  }
  // A partial parse counts as failure. In "90x" only two of three characters are consumed, so the
  // whole value is rejected rather than read as 90.
  if (conversion.consumed != value.size()) {
    throw std::invalid_argument(option + " must be numeric");
  }
  // Also rejects an infinite or NaN result, which passes the earlier checks but cannot serve as a
  // poll rate.
  if (!std::isfinite(conversion.value) || conversion.value <= 0.0) {
    throw std::invalid_argument(option + " must be > 0");
  }
  return conversion.value;
}

using Option = publisher_infrastructure::CommandLineOption<VivePublisherOptions>;
using publisher_infrastructure::FlagOption;
using publisher_infrastructure::ValueOption;

// The parser's table and the usage text's.
constexpr Option kOptions[] = {
    ValueOption<VivePublisherOptions>(
        "--host", "<address>", "0.0.0.0, all interfaces", "address that the program's own server listens on",
        [](const std::string& value, const std::string& option, VivePublisherOptions& options) {
          options.host = RequireText(value, option);
        }),
    ValueOption<VivePublisherOptions>(
        "--port", "<port>", "24000 + process id mod 10000", "port of the program's own server",
        [](const std::string& value, const std::string& option, VivePublisherOptions& options) {
          // The port is range-checked by the shared parser. Without this option, the default from
          // DefaultPublisherPort stays.
          options.port = publisher_infrastructure::ParsePortValue(value, option);
        }),
    ValueOption<VivePublisherOptions>(
        "--publisher-name", "<name>", "Vive", "this node's name in heartbeats and the inventory",
        [](const std::string& value, const std::string& option, VivePublisherOptions& options) {
          options.publisherName = RequireText(value, option);
        }),
    ValueOption<VivePublisherOptions>(
        "--backend", "openvr|openxr|fake", "openvr",
        "where the poses come from: SteamVR through OpenVR, an OpenXR runtime, or a generator (no headset)",
        [](const std::string& value, const std::string& option, VivePublisherOptions& options) {
          options.backend = ParseBackend(value, option);
        }),
    ValueOption<VivePublisherOptions>(
        "--rate-hz", "<hz>", "90", "snapshots taken and published per second",
        [](const std::string& value, const std::string& option, VivePublisherOptions& options) {
          // The value later becomes the snapshot rate of the tracking source and of the
          // publish-rate watch.
          options.rateHz = ParseRate(value, option);
        }),
    ValueOption<VivePublisherOptions>(
        "--heartbeat-transport", "loopback|multicast", "loopback",
        "where heartbeats go: 127.0.0.1 only, or the LAN group 239.255.71.13",
        [](const std::string& value, const std::string& option, VivePublisherOptions& options) {
          // Accepts the two transports named in the placeholder, "loopback" and "multicast".
          options.heartbeatTransport = publisher_infrastructure::ParseHeartbeatTransport(value, option);
        }),
    ValueOption<VivePublisherOptions>(
        "--heartbeat-port", "<port>", "37771", "UDP port that heartbeats are sent to",
        [](const std::string& value, const std::string& option, VivePublisherOptions& options) {
          options.heartbeatPort = publisher_infrastructure::ParsePortValue(value, option);
        }),
    ValueOption<VivePublisherOptions>(
        "--server-url", "<url>", "",
        "publish the streams into this running server (http://host:port); source and sinks stay on the own server",
        [](const std::string& value, const std::string& option, VivePublisherOptions& options) {
          // Emptiness is checked first, then CheckServerUrlOption checks the URL's form. A
          // non-empty URL later selects hybrid mode and rules out --self-host.
          options.serverUrl = publisher_infrastructure::CheckServerUrlOption(RequireText(value, option), option);
        }),
    FlagOption("--self-host", &VivePublisherOptions::selfHost, "publish into the program's own server, without asking"),
    FlagOption("--smoke", &VivePublisherOptions::smoke, "run the end-to-end self-test instead of publishing, then exit"),
    FlagOption("--diagnose-camera", &VivePublisherOptions::diagnoseCamera,
               "OpenVR: one line on standard error per head-camera frame type"),
    FlagOption("--startup-handshake", &VivePublisherOptions::startupHandshake,
               "a wrapper process chooses the server over standard input and output"),
    FlagOption("--validate-options", &VivePublisherOptions::validateOptions,
               "check the command line, say whether it is valid, and exit"),
};

// The first block of the usage text. The option list follows it and kStartupModes closes it.
constexpr std::string_view kDescription =
    "Publishes a VR headset and two controllers (OpenVR, OpenXR or a generator) as the source \"vive\" with the\n"
    "haptic sinks \"vive-haptics-left\" and \"vive-haptics-right\", on a state-and-stream server.\n";

constexpr std::string_view kStartupModes =
    "Start-up modes:\n"
    "  --self-host         the program's own server on --host and --port receives the streams and serves the\n"
    "                      source and the sinks.\n"
    "  --server-url <url>  hybrid: the streams go to that server; the source and sinks stay on the own server.\n"
    "  neither             on a terminal, or with --startup-handshake, it listens 2.5 s for servers announced\n"
    "                      on the LAN group and asks which to use (0: its own); otherwise it hosts its own.\n"
    "  --smoke             the self-test, on its own server or (with --server-url) hybrid; exit code 0 or 1.\n"
    "Without a headset runtime, run with --backend fake. Ctrl+C stops the program (exit code 0).\n";

}  // namespace

// The default port is set before the arguments are read, so an explicit --port replaces it. Help
// returns before any cross-option check, so "--help --self-host --server-url x" still prints the
// usage.
VivePublisherOptions ParseVivePublisherOptions(const std::vector<std::string>& arguments) {
  VivePublisherOptions options;
  options.port = publisher_infrastructure::DefaultPublisherPort();
  publisher_infrastructure::ReadOptionArguments(arguments, kOptions, options);
  if (options.help) {
    return options;
  }
  // Checked only after all arguments are read, so the order of the two options on the command line
  // does not matter.
  if (!options.serverUrl.empty() && options.selfHost) {
    throw std::invalid_argument("--server-url and --self-host are mutually exclusive");
  }
  return options;
}

VivePublisherOptions ParseVivePublisherOptions(int argc, char** argv) {
  return ParseVivePublisherOptions(publisher_infrastructure::ProgramArguments(argc, argv));
}

// Uses the same kOptions table as the parser, so the usage text cannot list an option the parser
// lacks.
std::string VivePublisherUsage() {
  return publisher_infrastructure::FormatUsage("vive-publisher [options]", kDescription, kOptions, kStartupModes);
}

// Read from kOptions as well, so the list matches what the parser accepts.
std::vector<std::string_view> VivePublisherOptionNames() {
  return publisher_infrastructure::OptionNames(kOptions);
}

}  // namespace nuvesta::distributed::vive_publisher
