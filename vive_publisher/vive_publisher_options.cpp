#include "vive_publisher/vive_publisher_options.h"

#include <cmath>
#include <stdexcept>

#include "publisher_infrastructure/number_parsing.h"
#include "publisher_infrastructure/startup_utilities.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

std::string RequireText(const std::string& value, const std::string& option) {
  if (value.empty()) {
    throw std::invalid_argument(option + " is required");
  }
  return value;
}

BackendMode ParseBackend(const std::string& value, const std::string& option) {
  for (const BackendMode backend : {BackendMode::OpenVr, BackendMode::OpenXr, BackendMode::Fake}) {
    if (value == BackendModeName(backend)) {
      return backend;
    }
  }
  throw std::invalid_argument(option + " must be one of 'openvr', 'openxr', or 'fake'");
}

double ParseRate(const std::string& value, const std::string& option) {
  const auto conversion = publisher_infrastructure::ConvertToDouble(value);
  if (conversion.consumed != value.size()) {
    throw std::invalid_argument(option + " must be numeric");
  }
  if (!std::isfinite(conversion.value) || conversion.value <= 0.0) {
    throw std::invalid_argument(option + " must be > 0");
  }
  return conversion.value;
}

constexpr publisher_infrastructure::FlagOption<VivePublisherOptions> kFlagOptions[] = {
    {"--self-host", &VivePublisherOptions::selfHost},
    {"--smoke", &VivePublisherOptions::smoke},
    {"--diagnose-camera", &VivePublisherOptions::diagnoseCamera},
    {"--startup-handshake", &VivePublisherOptions::startupHandshake},
    {"--validate-options", &VivePublisherOptions::validateOptions},
};

constexpr publisher_infrastructure::ValueOption<VivePublisherOptions> kValueOptions[] = {
    {"--host", [](const std::string& value, const std::string& option,
                  VivePublisherOptions& options) { options.host = RequireText(value, option); }},
    {"--port",
     [](const std::string& value, const std::string& option, VivePublisherOptions& options) {
       options.port = publisher_infrastructure::ParsePortValue(value, option);
     }},
    {"--publisher-name", [](const std::string& value, const std::string& option,
                            VivePublisherOptions& options) { options.publisherName = RequireText(value, option); }},
    {"--backend", [](const std::string& value, const std::string& option,
                     VivePublisherOptions& options) { options.backend = ParseBackend(value, option); }},
    {"--rate-hz", [](const std::string& value, const std::string& option,
                     VivePublisherOptions& options) { options.rateHz = ParseRate(value, option); }},
    {"--heartbeat-transport",
     [](const std::string& value, const std::string& option, VivePublisherOptions& options) {
       options.heartbeatTransport = publisher_infrastructure::ParseHeartbeatTransport(value, option);
     }},
    {"--heartbeat-port",
     [](const std::string& value, const std::string& option, VivePublisherOptions& options) {
       options.heartbeatPort = publisher_infrastructure::ParsePortValue(value, option);
     }},
    {"--server-url", [](const std::string& value, const std::string& option,
                        VivePublisherOptions& options) { options.serverUrl = RequireText(value, option); }},
};

}  // namespace

VivePublisherOptions ParseVivePublisherOptions(const std::vector<std::string>& arguments) {
  VivePublisherOptions options;
  options.port = publisher_infrastructure::DefaultPublisherPort();
  publisher_infrastructure::ReadOptionArguments(arguments, kFlagOptions, kValueOptions, options);
  if (!options.serverUrl.empty() && options.selfHost) {
    throw std::invalid_argument("--server-url and --self-host are mutually exclusive");
  }
  return options;
}

VivePublisherOptions ParseVivePublisherOptions(int argc, char** argv) {
  return ParseVivePublisherOptions(publisher_infrastructure::ProgramArguments(argc, argv));
}

}  // namespace nuvesta::distributed::vive_publisher
