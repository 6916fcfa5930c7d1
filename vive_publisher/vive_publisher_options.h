#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "heartbeats/heartbeat_transport.h"
#include "vive_publisher/tracking/tracking_source.h"

namespace nuvesta::distributed::vive_publisher {

// The parsed command line of vive-publisher.
struct VivePublisherOptions {
  std::string host = "0.0.0.0";
  // publisher_infrastructure::DefaultPublisherPort() once parsed.
  std::uint16_t port = 0;
  std::string publisherName = "Vive";
  BackendMode backend = BackendMode::OpenVr;
  double rateHz = 90.0;
  heartbeats::HeartbeatTransport heartbeatTransport = heartbeats::HeartbeatTransport::Loopback;
  std::uint16_t heartbeatPort = heartbeats::kDefaultHeartbeatPort;
  std::string serverUrl;
  bool selfHost = false;
  bool smoke = false;
  bool diagnoseCamera = false;
  bool startupHandshake = false;
  bool validateOptions = false;
  bool help = false;  // "--help" or "-h": print the usage text; nothing else was checked
};

// The arguments without the program's name. Throws std::invalid_argument for a bad option, and
// std::out_of_range when a number is too large for its conversion.
VivePublisherOptions ParseVivePublisherOptions(const std::vector<std::string>& arguments);
VivePublisherOptions ParseVivePublisherOptions(int argc, char** argv);

// The text that "--help" prints: every option with its value, default and meaning, and the start-up modes.
std::string VivePublisherUsage();

// Every option name that the parser accepts, "--help" and "-h" included.
std::vector<std::string_view> VivePublisherOptionNames();

}  // namespace nuvesta::distributed::vive_publisher
