#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "heartbeats/heartbeat_transport.h"
#include "publisher_infrastructure/program/capability_host.h"
#include "publisher_infrastructure/program/session_handle.h"
#include "publisher_infrastructure/startup_target.h"
#include "vive_publisher/tracking/tracking_source.h"
#include "vive_publisher/vive_publisher_options.h"

namespace nuvesta::distributed::vive_publisher {

struct VivePublisherSessionOptions {
  std::string host = "0.0.0.0";
  std::uint16_t port = 0;
  std::string publisher_name = "Vive";
  BackendMode backend = BackendMode::Fake;
  double rate_hz = 90.0;
  bool diagnose_camera = false;
  bool owns_server = true;
  heartbeats::HeartbeatTransport heartbeat_transport = heartbeats::HeartbeatTransport::Loopback;
  std::uint16_t heartbeat_port = heartbeats::kDefaultHeartbeatPort;
  std::string remote_server_url;
};

enum class ViveSessionMode : std::int32_t {
  // The capability host is the target server.
  OwnedServer = 0,
  // An own capability host plus a client to a remote target server.
  HybridRemote = 2,
};

struct VivePublisherSessionStatus {
  ViveSessionMode mode = ViveSessionMode::OwnedServer;
  std::string capabilityHostUrl;
  std::string targetServerUrl;
  std::string runtimeDescription;
};

VivePublisherSessionOptions BuildSessionOptions(const VivePublisherOptions& options,
                                                const publisher_infrastructure::SelectedTarget& target);

// Makes the tracking backend that the options name; the session calls it once while it starts.
using TrackingSourceFactory = std::function<std::unique_ptr<ITrackingSource>(const VivePublisherSessionOptions&)>;

// The backends of this build: the fake generator and OpenXR. OpenVR fails with std::runtime_error.
std::unique_ptr<ITrackingSource> CreateTrackingSource(const VivePublisherSessionOptions& options);

// Starts the session's own server ("the capability host") and waits up to 5000 ms for its "/health".
std::unique_ptr<runtime::server::NuvestaServer> StartCapabilityHost(const VivePublisherSessionOptions& options,
                                                                    bool advertiseServerCapability);
// Waits up to 5000 ms for the remote server's "/health", then makes the client that streams into it.
std::unique_ptr<runtime::client::NuvestaClient> ConnectRemoteTarget(const VivePublisherSessionOptions& options);

// One publishing session: the capability host, the tracking backend, the haptic sink subscriptions and the
// publish thread that polls the backend and publishes every snapshot into the target server.
struct VivePublisherSessionState;

class VivePublisherSession
    : public publisher_infrastructure::SessionHandle<VivePublisherSessionState, VivePublisherSessionStatus> {
 public:
  using State = VivePublisherSessionState;

  // Both return a running session or throw, leaving nothing running.
  static std::unique_ptr<VivePublisherSession> StartOwnedServer(
      VivePublisherSessionOptions options, const TrackingSourceFactory& createSource = CreateTrackingSource);
  static std::unique_ptr<VivePublisherSession> StartHybridRemote(
      VivePublisherSessionOptions options, const TrackingSourceFactory& createSource = CreateTrackingSource);

  // Self-tests of the program's "--smoke" option (smoke_scenario.cpp): an own capability host that is the target,
  // or one beside the remote server of remote_server_url. Throw at the first failed check, leaving nothing running.
  static void RunSmokeOwnedServer(const VivePublisherSessionOptions& options);
  static void RunSmokeHybridRemote(const VivePublisherSessionOptions& options);

  // HasFailed, FailureMessage, GetStatus (throws once the session is stopped) and Stop come from the handle.

 private:
  explicit VivePublisherSession(std::unique_ptr<State> state);
};

}  // namespace nuvesta::distributed::vive_publisher

extern template class nuvesta::distributed::publisher_infrastructure::SessionHandle<
    nuvesta::distributed::vive_publisher::VivePublisherSessionState,
    nuvesta::distributed::vive_publisher::VivePublisherSessionStatus>;
