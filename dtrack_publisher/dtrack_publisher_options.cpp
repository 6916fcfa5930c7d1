#include "dtrack_publisher/dtrack_publisher_options.h"

#include <stdexcept>

#include "platform/ipv4_address.h"
#include "publisher_infrastructure/number_parsing.h"
#include "publisher_infrastructure/startup_utilities.h"

namespace nuvesta::distributed::dtrack_publisher {
namespace {

// A decimal int as the standard conversion reads it; the number must cover the whole value and be a port or 0.
std::uint16_t ParseDTrackPort(const std::string& value) {
  const auto conversion = publisher_infrastructure::ConvertToInt32(value);
  if (conversion.consumed != value.size() || conversion.value < 0 || conversion.value > 65535) {
    throw std::invalid_argument("--dtrack-port must be 0..65535");
  }
  return static_cast<std::uint16_t>(conversion.value);
}

std::string ParseLocalAddress(const std::string& value) {
  if (!platform::ParseIpv4Address(value)) {
    throw std::invalid_argument("--dtrack-local-address must be an IPv4 address");
  }
  return value;
}

constexpr publisher_infrastructure::FlagOption<DTrackPublisherOptions> kFlagOptions[] = {
    {"--self-host", &DTrackPublisherOptions::selfHost},
    {"--startup-handshake", &DTrackPublisherOptions::startupHandshake},
    {"--validate-options", &DTrackPublisherOptions::validateOptions},
    {"--dtrack-auto", &DTrackPublisherOptions::dtrackAuto},
    {"--dtrack-passive", &DTrackPublisherOptions::dtrackPassive},
    {"--dtrack-discover", &DTrackPublisherOptions::dtrackDiscover},
};

constexpr publisher_infrastructure::ValueOption<DTrackPublisherOptions> kValueOptions[] = {
    {"--host", [](const std::string& value, const std::string&, DTrackPublisherOptions& options) {
       options.host = value;
     }},
    {"--port",
     [](const std::string& value, const std::string& option, DTrackPublisherOptions& options) {
       options.port = publisher_infrastructure::ParsePortValue(value, option);
     }},
    {"--publisher-name", [](const std::string& value, const std::string&, DTrackPublisherOptions& options) {
       options.publisherName = value;
     }},
    {"--server-url", [](const std::string& value, const std::string&, DTrackPublisherOptions& options) {
       options.serverUrl = value;
     }},
    {"--heartbeat-transport",
     [](const std::string& value, const std::string& option, DTrackPublisherOptions& options) {
       options.heartbeatTransport = publisher_infrastructure::ParseHeartbeatTransport(value, option);
     }},
    {"--heartbeat-port",
     [](const std::string& value, const std::string& option, DTrackPublisherOptions& options) {
       options.heartbeatPort = publisher_infrastructure::ParsePortValue(value, option);
     }},
    {"--dtrack-port", [](const std::string& value, const std::string&, DTrackPublisherOptions& options) {
       options.dtrackPort = ParseDTrackPort(value);
     }},
    {"--dtrack-server", [](const std::string& value, const std::string&, DTrackPublisherOptions& options) {
       options.dtrackServer = value;
     }},
    {"--dtrack-local-address", [](const std::string& value, const std::string&, DTrackPublisherOptions& options) {
       options.dtrackLocalAddress = ParseLocalAddress(value);
     }},
};

// The device options of older versions, which published fixed head and controller streams.
void RejectRetiredOption(const std::string& argument) {
  if (argument == "--head" || argument == "--controller") {
    throw std::invalid_argument(argument +
                                " is no longer supported; the DTrack publisher now exposes generic dynamic sources");
  }
}

void CheckCombinations(const DTrackPublisherOptions& options) {
  if (!options.serverUrl.empty() && options.selfHost) {
    throw std::invalid_argument("--server-url and --self-host are mutually exclusive");
  }
  if (CountDTrackModeOptions(options) > 1) {
    throw std::invalid_argument(kDTrackModeConflictText);
  }
}

}  // namespace

int CountDTrackModeOptions(const DTrackPublisherOptions& options) {
  return (options.dtrackServer.empty() ? 0 : 1) + (options.dtrackAuto ? 1 : 0) + (options.dtrackPassive ? 1 : 0) +
         (options.dtrackDiscover ? 1 : 0);
}

DTrackPublisherOptions ParseDTrackPublisherOptions(const std::vector<std::string>& arguments) {
  DTrackPublisherOptions options;
  options.port = publisher_infrastructure::DefaultPublisherPort();
  publisher_infrastructure::ReadOptionArguments(arguments, kFlagOptions, kValueOptions, options, RejectRetiredOption);
  CheckCombinations(options);
  return options;
}

DTrackPublisherOptions ParseDTrackPublisherOptions(int argc, char** argv) {
  return ParseDTrackPublisherOptions(publisher_infrastructure::ProgramArguments(argc, argv));
}

}  // namespace nuvesta::distributed::dtrack_publisher
