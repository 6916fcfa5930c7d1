#include "publisher_infrastructure/program/capability_host.h"

#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "publisher_infrastructure/health_probe.h"

namespace nuvesta::distributed::publisher_infrastructure {
namespace {

constexpr std::int64_t kHealthBudgetMs = 5000;
constexpr std::int64_t kClientTimeoutMs = 10000;

// What the program says when its server cannot listen: the server's own text (which scripts may match), then the
// address, the system's reason and the option to change.
std::string ListenFailureText(const CapabilityHostOptions& options,
                              const runtime::server::ListenerUnavailableError& failure) {
  const std::error_code cause = failure.Cause();
  const std::string where =
      std::string(failure.what()) + ": cannot listen on " + options.host + ":" + std::to_string(options.port);
  if (cause == std::errc::address_in_use) {
    return where + ": the port is in use by another program; choose another with --port";
  }
  return where + (cause ? ": " + cause.message() : "") + "; check --host and --port";
}

}  // namespace

std::unique_ptr<runtime::server::NuvestaServer> StartCapabilityHost(const CapabilityHostOptions& options,
                                                                    bool advertiseServerCapability,
                                                                    const std::string& programName) {
  runtime::server::NuvestaServerOptions serverOptions;
  serverOptions.host = options.host;
  serverOptions.port = options.port;
  serverOptions.nodeName = options.nodeName;
  serverOptions.advertiseServerCapability = advertiseServerCapability;
  serverOptions.heartbeatTransport = options.heartbeatTransport;
  serverOptions.heartbeatPort = options.heartbeatPort;
  // Live poses are small writes: with Nagle's algorithm each would wait for the reader's delayed acknowledgement,
  // up to tens of milliseconds.
  serverOptions.tcpNoDelay = true;
  auto host = std::make_unique<runtime::server::NuvestaServer>(std::move(serverOptions));
  try {
    if (!host->Start()) {
      throw std::runtime_error("Failed to start " + programName + " capability host");
    }
  } catch (const runtime::server::ListenerUnavailableError& failure) {
    throw std::runtime_error(ListenFailureText(options, failure));
  }
  const std::string baseUrl = host->BaseUrl();
  if (const auto probe = ProbeServerHealthWithReason(baseUrl, kHealthBudgetMs); !probe.healthy) {
    host->Stop();
    throw std::runtime_error(programName + " capability host did not become ready at " + baseUrl + ": " +
                             probe.failure);
  }
  return host;
}

std::unique_ptr<runtime::client::NuvestaClient> ConnectHybridTarget(const std::string& remoteServerUrl,
                                                                    const std::string& publisherName,
                                                                    const std::string& programName,
                                                                    const std::string& urlName) {
  if (remoteServerUrl.empty()) {
    throw std::invalid_argument(urlName + " is required for hybrid remote mode");
  }
  if (const auto probe = ProbeServerHealthWithReason(remoteServerUrl, kHealthBudgetMs); !probe.healthy) {
    throw std::runtime_error(programName + " target server did not become ready at " + remoteServerUrl + ": " +
                             probe.failure);
  }
  return runtime::client::NuvestaClient::Create(remoteServerUrl, publisherName, kClientTimeoutMs);
}

void PublishingTargets::Close() {
  client.reset();
  if (capabilityHost) {
    capabilityHost->Stop();
    capabilityHost.reset();
  }
}

PublishingTargets StartOwnedTargets(const CapabilityHostOptions& options, bool advertiseServerCapability,
                                    const std::string& programName) {
  PublishingTargets targets;
  targets.capabilityHost = StartCapabilityHost(options, advertiseServerCapability, programName);
  targets.capabilityHostUrl = targets.capabilityHost->BaseUrl();
  targets.targetServerUrl = targets.capabilityHostUrl;
  return targets;
}

PublishingTargets StartHybridTargets(const CapabilityHostOptions& options, const std::string& remoteServerUrl,
                                     const std::string& programName, const std::string& urlName) {
  PublishingTargets targets;
  targets.capabilityHost = StartCapabilityHost(options, false, programName);
  targets.capabilityHostUrl = targets.capabilityHost->BaseUrl();
  targets.client = ConnectHybridTarget(remoteServerUrl, options.nodeName, programName, urlName);
  targets.targetServerUrl = remoteServerUrl;
  return targets;
}

}  // namespace nuvesta::distributed::publisher_infrastructure
