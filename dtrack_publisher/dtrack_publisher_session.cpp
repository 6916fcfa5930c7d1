/*
 * Receives DTrack UDP frames, either passively or from a controller it configures, and publishes
 * each frame as stream envelopes to a server it hosts or to a remote server. StartOwnedServer and
 * StartHybridRemote build the State, open the targets, connect DTrack and publish an empty source
 * descriptor, then start a thread that runs PublishLoop. Each pass waits for a frame, trims it to
 * maxDevices, republishes the descriptor at a limited rate when the device layout changes, and
 * emits pose, button and axis envelopes. Diagnostics pass through line pacers. Stop, which the
 * destructor also runs, joins the thread, withdraws the source, restores the controller's saved
 * settings and releases the rest.
 */
#include "dtrack_publisher/dtrack_publisher_session.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "client/nuvesta_client.h"
#include "dtrack_publisher/controller/dtrack_sdk.h"
#include "dtrack_publisher/controller/dtrack_sdk_controller_protocol.h"
#include "dtrack_publisher/controller/managed_controller_session.h"
#include "dtrack_publisher/dtrack_console.h"
#include "dtrack_publisher/dtrack_discovery.h"
#include "dtrack_publisher/dtrack_line_pacer.h"
#include "platform/signals.h"
#include "publisher_infrastructure/first_failure.h"
#include "publisher_infrastructure/program/capability_host.h"
#include "publisher_infrastructure/server_endpoints.h"
#include "publisher_infrastructure/stop_signal.h"
#include "server/nuvesta_server.h"

namespace nuvesta::distributed::dtrack_publisher {
namespace {

using publisher_infrastructure::TargetMode;
using runtime::client::NuvestaClient;
using runtime::server::NuvestaServer;

// Passive statistics write at most one line per interval; the report texts say "10s" to match this
// value.
constexpr auto kReportInterval = std::chrono::seconds(10);
// The source descriptor of a layout that changes faster than this is republished at most once per interval, the
// latest layout once the interval has passed: a sender that flips between two large layouts on every datagram would
// otherwise spend the publish thread on descriptors that nobody could use. A layout that changes less often is
// republished at once.
constexpr auto kDescriptorInterval = std::chrono::milliseconds(100);
// A socket that fails at once must not make the loop spin, nor flood standard error.
constexpr auto kNetworkErrorPause = std::chrono::milliseconds(100);
// How long the stop lets a slow reader of the console take the last lines.
constexpr auto kConsoleDrainAtStop = std::chrono::milliseconds(200);

// Raised by a stop signal that arrives while a managed session stops (the first one started that stop).
std::atomic<bool> restoreCutShort{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

// The stop signal handler while a managed session stops: the next signal cuts the controller's restore short
// rather than ending the process in the middle of it; one more ends the process at once, as the usual handler
// does for a signal after the first.
void HandleStopSignalDuringStop(int signalNumber) {
  // The first signal during a stop only sets the flag, because exchange returns false. A second
  // signal finds it already true and goes to the usual handler.
  if (restoreCutShort.exchange(true)) {
    publisher_infrastructure::HandleStopSignal(signalNumber);
  }
}

// Leaves out the samples of the devices that come after the first `limit` devices of the frame; returns how many
// devices it left out. The layout is built afresh from every frame, so a device that leaves the output frees its
// place for the next one.
std::size_t KeepDevicesWithinLimit(std::vector<DTrackDeviceSample>& samples, std::size_t limit) {
  if (samples.size() <= limit) {
    return 0;  // fewer samples than the limit cannot name more devices
  }
  using Device = std::pair<DTrackFamily, std::int32_t>;
  std::set<Device> kept;
  std::set<Device> leftOut;
  // Devices are kept in the order they first appear, and the samples keep their order. Example
  // with limit 2 and samples A, B, A, C, D: A and B are kept, including A's second sample, while C
  // and D are erased, so the result is 2.
  std::erase_if(samples, [&](const DTrackDeviceSample& sample) {
    const Device device{sample.family, sample.id};
    if (kept.contains(device)) {
      return false;
    }
    if (kept.size() >= limit) {
      leftOut.insert(device);
      return true;
    }
    kept.insert(device);
    return false;
  });
  // This counts distinct devices left out, not erased samples.
  return leftOut.size();
}

}  // namespace

void WriteDTrackInfoLine(const std::string& text) { DTrackStandardOutput().WriteLine(text); }

void WriteDTrackErrorLine(const std::string& text) { DTrackStandardError().WriteLine(text); }

void SleepFor(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

// Fields not set here, such as receiveLimits, maxDevices, the clock, sinks and
// controllerCommandPort, keep their defaults from DTrackPublisherSessionOptions.
DTrackPublisherSessionOptions BuildSessionOptions(const DTrackPublisherOptions& options,
                                                  const DTrackStartupSelection& selection,
                                                  const publisher_infrastructure::SelectedTarget& target) {
  DTrackPublisherSessionOptions sessionOptions;
  sessionOptions.bindHost = options.host;
  sessionOptions.port = options.port;
  sessionOptions.publisherName = options.publisherName;
  // The session owns the server only in self-host mode; the remote URL is filled only in remote
  // mode and is empty otherwise.
  sessionOptions.ownsServer = target.mode == TargetMode::SelfHost;
  sessionOptions.heartbeatTransport = options.heartbeatTransport;
  sessionOptions.heartbeatPort = options.heartbeatPort;
  sessionOptions.remoteServerUrl = target.mode == TargetMode::Remote ? target.targetUrl : std::string();
  sessionOptions.dtrackPort = options.dtrackPort;
  sessionOptions.startupKind = selection.kind;
  sessionOptions.controllerHost = selection.controllerHost;
  sessionOptions.localAddress = options.dtrackLocalAddress;
  return sessionOptions;
}

// Runs on every frame and every receive timeout but writes only once nextReport has passed. Three
// cases apply: nothing ever seen; packets counted since the last report, after which the count and
// the warning reset; or a silent interval, which warns once until packets return.
void DTrackPassiveStatistics::Report(std::uint16_t dataPort, const DTrackPublisherSessionOptions& options) {
  const auto now = options.clock->Now();
  if (now < nextReport) {
    return;
  }
  const std::string port = std::to_string(dataPort);
  if (!seen) {
    options.infoSink("DTrack passive mode: no DTrack packets seen yet on UDP port " + port);
  } else if (packetCount > 0) {
    options.infoSink("DTrack passive mode: received " + std::to_string(packetCount) +
                     " DTrack packet(s) in the last 10s on UDP port " + port);
    packetCount = 0;
    warned = false;
  } else if (!warned) {
    options.infoSink("DTrack passive mode: no DTrack packets seen for 10s on UDP port " + port);
    warned = true;
  }
  // The next report is counted from this call, not from the previous due time, so reports follow
  // the calls. The time advances even when no line was written.
  nextReport = now + kReportInterval;
}

namespace {

// The data port could not be opened: why, and the option that picks another port.
std::string DataPortFailureText(std::uint16_t port, const std::string& why) {
  return "DTrackSDK: failed to open UDP data port " + std::to_string(port) + ": " + why +
         " (choose another port with --dtrack-port; --dtrack-port 0 lets the system choose a free one)";
}

// Stamps the envelope in place: it was just built through the validating factories, so its payload need not be
// copied once more.
contracts::StreamEnvelope Stamped(contracts::StreamEnvelope envelope, const std::string& source) {
  // A binary envelope without a payload is rejected before the source is overwritten and the
  // timestamp cleared. Validate then checks the result.
  if (envelope.payloadKind == contracts::StreamPayloadKind::Binary && !envelope.binaryPayload) {
    throw std::invalid_argument("stream payload is not binary");
  }
  envelope.source = source;
  envelope.timestamp.clear();
  envelope.Validate();
  return envelope;
}

}  // namespace

void PublishEnvelopeLocal(NuvestaServer& server, contracts::StreamEnvelope envelope, const std::string& source) {
  server.PublishStream(Stamped(std::move(envelope), source));
}

void PublishDTrackFrame(std::int64_t frameId, const std::vector<DTrackDeviceInfo>& layout,
                        const std::vector<DTrackDeviceSample>& samples, const DTrackEnvelopePublisher& publish) {
  // Envelopes follow layout order. Each device yields 1 + buttonCount + axisCount envelopes; for
  // example, 2 buttons and 3 axes give 6. A device with no matching sample, or with an untracked
  // one, gets an empty pose, unpressed buttons and axes of 0.0.
  for (const DTrackDeviceInfo& device : layout) {
    const auto found = std::find_if(samples.begin(), samples.end(), [&](const DTrackDeviceSample& sample) {
      return sample.family == device.family && sample.id == device.id;
    });
    const DTrackDeviceSample* sample = found == samples.end() ? nullptr : &*found;
    const bool tracked = sample != nullptr && sample->tracked;
    publish(BuildDTrackPoseEnvelope(frameId, device, tracked ? sample->pose : std::nullopt));
    for (std::int32_t i = 0; i < device.buttonCount; ++i) {
      const auto index = static_cast<std::size_t>(i);
      // A sample with fewer buttons or axes than the layout declares reads as released or 0.0 for
      // the missing indices.
      const bool pressed = tracked && index < sample->buttons.size() && sample->buttons[index] != 0;
      publish(BuildDTrackButtonEnvelope(frameId, device, i, tracked, pressed));
    }
    for (std::int32_t j = 0; j < device.axisCount; ++j) {
      const auto index = static_cast<std::size_t>(j);
      const double value = tracked && index < sample->axes.size() ? sample->axes[index] : 0.0;
      publish(BuildDTrackAxisEnvelope(frameId, device, j, tracked, value));
    }
  }
}

// Every envelope of the frame is stamped with the publisher name and collected first, so the whole
// frame goes out in one client call.
void PublishDTrackFrameRemote(const NuvestaClient& client, std::int64_t frameId,
                              const std::vector<DTrackDeviceInfo>& layout,
                              const std::vector<DTrackDeviceSample>& samples, const std::string& publisherName) {
  std::vector<contracts::StreamEnvelope> envelopes;
  PublishDTrackFrame(frameId, layout, samples, [&](contracts::StreamEnvelope envelope) {
    envelopes.push_back(Stamped(std::move(envelope), publisherName));
  });
  // One POST after another would hold the frame rate to one round trip per envelope.
  client.PublishStreams(envelopes);
}

// Holds everything a running session needs. Its methods run on the caller's thread for start and
// stop, and on publishThread for each pass.
struct DTrackPublisherSessionState {
  explicit DTrackPublisherSessionState(DTrackPublisherSessionOptions sessionOptions)
      : options(std::move(sessionOptions)) {}
  // The destructor runs Stop, so a session that is dropped, or one whose start threw halfway,
  // still joins its thread and releases its targets. Stop checks the SDK, client, thread, server
  // and controller state before using each of them.
  ~DTrackPublisherSessionState() { Stop(); }

  DTrackPublisherSessionStatus CurrentStatus() const {
    return {mode, targets.capabilityHostUrl, targets.targetServerUrl, inputDescription};
  }

  void StartOwnedServer();
  void StartHybridRemote();
  publisher_infrastructure::CapabilityHostOptions CapabilityHostOptions() const;
  void StartCommon();
  void ConnectDTrack();
  void ConnectManagedController();
  void ConnectPassive();
  std::string SourceServerUrl() const;
  void PublishLoop();
  void PublishPass();
  void HandleFrame();
  void OfferLayout(const std::vector<DTrackDeviceInfo>& layout, std::chrono::steady_clock::time_point now);
  void FlushLayout(std::chrono::steady_clock::time_point now);
  void PublishLayout(std::vector<DTrackDeviceInfo> layout, std::chrono::steady_clock::time_point now);
  std::chrono::milliseconds ReceiveWait() const;
  void ReportLeftOutDatagrams();
  void HandleReceiveFailure();
  void RecordFailure(const std::string& text);
  void FlushPacedLines(bool whateverTheTime);
  void RestoreController();
  void ReportCutShortRestoreAndExit();
  void Stop();
  void StopPublishing();
  void TearDown();

  DTrackPublisherSessionOptions options;
  DTrackSessionMode mode = DTrackSessionMode::OwnedServer;
  // A non-owning pointer into targets.capabilityHost. TearDown clears it before closing the
  // targets.
  NuvestaServer* server = nullptr;
  publisher_infrastructure::PublishingTargets targets;
  std::unique_ptr<DTrackSDK> sdk;
  std::optional<DTrackSdkControllerProtocol> controllerProtocol;
  std::optional<ControllerStateSnapshot> controllerSnapshot;
  std::optional<DTrackPassiveStatistics> passiveStatistics;
  std::thread publishThread;
  // Set by StopPublishing, or by the publish thread itself after a failure; read by PublishLoop on
  // every pass.
  std::atomic<bool> stopRequested{false};
  std::vector<DTrackDeviceInfo> lastLayout;                   // the layout last published
  // Only ever set while lastDescriptorPublished holds a value, which FlushLayout and ReceiveWait
  // rely on when they dereference it.
  std::optional<std::vector<DTrackDeviceInfo>> pendingLayout;  // a newer one, held back by kDescriptorInterval
  std::optional<std::chrono::steady_clock::time_point> lastDescriptorPublished;
  // Lets HandleFrame write a frame-state line only when the states differ from the previous
  // frame's.
  std::optional<std::vector<DTrackDeviceFrameState>> lastFrameStates;
  // Used as the frame id; ConnectDTrack resets it, so the first frame after a connect is 1.
  std::int64_t frameCounter = 0;
  std::string controllerHost;
  bool controllerManaged = false;
  std::string localDataHost;
  std::string controllerChannel;
  std::string inputDescription;
  publisher_infrastructure::FirstFailure failure;
  bool running = false;
  DTrackLinePacer descriptorLines;
  DTrackLinePacer frameStateLines;
  DTrackLinePacer deviceLimitLines;
  DTrackLinePacer leftOutDatagramLines;
  DTrackLinePacer networkErrorLines;
  DTrackLinePacer parseErrorLines;
};

publisher_infrastructure::CapabilityHostOptions DTrackPublisherSession::State::CapabilityHostOptions() const {
  return {options.bindHost, options.port, options.publisherName, options.heartbeatTransport, options.heartbeatPort};
}

void DTrackPublisherSession::State::StartOwnedServer() {
  mode = DTrackSessionMode::OwnedServer;
  targets = publisher_infrastructure::StartOwnedTargets(CapabilityHostOptions(), options.ownsServer, "DTrack");
  server = targets.capabilityHost.get();
  StartCommon();
}

void DTrackPublisherSession::State::StartHybridRemote() {
  mode = DTrackSessionMode::HybridRemote;
  targets = publisher_infrastructure::StartHybridTargets(CapabilityHostOptions(), options.remoteServerUrl, "DTrack",
                                                         "remoteServerUrl");
  server = targets.capabilityHost.get();
  StartCommon();
}

std::string DTrackPublisherSession::State::SourceServerUrl() const {
  // In hybrid mode the streams live on the target server; otherwise on this server, as its askers reach it.
  return mode == DTrackSessionMode::HybridRemote ? targets.targetServerUrl : std::string();
}

void DTrackPublisherSession::State::StartCommon() {
  // Both start paths take the server from targets.capabilityHost. A null there stops the start
  // before any DTrack socket opens.
  if (server == nullptr) {
    throw std::runtime_error("DTrack capability server is required");
  }
  ConnectDTrack();
  // Announces the source with an empty descriptor before any frame arrives. lastLayout is empty at
  // this point, so a frame whose layout is empty triggers no further descriptor.
  server->PublishSourceDescriptor(kDTrackSourceId, {}, SourceServerUrl());
  options.descriptorPublished();
  const std::string dataPort = std::to_string(sdk->DataPort());
  options.infoSink("DTrack listening on UDP port " + dataPort);
  options.infoSink(std::string("DTrack configuration: generic source '") + kDTrackSourceId +
                   "' families=bodies,flysticks,measurement-tools,measurement-refs,inertial publisher name='" +
                   options.publisherName + "'");
  if (controllerManaged) {
    options.infoSink("DTrack data source: managed controller host '" + controllerHost + "' using local data host '" +
                     localDataHost + "' on output channel " + controllerChannel);
  } else {
    options.infoSink("DTrack data source: passive UDP listening on port " + dataPort);
  }
  // The thread starts only after every member it reads is set and the configuration lines are
  // written. running turns true only once the thread exists.
  publishThread = std::thread([this] { PublishLoop(); });
  running = true;
}

void DTrackPublisherSession::State::ConnectDTrack() {
  // Clears all per-connection state first, so whatever ran before, the frame count, cached layouts
  // and controller details start from nothing.
  frameCounter = 0;
  passiveStatistics.reset();
  lastLayout.clear();
  pendingLayout.reset();
  lastDescriptorPublished.reset();
  lastFrameStates.reset();
  controllerHost.clear();
  localDataHost.clear();
  controllerChannel.clear();
  inputDescription.clear();
  controllerManaged = false;
  controllerSnapshot.reset();
  controllerProtocol.reset();
  sdk.reset();
  if (options.startupKind == DTrackStartupSelectionKind::ExplicitController) {
    ConnectManagedController();
  } else {
    ConnectPassive();
  }
}

void DTrackPublisherSession::State::ConnectManagedController() {
  if (options.controllerHost.empty()) {
    throw std::invalid_argument("controllerHost is required for explicit-controller mode");
  }
  controllerHost = options.controllerHost;
  sdk = std::make_unique<DTrackSDK>(controllerHost, options.dtrackPort, options.controllerCommandPort,
                                    options.receiveLimits);
  if (!sdk->IsDataInterfaceValid()) {
    throw std::runtime_error(DataPortFailureText(options.dtrackPort, sdk->DataInterfaceFailure()));
  }
  controllerProtocol.emplace(sdk.get());
  // An explicit local address is used as given. Otherwise one is resolved from the controller
  // host, which can yield no value or an empty one; both cases fail just below.
  std::optional<std::string> dataHost = options.localAddress;
  if (options.localAddress.empty()) {
    dataHost = ResolveLocalAddressForController(controllerHost);
  }
  if (!dataHost || dataHost->empty()) {
    throw std::runtime_error(
        "DTrack controller attach failed: could not resolve a local IPv4 address for controller '" + controllerHost +
        "'");
  }
  const std::string dataHostAddress = *dataHost;
  std::vector<std::string> candidates{dataHostAddress};
  // With no explicit address, every local IPv4 address also becomes a candidate. Sorting and
  // unique leave each address once: resolved A plus locals A and B become A, B.
  if (options.localAddress.empty()) {
    const std::vector<std::string> local = publisher_infrastructure::ListLocalIpv4Addresses();
    candidates.insert(candidates.end(), local.begin(), local.end());
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  // The bound port, so that "--dtrack-port 0" claims the port the system chose.
  const ManagedControllerSetupResult result =
      SetUpManagedControllerSession(*controllerProtocol, dataHostAddress, candidates, sdk->DataPort());
  for (const std::string& warning : result.warnings) {
    options.infoSink("DTrack controller session: " + warning);
  }
  if (!result.ok) {
    std::string message = "DTrack controller attach failed for '" + controllerHost + "': " + result.message;
    // The reason from the command interface is appended only when that interface is invalid and
    // reports a cause.
    if (const std::string why = sdk->CommandInterfaceFailure(); !sdk->IsCommandInterfaceValid() && !why.empty()) {
      message += ": " + why + " (no DTrack controller answers there; check --dtrack-server, or listen for frames " +
                 "without managing a controller with --dtrack-passive)";
    }
    throw std::runtime_error(message);
  }
  // These fields are set only after a successful attach. A failed attach leaves controllerSnapshot
  // empty, so Stop neither guards nor restores anything.
  controllerManaged = true;
  localDataHost = dataHostAddress;
  controllerChannel = result.channel;
  controllerSnapshot = result.snapshot;
  inputDescription =
      "controller '" + controllerHost + "' via local data host '" + localDataHost + "' channel " + controllerChannel;
  options.infoSink("DTrack controller attach: managing controller '" + controllerHost + "' via local data host '" +
                   localDataHost + "' on channel " + controllerChannel +
                   (result.reusedOutput ? " (reused existing output)" : " (claimed output)") +
                   (result.startedMeasurement ? ", started measurement" : ""));
}

void DTrackPublisherSession::State::ConnectPassive() {
  sdk = std::make_unique<DTrackSDK>(options.dtrackPort, options.receiveLimits);
  if (!sdk->IsDataInterfaceValid()) {
    throw std::runtime_error(DataPortFailureText(options.dtrackPort, sdk->DataInterfaceFailure()));
  }
  // The first passive report falls due one interval after the connect, starting from zero counts.
  passiveStatistics = DTrackPassiveStatistics{options.clock->Now() + kReportInterval, 0, false, false};
  inputDescription = "passive UDP listen on port " + std::to_string(sdk->DataPort());
}

void DTrackPublisherSession::State::PublishLoop() {
  // Any exception ends the loop and the thread. If a stop is already under way, for example an
  // interrupted receive or cancelled requests, it is dropped silently; otherwise it is recorded as
  // the session's first failure.
  while (!stopRequested) {
    try {
      PublishPass();
    } catch (const std::exception& error) {
      if (stopRequested) {
        return;  // a request that the stop cancelled
      }
      RecordFailure(error.what());
      options.errorSink(std::string("DTrack publish loop failed: ") + error.what());
      // Marks the loop as ended; the session itself is only shut down when Stop runs.
      stopRequested = true;
      return;
    }
  }
}

void DTrackPublisherSession::State::PublishPass() {
  // The wait is shortened while a layout is held back, so FlushLayout runs when that layout falls
  // due even if no frame arrives.
  if (sdk->Receive(ReceiveWait())) {
    HandleFrame();
  } else {
    HandleReceiveFailure();
  }
  // These steps run after every receive, whether it brought a frame or failed.
  ReportLeftOutDatagrams();
  FlushLayout(options.clock->Now());
  FlushPacedLines(false);
  DTrackStandardOutput().Drain();
  DTrackStandardError().Drain();
}

void DTrackPublisherSession::State::FlushPacedLines(bool whateverTheTime) {
  const auto now = options.clock->Now();
  // Pairs each pacer with its sink: descriptor and frame-state lines go to info, the rest to
  // error. Passing true at stop writes any held lines whatever their pacing.
  for (auto [pacer, sink] : {std::pair{&descriptorLines, &options.infoSink}, std::pair{&frameStateLines, &options.infoSink},
                             std::pair{&deviceLimitLines, &options.errorSink},
                             std::pair{&leftOutDatagramLines, &options.errorSink},
                             std::pair{&networkErrorLines, &options.errorSink},
                             std::pair{&parseErrorLines, &options.errorSink}}) {
    if (whateverTheTime) {
      pacer->FlushNow(*sink);
    } else {
      pacer->Flush(now, *sink);
    }
  }
}

void DTrackPublisherSession::State::HandleFrame() {
  ++frameCounter;
  // Only passive sessions count packets. Setting seen and clearing warned before Report means a
  // returning stream ends the silence warning.
  if (passiveStatistics) {
    passiveStatistics->seen = true;
    passiveStatistics->warned = false;
    ++passiveStatistics->packetCount;
    passiveStatistics->Report(sdk->DataPort(), options);
  }
  std::vector<DTrackDeviceSample> samples = SnapshotDTrackFrame(*sdk);
  const auto now = options.clock->Now();
  // The trim happens before the layout and states are built, so the descriptor and the envelopes
  // cover only the kept devices.
  if (const std::size_t leftOut = KeepDevicesWithinLimit(samples, options.maxDevices); leftOut > 0) {
    deviceLimitLines.Offer("DTrack device limit reached: " + std::to_string(leftOut) +
                               " device(s) of this frame left out; at most " + std::to_string(options.maxDevices) +
                               " devices of a frame are published",
                           now, options.errorSink);
  }
  std::vector<DTrackDeviceInfo> layout = BuildDTrackDeviceLayout(samples);
  std::vector<DTrackDeviceFrameState> states = BuildDTrackFrameStates(samples);
  OfferLayout(layout, now);
  if (!lastFrameStates || states != *lastFrameStates) {
    // Captures states by copy because the next line moves them into lastFrameStates.
    frameStateLines.Offer([states] { return DescribeDTrackFrameStates(states); }, now, options.infoSink);
    lastFrameStates = std::move(states);
  }
  // Hybrid sessions send the frame in one batch through the client; the other mode hands each
  // envelope to the local server.
  if (mode == DTrackSessionMode::HybridRemote) {
    PublishDTrackFrameRemote(*targets.client, frameCounter, layout, samples, options.publisherName);
  } else {
    PublishDTrackFrame(frameCounter, layout, samples, [this](contracts::StreamEnvelope envelope) {
      PublishEnvelopeLocal(*server, std::move(envelope), options.publisherName);
    });
  }
}

void DTrackPublisherSession::State::OfferLayout(const std::vector<DTrackDeviceInfo>& layout,
                                               std::chrono::steady_clock::time_point now) {
  // Example: layout X is published at 0 ms and Y arrives at 30 ms, so Y is held. X returns at 50
  // ms and matches lastLayout, which drops the held Y. Y arrives again at 120 ms and is published
  // at once, since 120 ms is past the 100 ms interval.
  if (layout == lastLayout) {
    pendingLayout.reset();  // back to what readers have
  } else if (lastDescriptorPublished && now - *lastDescriptorPublished < kDescriptorInterval) {
    pendingLayout = layout;
  } else {
    PublishLayout(layout, now);
  }
}

void DTrackPublisherSession::State::FlushLayout(std::chrono::steady_clock::time_point now) {
  // A held layout implies that a descriptor was published before, so lastDescriptorPublished holds
  // a value here.
  if (pendingLayout && now - *lastDescriptorPublished >= kDescriptorInterval) {
    PublishLayout(std::move(*pendingLayout), now);
  }
}

void DTrackPublisherSession::State::PublishLayout(std::vector<DTrackDeviceInfo> layout,
                                                 std::chrono::steady_clock::time_point now) {
  server->PublishSourceDescriptor(kDTrackSourceId, BuildDTrackSourceDescriptor(layout), SourceServerUrl());
  options.descriptorPublished();
  descriptorLines.Offer(DescribeDTrackDescriptor(layout), now, options.infoSink);
  // The layout is recorded only after the server call returns, so a throwing publish leaves the
  // previous layout in place.
  lastLayout = std::move(layout);
  pendingLayout.reset();
  lastDescriptorPublished = now;
}

// A held layout must go out once its interval has passed, whether more frames come or not.
std::chrono::milliseconds DTrackPublisherSession::State::ReceiveWait() const {
  // Without a held layout the full data timeout applies. Otherwise the wait is the time until the
  // layout falls due, rounded up and clamped between 1 ms and kDTrackDataTimeout. Example: 40.3 ms
  // after the last publish, 59.7 ms remain, giving a 60 ms wait; an overdue layout gets 1 ms.
  if (!pendingLayout) {
    return kDTrackDataTimeout;
  }
  const auto due = *lastDescriptorPublished + kDescriptorInterval - options.clock->Now();
  return std::clamp(std::chrono::ceil<std::chrono::milliseconds>(due), std::chrono::milliseconds(1),
                    kDTrackDataTimeout);
}

void DTrackPublisherSession::State::ReportLeftOutDatagrams() {
  const std::int64_t leftOut = sdk->TakeLeftOutDatagramCount();
  if (leftOut == 0) {
    return;
  }
  // Made only when the pacer writes it: while datagrams are being left out, most passes' lines are held and replaced.
  leftOutDatagramLines.Offer(
      [this, leftOut] {
        const DTrackReceiveLimits& limits = options.receiveLimits;
        return "DTrack receive backlog full: " + std::to_string(leftOut) + " datagram(s) left out; at most " +
               std::to_string(limits.maxDatagramsPerSender) + " datagrams (" +
               std::to_string(limits.maxBytesPerSender) + " bytes) of each of " + std::to_string(limits.maxSenders) +
               " senders wait to be published";
      },
      options.clock->Now(), options.errorSink);
}

void DTrackPublisherSession::State::HandleReceiveFailure() {
  // A timeout only drives passive reports, a network error pauses the publish thread, a parse
  // error is only reported, and None does nothing.
  switch (sdk->LastDataError()) {
    case DTrackDataError::Timeout:
      if (passiveStatistics) {
        passiveStatistics->Report(sdk->DataPort(), options);
      }
      break;
    case DTrackDataError::Network:
      networkErrorLines.Offer("DTrack network error", options.clock->Now(), options.errorSink);
      options.pause(kNetworkErrorPause);
      break;
    case DTrackDataError::Parse:
      parseErrorLines.Offer("DTrack parse error", options.clock->Now(), options.errorSink);
      break;
    case DTrackDataError::None:
      break;
  }
}

void DTrackPublisherSession::State::RecordFailure(const std::string& text) { failure.Record(text); }

void DTrackPublisherSession::State::RestoreController() {
  // A restore happens only after a successful attach. If a second signal came in during it,
  // RestoreController reports and exits before the restore results are written.
  if (controllerProtocol && controllerSnapshot) {
    std::vector<std::string> errors;
    const bool restored = RestoreControllerState(*controllerProtocol, *controllerSnapshot, &errors);
    if (restoreCutShort) {
      ReportCutShortRestoreAndExit();
    }
    for (const std::string& error : errors) {
      options.infoSink("DTrack controller restore: " + error);
    }
    if (restored) {
      options.infoSink("DTrack controller restore: restored channel " + controllerSnapshot->channel);
    } else {
      options.errorSink("DTrack controller restore failed for channel " + controllerSnapshot->channel);
    }
  }
  // Cleared so that a second Stop, such as the destructor's after an explicit stop, does not
  // restore again.
  controllerSnapshot.reset();
  controllerProtocol.reset();
}

// A second stop signal during the restore still ends the program at once, but only once the remaining restore
// commands are out and the user knows which of them the controller did not confirm: those settings may still be as
// this program left them.
void DTrackPublisherSession::State::ReportCutShortRestoreAndExit() {
  const std::vector<std::string> unconfirmed = sdk->UnconfirmedCommands();
  const std::string cut = "DTrack controller restore of channel " + controllerSnapshot->channel +
                          " cut short by a second stop signal";
  if (unconfirmed.empty()) {
    options.errorSink(cut + "; the controller confirmed every command");
  } else {
    options.errorSink(cut + "; the controller did not confirm these commands, so their settings may still be as "
                            "this program left them:");
    for (const std::string& command : unconfirmed) {
      options.errorSink("  " + command);
    }
  }
  DTrackStandardOutput().DrainWithin(kConsoleDrainAtStop);
  DTrackStandardError().DrainWithin(kConsoleDrainAtStop);
  // _Exit skips destructors and exit handlers, so the consoles are drained beforehand within a
  // bounded time.
  std::_Exit(1);
}

void DTrackPublisherSession::State::Stop() {
  // A stop that a signal asked for: until the controller is restored, a second signal must not end the program
  // without a word about what the controller was left with.
  const bool guardRestore = controllerSnapshot && publisher_infrastructure::IsStopRequested();
  if (guardRestore) {
    sdk->CutCommandsShortWhen(&restoreCutShort);
    platform::InstallStopSignalHandler(&HandleStopSignalDuringStop);
  }
  // Publishing stops first, so the publish thread no longer uses the SDK while restore commands go
  // out. The restore needs the SDK, which TearDown releases afterwards.
  StopPublishing();
  RestoreController();
  if (guardRestore) {
    // The usual handler is back in place. A flag that is still set here means the second signal
    // came after the restore had finished, so it now ends the program as a signal would.
    platform::InstallStopSignalHandler(&publisher_infrastructure::HandleStopSignal);
    if (restoreCutShort) {
      publisher_infrastructure::HandleStopSignal(SIGINT);  // came after the restore: ends the program as usual
    }
  }
  TearDown();
  DTrackStandardOutput().DrainWithin(kConsoleDrainAtStop);
  DTrackStandardError().DrainWithin(kConsoleDrainAtStop);
}

void DTrackPublisherSession::State::StopPublishing() {
  stopRequested.exchange(true);
  // A controller that has gone sends no frame that would end the publish thread's wait for one.
  if (sdk) {
    sdk->InterruptReceive();
  }
  // A remote server that does not answer must not hold up the stop for the client's whole time-out.
  if (targets.client) {
    targets.client->CancelRequests();
  }
  if (publishThread.joinable()) {
    publishThread.join();
  }
  // The source is withdrawn only after the thread has joined, so no frame is published after the
  // withdrawal.
  if (server != nullptr) {
    // Stop also runs from the destructor: a failed withdrawal is reported, never thrown.
    try {
      server->UnpublishSource(kDTrackSourceId);
    } catch (const std::exception& error) {
      options.errorSink(std::string("DTrack source withdrawal failed: ") + error.what());
    }
  }
  FlushPacedLines(true);
}

void DTrackPublisherSession::State::TearDown() {
  // The server pointer is cleared before targets.Close because it points into the targets.
  sdk.reset();
  passiveStatistics.reset();
  lastLayout.clear();
  pendingLayout.reset();
  lastDescriptorPublished.reset();
  lastFrameStates.reset();
  server = nullptr;
  targets.Close();
  running = false;
}

DTrackPublisherSession::DTrackPublisherSession(std::unique_ptr<State> state)
    : SessionHandle(std::move(state), "DTrack publisher session is not started") {}

std::unique_ptr<DTrackPublisherSession> DTrackPublisherSession::StartOwnedServer(
    DTrackPublisherSessionOptions options) {
  // If the start throws, the state is destroyed here, and its destructor stops and releases
  // whatever had already started.
  auto state = std::make_unique<State>(std::move(options));
  state->StartOwnedServer();
  return std::unique_ptr<DTrackPublisherSession>(new DTrackPublisherSession(std::move(state)));
}

std::unique_ptr<DTrackPublisherSession> DTrackPublisherSession::StartHybridRemote(
    DTrackPublisherSessionOptions options) {
  auto state = std::make_unique<State>(std::move(options));
  state->StartHybridRemote();
  return std::unique_ptr<DTrackPublisherSession>(new DTrackPublisherSession(std::move(state)));
}

}  // namespace nuvesta::distributed::dtrack_publisher

// Instantiates SessionHandle for this state and status in this file, where State is a complete
// type.
template class nuvesta::distributed::publisher_infrastructure::SessionHandle<
    nuvesta::distributed::dtrack_publisher::DTrackPublisherSessionState,
    nuvesta::distributed::dtrack_publisher::DTrackPublisherSessionStatus>;
