#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/nuvesta_client.h"
#include "heartbeats/heartbeat_transport.h"
#include "server/nuvesta_server.h"

namespace nuvesta::distributed::publisher_infrastructure {

// The server a publisher serves its source and sinks from.
struct CapabilityHostOptions {
  std::string host;
  std::uint16_t port = 0;
  std::string nodeName;
  heartbeats::HeartbeatTransport heartbeatTransport = heartbeats::HeartbeatTransport::Loopback;
  std::uint16_t heartbeatPort = heartbeats::kDefaultHeartbeatPort;
};

// Starts the capability host and waits until it answers its health route. It announces itself as a server only
// with advertiseServerCapability (a hybrid start's host announces only the source and sinks). programName
// ("Vive", "DTrack") begins the failure texts.
std::unique_ptr<runtime::server::NuvestaServer> StartCapabilityHost(const CapabilityHostOptions& options,
                                                                    bool advertiseServerCapability,
                                                                    const std::string& programName);

// The client of a hybrid start: waits until the target server at remoteServerUrl answers its health route, then
// connects to it under publisherName. urlName names the setting in the failure text of an empty URL.
std::unique_ptr<runtime::client::NuvestaClient> ConnectHybridTarget(const std::string& remoteServerUrl,
                                                                    const std::string& publisherName,
                                                                    const std::string& programName,
                                                                    const std::string& urlName);

// Where a running session serves its source and sinks and where it publishes. The owned start's capability host
// is its target; a hybrid start's host announces only the source and sinks, and the client streams into the target.
struct PublishingTargets {
  std::unique_ptr<runtime::server::NuvestaServer> capabilityHost;
  // The hybrid start's client of the target server; empty otherwise.
  std::unique_ptr<runtime::client::NuvestaClient> client;
  std::string capabilityHostUrl;
  std::string targetServerUrl;

  // Ends the client, then stops the capability host; a second call does nothing.
  void Close();
};

// The owned start: a capability host that is also the target.
PublishingTargets StartOwnedTargets(const CapabilityHostOptions& options, bool advertiseServerCapability,
                                    const std::string& programName);
// The hybrid start: a capability host that announces only the source and sinks, then the client of the target
// server at remoteServerUrl (see ConnectHybridTarget).
PublishingTargets StartHybridTargets(const CapabilityHostOptions& options, const std::string& remoteServerUrl,
                                     const std::string& programName, const std::string& urlName);

}  // namespace nuvesta::distributed::publisher_infrastructure
