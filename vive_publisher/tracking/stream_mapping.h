#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/nuvesta_client.h"
#include "contracts/stream_envelope.h"
#include "server/nuvesta_server.h"
#include "vive_publisher/tracking/tracking_source.h"

namespace nuvesta::distributed::vive_publisher {

// The streams of one controller's frames, in envelope order.
struct ControllerStreamNames {
  std::string gripPose;
  std::string aimPose;
  std::string squeezeClick;
  std::string menuClick;
  std::string triggerClick;
  std::string triggerValue;
  std::string trackpadX;
  std::string trackpadY;
  std::string trackpadClick;
  std::string trackpadTouch;
};

// "vive-<side>-grip-pose" and so on, for the side "left" or "right".
ControllerStreamNames MakeControllerStreamNames(std::string_view side);
const ControllerStreamNames& LeftControllerStreamNames();
const ControllerStreamNames& RightControllerStreamNames();

inline constexpr const char* kHeadPoseStreamName = "vive-head-pose";

// Grip pose, the aim pose when the set has one, then the clicks, values and trackpad frames.
void AppendControllerEnvelopes(std::vector<contracts::StreamEnvelope>& envelopes, const ControllerFrameSet& frames,
                               const ControllerStreamNames& names);

// Publishing order: "vive-head-pose", the left controller, the right controller, then the extras in their order.
// The rvalue form moves the extras instead of copying their payloads.
std::vector<contracts::StreamEnvelope> SnapshotToEnvelopes(const TrackingSnapshot& snapshot);
std::vector<contracts::StreamEnvelope> SnapshotToEnvelopes(TrackingSnapshot&& snapshot);

using EnvelopePublisher = std::function<void(contracts::StreamEnvelope)>;

// Hands every envelope of the snapshot, in publishing order, to publish: each rebuilt through the validating
// factories with the publisher name as source and an empty timestamp, which the receiving server stamps, and
// handed over, so that no payload is copied. The first failure ends the call; the envelopes after it are not
// published.
void PublishSnapshotEnvelopes(TrackingSnapshot snapshot, const std::string& publisherName,
                              const EnvelopePublisher& publish);

// Into the process's own server.
void PublishSnapshotLocal(runtime::server::NuvestaServer& server, TrackingSnapshot snapshot,
                          const std::string& publisherName);
// The snapshot's envelopes in publishing order, each rebuilt as PublishSnapshotEnvelopes does, all before any
// is published.
std::vector<contracts::StreamEnvelope> SnapshotEnvelopesForPublisher(TrackingSnapshot snapshot,
                                                                     const std::string& publisherName);
// Into a remote server, one POST per envelope, the streams side by side (NuvestaClient::PublishStreams).
void PublishSnapshotRemote(const runtime::client::NuvestaClient& client, TrackingSnapshot snapshot,
                           const std::string& publisherName);

// Into a remote server as PublishSnapshotRemote does, with the POSTs of up to four snapshots in flight while the next
// snapshot is polled and encoded: a round trip may then take up to four periods without the publisher falling
// behind, so a few slow rounds (a thread on either side held back for a few milliseconds) do not cost a sample.
// Each stream keeps its connection, so its envelopes still arrive in order.
class RemoteSnapshotPublisher {
 public:
  static constexpr std::size_t kMaxSnapshotsInFlight = 4;

  // The client must outlive the publisher.
  RemoteSnapshotPublisher(const runtime::client::NuvestaClient& client, std::string publisherName);

  // Encodes the snapshot; with kMaxSnapshotsInFlight on their way, waits for the answers of the oldest; then sends
  // this one without waiting for its own. The oldest snapshot's first failure throws as PublishSnapshotRemote would,
  // and this snapshot is not sent.
  void Publish(TrackingSnapshot snapshot);

 private:
  const runtime::client::NuvestaClient& client_;
  const std::string publisherName_;
  std::deque<runtime::client::PendingPublishes> inFlight_;
};
}  // namespace nuvesta::distributed::vive_publisher
