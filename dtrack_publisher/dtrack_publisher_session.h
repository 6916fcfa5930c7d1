#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "contracts/stream_envelope.h"
#include "dtrack_publisher/controller/dtrack_command_channel.h"
#include "dtrack_publisher/controller/dtrack_datagram_queue.h"
#include "dtrack_publisher/dtrack_frame_mapping.h"
#include "dtrack_publisher/dtrack_publisher_options.h"
#include "heartbeats/heartbeat_transport.h"
#include "platform/clock.h"
#include "publisher_infrastructure/program/session_handle.h"
#include "publisher_infrastructure/startup_target.h"

namespace nuvesta::distributed::runtime::server {
class NuvestaServer;
}  // namespace nuvesta::distributed::runtime::server

namespace nuvesta::distributed::runtime::client {
class NuvestaClient;
}  // namespace nuvesta::distributed::runtime::client

namespace nuvesta::distributed::dtrack_publisher {

enum class DTrackStartupSelectionKind : std::int32_t {
  Passive = 0,             // listen for DTrack UDP frames only
  ExplicitController = 1,  // manage the controller at controllerHost
};

struct DTrackStartupSelection {
  DTrackStartupSelectionKind kind = DTrackStartupSelectionKind::Passive;
  std::string controllerHost;  // empty for Passive

  friend bool operator==(const DTrackStartupSelection&, const DTrackStartupSelection&) = default;
};

using DTrackSessionSink = std::function<void(const std::string&)>;

// The most devices published from one frame; the devices of a frame beyond it are left out. A controller has at
// most a few hundred devices of each family; the bound keeps a broken or hostile sender from making one frame
// into more streams than that.
inline constexpr std::size_t kDTrackMaxDevices = 1024;

// Writes the text and a line feed to standard output, or to standard error, without ever waiting on the stream
// (see DTrackConsoleStream).
void WriteDTrackInfoLine(const std::string& text);
void WriteDTrackErrorLine(const std::string& text);
// Blocks the calling thread for the duration.
void SleepFor(std::chrono::milliseconds duration);

struct DTrackPublisherSessionOptions {
  std::string bindHost = "0.0.0.0";
  std::uint16_t port = 0;
  std::string publisherName = "DTrack";
  bool ownsServer = true;
  heartbeats::HeartbeatTransport heartbeatTransport = heartbeats::HeartbeatTransport::Multicast;
  std::uint16_t heartbeatPort = heartbeats::kDefaultHeartbeatPort;
  std::string remoteServerUrl;
  std::uint16_t dtrackPort = 5000;
  DTrackStartupSelectionKind startupKind = DTrackStartupSelectionKind::Passive;
  std::string controllerHost;
  std::string localAddress;
  DTrackSessionSink infoSink = WriteDTrackInfoLine;
  DTrackSessionSink errorSink = WriteDTrackErrorLine;
  std::size_t maxDevices = kDTrackMaxDevices;
  // How many received datagrams wait to be published, and from how many senders (DTrackDatagramQueue).
  DTrackReceiveLimits receiveLimits;
  // For tests: the controller's command port, the clock of the statistics and of the log-line pacing, the
  // publish loop's pause after a network error, and a call after each publication of the source descriptor.
  std::uint16_t controllerCommandPort = kDTrackCommandPort;
  const platform::ISteadyClock* clock = &platform::SystemSteadyClock();
  std::function<void(std::chrono::milliseconds)> pause = SleepFor;
  std::function<void()> descriptorPublished = [] {};
};

DTrackPublisherSessionOptions BuildSessionOptions(const DTrackPublisherOptions& options,
                                                  const DTrackStartupSelection& selection,
                                                  const publisher_infrastructure::SelectedTarget& target);

enum class DTrackSessionMode : std::int32_t {
  OwnedServer = 0,   // the capability host is the target server
  HybridRemote = 2,  // an own capability host plus a client to a remote target server
};

struct DTrackPublisherSessionStatus {
  DTrackSessionMode mode = DTrackSessionMode::OwnedServer;
  std::string capabilityHostUrl;
  std::string targetServerUrl;
  std::string inputDescription;
};

// Passive mode's packet report, written every 10 s.
struct DTrackPassiveStatistics {
  std::chrono::steady_clock::time_point nextReport;
  std::int64_t packetCount = 0;
  bool seen = false;    // a packet arrived since the session started
  bool warned = false;  // the silence line was written

  void Report(std::uint16_t dataPort, const DTrackPublisherSessionOptions& options);
};

// Publishes the envelope into the process's own server, stamped with the source and an empty timestamp for the
// server to fill.
void PublishEnvelopeLocal(runtime::server::NuvestaServer& server, contracts::StreamEnvelope envelope,
                          const std::string& source);

using DTrackEnvelopePublisher = std::function<void(contracts::StreamEnvelope)>;

// The envelopes of one frame: per layout entry its pose, then its buttons, then its axes, each handed to publish
// as soon as it is built.
void PublishDTrackFrame(std::int64_t frameId, const std::vector<DTrackDeviceInfo>& layout,
                        const std::vector<DTrackDeviceSample>& samples, const DTrackEnvelopePublisher& publish);
// The frame's envelopes, stamped with the publisher name, POSTed side by side: each stream keeps to one kept-alive
// connection, so its envelopes stay in order. The first failure in the walk's order throws.
void PublishDTrackFrameRemote(const runtime::client::NuvestaClient& client, std::int64_t frameId,
                              const std::vector<DTrackDeviceInfo>& layout,
                              const std::vector<DTrackDeviceSample>& samples, const std::string& publisherName);

// The running core of dtrack-publisher: the capability host with the source "dtrack", the DTrack kit, in hybrid
// mode a client to the remote server, and the publish thread.
struct DTrackPublisherSessionState;

class DTrackPublisherSession
    : public publisher_infrastructure::SessionHandle<DTrackPublisherSessionState, DTrackPublisherSessionStatus> {
 public:
  using State = DTrackPublisherSessionState;

  // Both return a running session or throw, leaving nothing running.
  static std::unique_ptr<DTrackPublisherSession> StartOwnedServer(DTrackPublisherSessionOptions options);
  static std::unique_ptr<DTrackPublisherSession> StartHybridRemote(DTrackPublisherSessionOptions options);

  // HasFailed, FailureMessage, GetStatus (throws std::runtime_error "DTrack publisher session is not started" once
  // stopped) and Stop (which also restores a managed controller) come from the handle.

 private:
  explicit DTrackPublisherSession(std::unique_ptr<State> state);
};

}  // namespace nuvesta::distributed::dtrack_publisher

extern template class nuvesta::distributed::publisher_infrastructure::SessionHandle<
    nuvesta::distributed::dtrack_publisher::DTrackPublisherSessionState,
    nuvesta::distributed::dtrack_publisher::DTrackPublisherSessionStatus>;
