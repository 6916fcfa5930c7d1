#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "client/nuvesta_client.h"
#include "client/sink_connection.h"
#include "contracts/bindings.h"
#include "contracts/haptic_command.h"
#include "server/nuvesta_server.h"
#include "vive_publisher/tracking/tracking_source.h"

namespace nuvesta::distributed::vive_publisher {

// The test source "vive-smoke-haptics" whose stream the smoke run connects both haptic sinks to.
using SmokeHapticBinding = contracts::SourceValueBinding<example_openxr::HapticCommandValue>;
// Publishes one snapshot the way a session of the run's mode would.
using SnapshotPublisher = std::function<void(TrackingSnapshot)>;

SmokeHapticBinding BuildSmokeHapticBinding();
void PublishSmokeHapticSource(runtime::server::NuvestaServer& host, const SmokeHapticBinding& binding,
                              const std::string& serverUrl);
// One JSON envelope of the command, published in process.
void PublishSmokeHapticCommand(runtime::server::NuvestaServer& host,
                               const contracts::StreamBinding<example_openxr::HapticCommandValue>& stream,
                               const example_openxr::HapticCommandValue& command, const std::string& source,
                               const std::string& timestamp);

// What a smoke run publishes on its host: the source "vive" with the backend's default descriptor and the given
// server URL (empty: the host itself), both haptic sinks, and the test source (served by the host).
void PublishSmokeCapabilities(runtime::server::NuvestaServer& host, BackendMode backend,
                              const std::string& viveServerUrl, const SmokeHapticBinding& binding);

// Reads the sink's connection every 20 ms until it has the wanted status; throws std::runtime_error "Timed out
// waiting for published sink connection state" once budgetMs have passed. The client's own failures propagate.
runtime::client::SinkConnectionState WaitForSinkConnectionState(const runtime::client::NuvestaClient& client,
                                                                const std::string& sinkUrl,
                                                                runtime::client::SinkConnectionStatus wanted,
                                                                std::int64_t budgetMs);

// Checks the attach routes, the sinks and their forwarding on the host at capabilityUrl, then that every stream
// of the backend's source descriptor reaches a subscriber on streamUrl when a fake source's snapshots go through
// publish. Writes the servers' URLs first and the success lines last to standard output; throws at the first
// failed check, with nothing it started left running.
void RunSmokeScenario(const std::string& capabilityUrl, const std::string& streamUrl,
                      runtime::server::NuvestaServer& host, const SmokeHapticBinding& binding,
                      const SnapshotPublisher& publish, double rateHz, BackendMode backend);

}  // namespace nuvesta::distributed::vive_publisher
