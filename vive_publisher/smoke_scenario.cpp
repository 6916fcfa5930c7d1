#include "vive_publisher/smoke_scenario.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "contracts/descriptors.h"
#include "contracts/json_helpers.h"
#include "contracts/stream_envelope.h"
#include "contracts/url_helpers.h"
#include "platform/clock.h"
#include "publisher_infrastructure/console_output.h"
#include "vive_publisher/fake/fake_tracking_source.h"
#include "vive_publisher/haptic_sink_subscription.h"
#include "vive_publisher/tracking/stream_mapping.h"
#include "vive_publisher/tracking/vive_source_descriptor.h"
#include "vive_publisher/vive_publisher_session.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

using example_openxr::HapticCommandValue;
using runtime::client::NuvestaClient;
using runtime::client::NuvestaHttpRequest;
using runtime::client::NuvestaHttpResponse;
using runtime::client::SinkConnectionState;
using runtime::client::SinkConnectionStatus;
using runtime::client::SubscriptionHandle;
using runtime::server::NuvestaServer;
using runtime::server::RuntimeSubscriptionHandle;

constexpr const char* kSmokeClientName = "vive-publisher-smoke-client";
constexpr const char* kSmokeStreamClientName = "vive-publisher-smoke-stream-client";
constexpr std::int64_t kSmokeClientTimeoutMs = 10000;
constexpr std::int64_t kSinkStateBudgetMs = 5000;
constexpr auto kSinkStatePollInterval = std::chrono::milliseconds(20);
constexpr auto kHapticForwardingWait = std::chrono::seconds(5);
constexpr int kStreamVerificationRounds = 60;
constexpr auto kStreamRoundWait = std::chrono::milliseconds(50);
constexpr const char* kFilteredAttachPath = "/user/hand/left/input/grip/pose";
constexpr const char* kExpandedControllerValuePath = "/user/hand/left/input/trigger/value";

void Require(bool condition, const std::string& message) {
  if (!condition) {
    throw std::runtime_error(message);
  }
}

using StreamCounts = std::unordered_map<std::string, std::int32_t>;

std::int32_t CountOf(const StreamCounts& counts, const std::string& streamName) {
  const auto found = counts.find(streamName);
  return found == counts.end() ? 0 : found->second;
}

bool AllStreamsReceived(const StreamCounts& counts, const std::vector<contracts::SourceBinding>& bindings) {
  return std::all_of(bindings.begin(), bindings.end(),
                     [&](const contracts::SourceBinding& binding) { return CountOf(counts, binding.streamName) >= 1; });
}

bool FindDeviceWithValuePath(const contracts::SourceDeviceDescriptor& device) {
  return std::any_of(device.values.begin(), device.values.end(), [](const contracts::SourceValueDescriptor& value) {
    return value.path == kExpandedControllerValuePath;
  });
}

std::vector<contracts::SourceBinding> DefaultViveBindings(BackendMode backend) {
  return FlattenSourceBindings(BuildSourceDescriptor(CapabilitiesForBackend(backend)));
}

std::string AttachPath(const std::string& sourceId) { return "/__nuvesta/publishers/" + sourceId + "/attach"; }

void CheckFullAttach(const NuvestaClient& client, const std::string& streamUrl) {
  const NuvestaHttpResponse response = client.SendHttp({"GET", AttachPath(kViveSourceId), std::nullopt, {}});
  Require(response.statusCode == 200, "vive smoke source attach GET should return 200");
  const contracts::SourceAttachDescriptor descriptor =
      contracts::ParseSourceAttachDescriptor(contracts::ParseJsonObject(response.body));
  // The server keeps a source's server URL as the origin of what it was given.
  Require(descriptor.serverUrl == contracts::AbsoluteUrlOrigin(streamUrl),
          "vive smoke source attach should resolve expected serverUrl");
  Require(descriptor.devices.size() > 2, "vive smoke source attach should expose the base headset and controller devices");
  Require(std::any_of(descriptor.devices.begin(), descriptor.devices.end(), FindDeviceWithValuePath),
          "vive smoke source attach should expose expanded controller input values");
}

void CheckFilteredAttach(const NuvestaClient& client) {
  Json::Value body(Json::objectValue);
  body["paths"] = Json::Value(Json::arrayValue);
  body["paths"].append(kFilteredAttachPath);
  const NuvestaHttpResponse response = client.SendHttp(
      {"POST", AttachPath(kViveSourceId), contracts::WriteJson(body), {{"content-type", "application/json"}}});
  Require(response.statusCode == 200, "vive smoke source attach POST should return 200");
  const Json::Value root = contracts::ParseJson(response.body);
  if (!root.isObject()) {
    throw std::invalid_argument("JSON root must be an object");
  }
  const contracts::SourceAttachDescriptor descriptor = contracts::ParseSourceAttachDescriptor(root);
  Require(descriptor.devices.size() == 1, "vive smoke filtered attach should return one device");
  const auto& values = descriptor.devices.front().values;
  Require(values.size() == 1 && values.front().path == kFilteredAttachPath,
          "vive smoke filtered attach should preserve only the requested path");
}

// What the two haptic sink subscriptions saw, written on the host's delivery threads.
struct HapticCounters {
  std::mutex mutex;
  std::condition_variable changed;
  std::int32_t left = 0;
  std::int32_t right = 0;

  void Increment(std::int32_t HapticCounters::*side) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      ++(this->*side);
    }
    changed.notify_all();
  }
};

// What the stream subscriptions saw, written on the stream client's WebSocket threads.
struct StreamCounters {
  std::mutex mutex;
  std::condition_variable changed;
  StreamCounts counts;

  void Increment(const std::string& streamName) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      ++counts[streamName];
    }
    changed.notify_all();
  }
};

std::unique_ptr<RuntimeSubscriptionHandle> ObserveHapticSink(NuvestaServer& host, const contracts::SinkBinding& sink,
                                                             HapticCounters& counters,
                                                             std::int32_t HapticCounters::*side) {
  const contracts::StreamBinding<HapticCommandValue> binding(sink.streamName, sink.payloadType);
  // The handler decodes one small command and counts it under a lock that is only held for a count or a check, so
  // it never blocks and runs on the publishing thread instead of waking a thread of its own.
  runtime::server::StreamSubscriptionOptions options;
  options.deliverOnPublishingThread = true;
  return host.SubscribeStream(
      sink.streamName,
      [binding, &counters, side](const contracts::StreamEnvelope& envelope) {
        DecodeHapticCommand(envelope, binding);
        counters.Increment(side);
      },
      std::move(options));
}

void CheckSinksStartUnbound(const NuvestaClient& client, const std::string& leftUrl, const std::string& rightUrl) {
  Require(client.ReadSinkDescriptor(leftUrl).size() == 1, "vive smoke left sink descriptor should expose one device");
  Require(client.ReadSinkDescriptor(rightUrl).size() == 1, "vive smoke right sink descriptor should expose one device");
  Require(client.ReadSinkConnection(leftUrl).status == SinkConnectionStatus::Unbound,
          "vive smoke left sink should start unbound");
  Require(client.ReadSinkConnection(rightUrl).status == SinkConnectionStatus::Unbound,
          "vive smoke right sink should start unbound");
}

void CheckHapticForwarding(NuvestaServer& host, const SmokeHapticBinding& binding, HapticCounters& counters) {
  PublishSmokeHapticCommand(host, binding.stream, HapticCommandValue{0.5, 25, 0.0}, binding.sourceId, "");
  std::unique_lock<std::mutex> lock(counters.mutex);
  const bool forwarded = counters.changed.wait_for(lock, kHapticForwardingWait,
                                                   [&] { return counters.left >= 1 && counters.right >= 1; });
  Require(forwarded, "vive smoke sink bind should forward the haptic stream into both published sinks");
}

std::string DescribeStreamCounts(const StreamCounts& counts, const std::vector<contracts::SourceBinding>& bindings) {
  std::string text;
  for (const contracts::SourceBinding& binding : bindings) {
    text += " " + binding.streamName + "=" + std::to_string(CountOf(counts, binding.streamName));
  }
  return text;
}

// Publishes fake snapshots until every expected stream has arrived at least once, or the rounds run out.
void PublishUntilAllStreamsArrive(const SnapshotPublisher& publish, double rateHz, BackendMode backend,
                                  StreamCounters& counters, const std::vector<contracts::SourceBinding>& expected) {
  FakeTrackingSourceAdapter fake(rateHz, backend == BackendMode::OpenXr || backend == BackendMode::Fake);
  const auto received = [&] { return AllStreamsReceived(counters.counts, expected); };
  for (int round = 0; round < kStreamVerificationRounds; ++round) {
    publish(fake.PollSnapshot());
    std::unique_lock<std::mutex> lock(counters.mutex);
    if (counters.changed.wait_until(lock, std::chrono::steady_clock::now() + kStreamRoundWait, received)) {
      return;
    }
  }
}

void VerifyStreams(const std::string& capabilityUrl, const std::string& streamUrl, const SnapshotPublisher& publish,
                   double rateHz, BackendMode backend) {
  const std::vector<contracts::SourceBinding> expected = DefaultViveBindings(backend);
  // Declared before the client and the handles, so that on every way out the subscriptions end before the counts
  // their handlers write go away.
  StreamCounters counters;
  const std::unique_ptr<NuvestaClient> streamClient =
      NuvestaClient::Create(streamUrl, kSmokeStreamClientName, kSmokeClientTimeoutMs);
  std::vector<std::unique_ptr<SubscriptionHandle>> subscriptions;
  for (const contracts::SourceBinding& binding : expected) {
    subscriptions.push_back(streamClient->SubscribeStream(
        binding.streamName,
        [&counters, streamName = binding.streamName](const contracts::StreamEnvelope&) {
          counters.Increment(streamName);
        }));
  }
  PublishUntilAllStreamsArrive(publish, rateHz, backend, counters, expected);
  for (const auto& subscription : subscriptions) {
    subscription->Close();
  }
  // Every handler has returned: the counts are final.
  if (!AllStreamsReceived(counters.counts, expected)) {
    throw std::runtime_error("Smoke stream verification failed:" + DescribeStreamCounts(counters.counts, expected));
  }
  std::string report =
      "Smoke stream verification succeeded for " + std::to_string(expected.size()) + " Vive streams.\n";
  if (capabilityUrl != streamUrl) {
    report += "Smoke remote publish verification succeeded. capabilityHost=" + capabilityUrl +
              " streamServer=" + streamUrl + "\n";
  }
  publisher_infrastructure::WriteConsoleText(std::cout, report);
}

}  // namespace

SmokeHapticBinding BuildSmokeHapticBinding() {
  return contracts::MakeSourceValueBinding<HapticCommandValue>(
      "vive-smoke-haptics", "Smoke Haptics", "test-device", "/test/device", "/test/device/input/haptic", "vibration",
      "haptic", "vive-smoke-haptics", kHapticPayloadType);
}

void PublishSmokeHapticSource(NuvestaServer& host, const SmokeHapticBinding& binding, const std::string& serverUrl) {
  host.PublishSource(binding.ToSourceBinding(), serverUrl);
}

void PublishSmokeHapticCommand(NuvestaServer& host, const contracts::StreamBinding<HapticCommandValue>& stream,
                               const HapticCommandValue& command, const std::string& source,
                               const std::string& timestamp) {
  host.PublishStream(contracts::MakeJsonStreamEnvelope(stream.streamName, stream.payloadType,
                                                       example_openxr::HapticCommandValueToJson(command), source,
                                                       timestamp));
}

void PublishSmokeCapabilities(NuvestaServer& host, BackendMode backend, const std::string& viveServerUrl,
                              const SmokeHapticBinding& binding) {
  // The backend's default capabilities: no backend is created, so nothing is probed.
  host.PublishSource(DefaultViveBindings(backend), viveServerUrl);
  for (const contracts::SinkBinding& sink : BuildHapticSinkDescriptors()) {
    host.PublishSink(sink);
  }
  PublishSmokeHapticSource(host, binding, "");
}

SinkConnectionState WaitForSinkConnectionState(const NuvestaClient& client, const std::string& sinkUrl,
                                               SinkConnectionStatus wanted, std::int64_t budgetMs) {
  const auto deadline = platform::DeadlineAfter(std::chrono::milliseconds(budgetMs));
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("Timed out waiting for published sink connection state");
    }
    SinkConnectionState state = client.ReadSinkConnection(sinkUrl);
    if (state.status == wanted) {
      return state;
    }
    std::this_thread::sleep_for(kSinkStatePollInterval);
  }
}

void RunSmokeScenario(const std::string& capabilityUrl, const std::string& streamUrl, NuvestaServer& host,
                      const SmokeHapticBinding& binding, const SnapshotPublisher& publish, double rateHz,
                      BackendMode backend) {
  // The port is the process's default unless --port gave one: say where to look while the check runs.
  publisher_infrastructure::WriteConsoleText(
      std::cout, "Smoke check running on this program's server at " + capabilityUrl +
                     (capabilityUrl == streamUrl ? "" : ", streaming into " + streamUrl) + "\n");
  const std::unique_ptr<NuvestaClient> client =
      NuvestaClient::Create(capabilityUrl, kSmokeClientName, kSmokeClientTimeoutMs);
  CheckFullAttach(*client, streamUrl);
  CheckFilteredAttach(*client);

  // Declared before the handles: on every way out the subscriptions end before the counters go.
  HapticCounters hapticCounters;
  const std::vector<contracts::SinkBinding> sinks = BuildHapticSinkDescriptors();
  const auto leftObserver = ObserveHapticSink(host, sinks.at(0), hapticCounters, &HapticCounters::left);
  const auto rightObserver = ObserveHapticSink(host, sinks.at(1), hapticCounters, &HapticCounters::right);

  const std::string leftUrl = capabilityUrl + "/__nuvesta/sinks/" + kLeftHapticSinkId;
  const std::string rightUrl = capabilityUrl + "/__nuvesta/sinks/" + kRightHapticSinkId;
  CheckSinksStartUnbound(*client, leftUrl, rightUrl);

  const runtime::client::SinkConnectionRequest connection{capabilityUrl + AttachPath(binding.sourceId), binding.path};
  client->BindSink(leftUrl, connection);
  client->BindSink(rightUrl, connection);
  WaitForSinkConnectionState(*client, leftUrl, SinkConnectionStatus::Running, kSinkStateBudgetMs);
  WaitForSinkConnectionState(*client, rightUrl, SinkConnectionStatus::Running, kSinkStateBudgetMs);
  CheckHapticForwarding(host, binding, hapticCounters);
  client->ClearSink(leftUrl);
  client->ClearSink(rightUrl);

  VerifyStreams(capabilityUrl, streamUrl, publish, rateHz, backend);
}

void VivePublisherSession::RunSmokeOwnedServer(const VivePublisherSessionOptions& options) {
  const std::unique_ptr<NuvestaServer> host = StartCapabilityHost(options, options.owns_server);
  const SmokeHapticBinding binding = BuildSmokeHapticBinding();
  PublishSmokeCapabilities(*host, options.backend, "", binding);
  const std::string hostUrl = host->BaseUrl();
  RunSmokeScenario(
      hostUrl, hostUrl, *host, binding,
      [&](TrackingSnapshot snapshot) { PublishSnapshotLocal(*host, std::move(snapshot), options.publisher_name); },
      options.rate_hz, options.backend);
  host->Stop();
}

void VivePublisherSession::RunSmokeHybridRemote(const VivePublisherSessionOptions& options) {
  // The host announces only the source and sinks, not itself as a server.
  const std::unique_ptr<NuvestaServer> host = StartCapabilityHost(options, false);
  // Destroyed before the host on every way out.
  const std::unique_ptr<NuvestaClient> client = ConnectRemoteTarget(options);
  const SmokeHapticBinding binding = BuildSmokeHapticBinding();
  PublishSmokeCapabilities(*host, options.backend, options.remote_server_url, binding);
  RunSmokeScenario(
      host->BaseUrl(), options.remote_server_url, *host, binding,
      [&](TrackingSnapshot snapshot) { PublishSnapshotRemote(*client, std::move(snapshot), options.publisher_name); },
      options.rate_hz, options.backend);
  host->Stop();
}

}  // namespace nuvesta::distributed::vive_publisher
