#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "heartbeats/heartbeat_transport.h"

namespace nuvesta::distributed::dtrack_publisher {

// The parsed command line of dtrack-publisher.
struct DTrackPublisherOptions {
  std::string host = "0.0.0.0";
  // publisher_infrastructure::DefaultPublisherPort() once parsed.
  std::uint16_t port = 0;
  std::string publisherName = "DTrack";
  std::string serverUrl;
  bool selfHost = false;
  bool startupHandshake = false;
  bool validateOptions = false;
  heartbeats::HeartbeatTransport heartbeatTransport = heartbeats::HeartbeatTransport::Multicast;
  std::uint16_t heartbeatPort = heartbeats::kDefaultHeartbeatPort;
  std::uint16_t dtrackPort = 5000;  // 0: the system chooses
  std::string dtrackServer;
  std::string dtrackLocalAddress;
  bool dtrackAuto = false;
  bool dtrackPassive = false;
  bool dtrackDiscover = false;
  bool help = false;  // "--help" or "-h": print the usage text; nothing else was checked
};

inline constexpr const char* kDTrackModeConflictText =
    "--dtrack-server, --dtrack-auto, --dtrack-passive, and --dtrack-discover are mutually exclusive";

// How many of the mode options are set; an empty "--dtrack-server" host counts as not set.
int CountDTrackModeOptions(const DTrackPublisherOptions& options);

// The arguments without the program's name. Throws std::invalid_argument for a bad option, and
// std::out_of_range when "--dtrack-port" does not fit an int.
DTrackPublisherOptions ParseDTrackPublisherOptions(const std::vector<std::string>& arguments);
DTrackPublisherOptions ParseDTrackPublisherOptions(int argc, char** argv);

// The text that "--help" prints: every option with its value, default and meaning, and the start-up modes.
std::string DTrackPublisherUsage();

// Every option name that the parser accepts, "--help" and "-h" included.
std::vector<std::string_view> DTrackPublisherOptionNames();

}  // namespace nuvesta::distributed::dtrack_publisher
