/*
 * Runs one publishing session. It owns the capability server, optionally a client to a remote
 * target, the tracking source, the haptic sink subscriptions and a thread that polls and publishes
 * snapshots. Start sets up the targets, then creates the source, publishes its bindings and the
 * haptic sinks, subscribes to them and starts the publish thread last. Owned mode publishes into
 * the capability server; hybrid mode sends snapshots through the remote client. Stop tears down in
 * reverse: it signals the thread and the source, cancels remote requests, joins, closes
 * subscriptions, withdraws what was published, then releases the source and targets.
 */
#include "vive_publisher/vive_publisher_session.h"

#include <atomic>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "client/nuvesta_client.h"
#include "publisher_infrastructure/console_output.h"
#include "publisher_infrastructure/first_failure.h"
#include "publisher_infrastructure/program/capability_host.h"
#include "server/nuvesta_server.h"
#include "vive_publisher/fake/fake_tracking_source.h"
#include "vive_publisher/haptic_sink_subscription.h"
#include "vive_publisher/openvr/openvr_tracking_source.h"
#include "vive_publisher/openxr/openxr_tracking_source.h"
#include "vive_publisher/publish_rate_watch.h"
#include "vive_publisher/tracking/stream_mapping.h"
#include "vive_publisher/tracking/vive_source_descriptor.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

using publisher_infrastructure::TargetMode;
using runtime::client::NuvestaClient;
using runtime::server::NuvestaServer;

}  // namespace

// Held by SessionHandle. The constructor only stores options; one of the Start methods must run
// before the state is usable.
struct VivePublisherSessionState {
  explicit VivePublisherSessionState(VivePublisherSessionOptions sessionOptions) : options(std::move(sessionOptions)) {}
  // A state dropped without an explicit stop, including after a failed start, still stops polling,
  // joins the thread and withdraws what it published.
  ~VivePublisherSessionState() { Stop(); }

  VivePublisherSessionStatus CurrentStatus() const {
    return {mode, targets.capabilityHostUrl, targets.targetServerUrl, runtimeDescription};
  }

  void StartOwnedServer(const TrackingSourceFactory& createSource);
  void StartHybridRemote(const TrackingSourceFactory& createSource);
  void StartCommon(const TrackingSourceFactory& createSource);
  void SubscribeHapticSinks();
  void PublishLoop();
  void PublishOneSnapshot();
  void Stop();

  VivePublisherSessionOptions options;
  ViveSessionMode mode = ViveSessionMode::OwnedServer;
  // A non-owning pointer into targets.capabilityHost, valid until targets.Close. Stop clears it
  // just before that call.
  NuvestaServer* capabilityServer = nullptr;
  publisher_infrastructure::PublishingTargets targets;
  // Used by the publish thread only; goes before the client.
  std::optional<RemoteSnapshotPublisher> remotePublisher;
  std::unique_ptr<ITrackingSource> source;
  std::vector<std::unique_ptr<HapticSinkSubscription>> hapticSubscriptions;
  std::thread publishThread;
  // Shared between Stop, the publish thread and its exception handler.
  std::atomic<bool> stopRequested{false};
  std::string runtimeDescription;
  // Records the text of the first failure of the publish thread.
  publisher_infrastructure::FirstFailure failure;
};

// owns_server is true only for a self-hosted target. remote_server_url stays empty unless the
// target is remote.
VivePublisherSessionOptions BuildSessionOptions(const VivePublisherOptions& options,
                                                const publisher_infrastructure::SelectedTarget& target) {
  VivePublisherSessionOptions sessionOptions;
  sessionOptions.host = options.host;
  sessionOptions.port = options.port;
  sessionOptions.publisher_name = options.publisherName;
  sessionOptions.backend = options.backend;
  sessionOptions.rate_hz = options.rateHz;
  sessionOptions.diagnose_camera = options.diagnoseCamera;
  sessionOptions.owns_server = target.mode == TargetMode::SelfHost;
  sessionOptions.heartbeat_transport = options.heartbeatTransport;
  sessionOptions.heartbeat_port = options.heartbeatPort;
  sessionOptions.remote_server_url = target.mode == TargetMode::Remote ? target.targetUrl : std::string();
  return sessionOptions;
}

// Fake and OpenVR sources are given the rate; OpenXR gets no arguments. The throw after the switch
// is reached only for a value outside the three enumerators.
std::unique_ptr<ITrackingSource> CreateTrackingSource(const VivePublisherSessionOptions& options) {
  switch (options.backend) {
    case BackendMode::Fake:
      return std::make_unique<FakeTrackingSourceAdapter>(options.rate_hz, true);
    case BackendMode::OpenVr:
      return std::make_unique<OpenVrTrackingSource>(options.rate_hz, options.diagnose_camera);
    case BackendMode::OpenXr:
      return std::make_unique<OpenXrTrackingSource>();
  }
  throw std::runtime_error("unsupported backend");
}

namespace {

publisher_infrastructure::CapabilityHostOptions CapabilityHostOptionsOf(const VivePublisherSessionOptions& options) {
  return {options.host, options.port, options.publisher_name, options.heartbeat_transport, options.heartbeat_port};
}

}  // namespace

// advertiseServerCapability is passed through unchanged, along with the host, port, name and
// heartbeat settings.
std::unique_ptr<NuvestaServer> StartCapabilityHost(const VivePublisherSessionOptions& options,
                                                   bool advertiseServerCapability) {
  return publisher_infrastructure::StartCapabilityHost(CapabilityHostOptionsOf(options), advertiseServerCapability,
                                                       "Vive");
}

std::unique_ptr<NuvestaClient> ConnectRemoteTarget(const VivePublisherSessionOptions& options) {
  return publisher_infrastructure::ConnectHybridTarget(options.remote_server_url, options.publisher_name, "Vive",
                                                       "remote_server_url");
}

// Whether the capability host exists depends on the shared start-up helper. StartCommon rejects a
// missing one.
void VivePublisherSession::State::StartOwnedServer(const TrackingSourceFactory& createSource) {
  mode = ViveSessionMode::OwnedServer;
  targets = publisher_infrastructure::StartOwnedTargets(CapabilityHostOptionsOf(options), options.owns_server, "Vive");
  capabilityServer = targets.capabilityHost.get();
  StartCommon(createSource);
}

// The remote publisher holds a reference to targets.client. It must be reset before targets.Close,
// which Stop does.
void VivePublisherSession::State::StartHybridRemote(const TrackingSourceFactory& createSource) {
  mode = ViveSessionMode::HybridRemote;
  targets = publisher_infrastructure::StartHybridTargets(CapabilityHostOptionsOf(options), options.remote_server_url,
                                                         "Vive", "remote_server_url");
  capabilityServer = targets.capabilityHost.get();
  remotePublisher.emplace(*targets.client, options.publisher_name);
  StartCommon(createSource);
}

// The order matters. The source must exist before its bindings are published and before any haptic
// handler can reach it, and the publish thread starts last so it only sees a fully set-up state.
void VivePublisherSession::State::StartCommon(const TrackingSourceFactory& createSource) {
  if (capabilityServer == nullptr) {
    throw std::runtime_error("Vive capability server is required");
  }
  source = createSource(options);
  runtimeDescription = source->DescribeRuntime();
  // In hybrid mode the streams live on the target server; otherwise on this server, as its askers reach it.
  const std::string sourceServerUrl = mode == ViveSessionMode::HybridRemote ? targets.targetServerUrl : std::string();
  // Each value of the source's own descriptor becomes one binding on the capability server.
  capabilityServer->PublishSource(FlattenSourceBindings(source->BuildSourceDescriptor()), sourceServerUrl);
  SubscribeHapticSinks();
  publishThread = std::thread([this] { PublishLoop(); });
}

// Each sink is published before its subscription is opened. Each handler forwards commands to the
// source by the sink's path.
void VivePublisherSession::State::SubscribeHapticSinks() {
  for (const contracts::SinkBinding& sink : BuildHapticSinkDescriptors()) {
    // The backend is set before the first subscription and deleted only after the last is closed.
    auto applyToBackend = [this, sinkPath = sink.path](const example_openxr::HapticCommandValue& command) {
      source->ApplyHapticCommand(sinkPath, command);
    };
    capabilityServer->PublishSink(sink);
    hapticSubscriptions.push_back(
        std::make_unique<HapticSinkSubscription>(*capabilityServer, sink, std::move(applyToBackend)));
  }
}

// Runs until stopRequested. Each snapshot is counted by the rate watch, which returns a warning
// text when the rate falls behind. An exception ends the loop; it is ignored if a stop is under
// way, and recorded otherwise.
void VivePublisherSession::State::PublishLoop() {
  try {
    PublishRateWatch rateWatch(options.rate_hz, platform::SystemSteadyClock());
    while (!stopRequested) {
      PublishOneSnapshot();
      if (const std::optional<std::string> warning = rateWatch.CountSnapshot()) {
        publisher_infrastructure::WriteConsoleText(std::cerr, *warning + "\n");
      }
    }
  } catch (const std::exception& error) {
    if (stopRequested) {
      return;  // a request cut short by the stop
    }
    // A failure without a text still needs one for the program's failure line.
    const std::string text = error.what();
    failure.Record(text.empty() ? "Vive publish thread failed" : text);
  }
}

// PollSnapshot may block until the next sample is due. StopPolling can wake it early, so the flag
// is checked before publishing.
void VivePublisherSession::State::PublishOneSnapshot() {
  TrackingSnapshot snapshot = source->PollSnapshot();
  if (stopRequested) {
    return;  // woken by the stop: the sample is not due yet
  }
  // Owned mode publishes through the capability server. Hybrid mode uses the remote publisher,
  // which only StartHybridRemote creates.
  if (mode != ViveSessionMode::HybridRemote && capabilityServer != nullptr) {
    PublishSnapshotLocal(*capabilityServer, std::move(snapshot), options.publisher_name);
  } else if (remotePublisher) {
    remotePublisher->Publish(std::move(snapshot));
  } else {
    throw std::runtime_error("No Vive stream publisher target is available");
  }
}

namespace {

// Stop also runs from the session's destructor: a failed withdrawal is reported, never thrown.
void WithdrawPublishedCapabilities(NuvestaServer& server) {
  try {
    server.UnpublishSource(kViveSourceId);
    server.UnpublishSink(kLeftHapticSinkId);
    server.UnpublishSink(kRightHapticSinkId);
  } catch (const std::exception& failure) {
    std::cerr << "[vive/session] withdraw-failed error=" << failure.what() << std::endl;
  }
}

}  // namespace

// The flag is set first so the loop and handler treat the wake-ups that follow as a stop. The
// publish thread is joined before any subscription closes, the source is released only after both,
// and targets close last. A second call finds the thread joined, subscriptions cleared and the
// pointers reset.
void VivePublisherSession::State::Stop() {
  stopRequested = true;
  if (source) {
    // Wakes a PollSnapshot that is blocked waiting for the next sample.
    source->StopPolling();
  }
  // A remote server that does not answer must not hold up the stop for the client's whole time-out: this also ends
  // the wait for the snapshot in flight.
  if (targets.client) {
    targets.client->CancelRequests();
  }
  if (publishThread.joinable()) {
    publishThread.join();
  }
  // Every haptic handler has returned once these are closed, so the backend can go.
  for (const auto& subscription : hapticSubscriptions) {
    subscription->Close();
  }
  hapticSubscriptions.clear();
  if (capabilityServer != nullptr) {
    WithdrawPublishedCapabilities(*capabilityServer);
  }
  // Released only after the publish thread has joined and every haptic handler has returned, so
  // neither can still call into it.
  source.reset();
  remotePublisher.reset();
  capabilityServer = nullptr;
  // Closes the owned server and any remote client, after everything that referred to them has been
  // released.
  targets.Close();
}

// The message is what SessionHandle reports when a session is used before it has started.
VivePublisherSession::VivePublisherSession(std::unique_ptr<State> state)
    : SessionHandle(std::move(state), "Vive publisher session is not started") {}

// If the start throws, the state is destroyed on the way out and its destructor runs Stop, undoing
// whatever part had started.
std::unique_ptr<VivePublisherSession> VivePublisherSession::StartOwnedServer(
    VivePublisherSessionOptions options, const TrackingSourceFactory& createSource) {
  auto state = std::make_unique<State>(std::move(options));
  state->StartOwnedServer(createSource);
  return std::unique_ptr<VivePublisherSession>(new VivePublisherSession(std::move(state)));
}

std::unique_ptr<VivePublisherSession> VivePublisherSession::StartHybridRemote(
    VivePublisherSessionOptions options, const TrackingSourceFactory& createSource) {
  auto state = std::make_unique<State>(std::move(options));
  state->StartHybridRemote(createSource);
  return std::unique_ptr<VivePublisherSession>(new VivePublisherSession(std::move(state)));
}

}  // namespace nuvesta::distributed::vive_publisher

// Instantiates SessionHandle for this session's state and status types.
template class nuvesta::distributed::publisher_infrastructure::SessionHandle<
    nuvesta::distributed::vive_publisher::VivePublisherSessionState,
    nuvesta::distributed::vive_publisher::VivePublisherSessionStatus>;
