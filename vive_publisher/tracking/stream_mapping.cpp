/*
 * Turns one tracking snapshot into stream envelopes in a fixed order (head, left controller, right
 * controller, extras) and publishes them in one of three ways. Each envelope can be rebuilt and
 * handed to a callback one by one, as for the local server. All can be rebuilt first and sent to a
 * remote client in one call. Or, through RemoteSnapshotPublisher, they can be prepared as a batch
 * whose send is queued behind at most four earlier batches still awaiting answers.
 */
#include "vive_publisher/tracking/stream_mapping.h"

#include <utility>

namespace nuvesta::distributed::vive_publisher {
namespace {

using contracts::StreamEnvelope;

// Head pose plus ten frames per controller.
constexpr std::size_t kFixedEnvelopeCount = 21;

std::vector<StreamEnvelope> FixedEnvelopes(const TrackingSnapshot& snapshot, std::size_t extraCount) {
  std::vector<StreamEnvelope> envelopes;
  // Space is reserved for all 21 fixed envelopes plus the extras; when a controller has no aim
  // pose only 20 fixed ones are pushed, so one slot stays unused.
  envelopes.reserve(kFixedEnvelopeCount + extraCount);
  envelopes.push_back(contracts::MakeTrackedPoseFrameEnvelope(kHeadPoseStreamName, snapshot.head));
  AppendControllerEnvelopes(envelopes, snapshot.left, LeftControllerStreamNames());
  AppendControllerEnvelopes(envelopes, snapshot.right, RightControllerStreamNames());
  return envelopes;
}

// The envelope again, from its own parts, with the publisher as source and no timestamp.
StreamEnvelope RebuildForPublisher(StreamEnvelope&& envelope, const std::string& publisherName) {
  envelope.source = publisherName;
  // The timestamp is cleared so that the receiving server stamps the time.
  envelope.timestamp.clear();
  return contracts::RebuildStreamEnvelope(std::move(envelope));
}

}  // namespace

ControllerStreamNames MakeControllerStreamNames(std::string_view side) {
  const std::string prefix = "vive-" + std::string(side) + "-";
  // The brace list fills ControllerStreamNames in field order, so the two must stay in the same
  // order; for "left" the first name is "vive-left-grip-pose".
  return {prefix + "grip-pose",      prefix + "aim-pose",      prefix + "squeeze-click", prefix + "menu-click",
          prefix + "trigger-click",  prefix + "trigger-value", prefix + "trackpad-x",    prefix + "trackpad-y",
          prefix + "trackpad-click", prefix + "trackpad-touch"};
}

const ControllerStreamNames& LeftControllerStreamNames() {
  // The names are built once, on the first call, and the returned reference stays valid for the
  // rest of the program.
  static const ControllerStreamNames names = MakeControllerStreamNames("left");
  return names;
}

const ControllerStreamNames& RightControllerStreamNames() {
  static const ControllerStreamNames names = MakeControllerStreamNames("right");
  return names;
}

void AppendControllerEnvelopes(std::vector<StreamEnvelope>& envelopes, const ControllerFrameSet& frames,
                               const ControllerStreamNames& names) {
  envelopes.push_back(contracts::MakeTrackedPoseFrameEnvelope(names.gripPose, frames.grip));
  if (frames.aim) {
    envelopes.push_back(contracts::MakeTrackedPoseFrameEnvelope(names.aimPose, *frames.aim));
  }
  envelopes.push_back(contracts::MakeButtonInputFrameEnvelope(names.squeezeClick, frames.squeezeClick));
  envelopes.push_back(contracts::MakeButtonInputFrameEnvelope(names.menuClick, frames.menuClick));
  envelopes.push_back(contracts::MakeButtonInputFrameEnvelope(names.triggerClick, frames.triggerClick));
  envelopes.push_back(contracts::MakeScalarInputFrameEnvelope(names.triggerValue, frames.triggerValue));
  envelopes.push_back(contracts::MakeScalarInputFrameEnvelope(names.trackpadX, frames.trackpadX));
  envelopes.push_back(contracts::MakeScalarInputFrameEnvelope(names.trackpadY, frames.trackpadY));
  envelopes.push_back(contracts::MakeButtonInputFrameEnvelope(names.trackpadClick, frames.trackpadClick));
  envelopes.push_back(contracts::MakeButtonInputFrameEnvelope(names.trackpadTouch, frames.trackpadTouch));
}

std::vector<StreamEnvelope> SnapshotToEnvelopes(const TrackingSnapshot& snapshot) {
  std::vector<StreamEnvelope> envelopes = FixedEnvelopes(snapshot, snapshot.extras.size());
  envelopes.insert(envelopes.end(), snapshot.extras.begin(), snapshot.extras.end());
  return envelopes;
}

std::vector<StreamEnvelope> SnapshotToEnvelopes(TrackingSnapshot&& snapshot) {
  std::vector<StreamEnvelope> envelopes = FixedEnvelopes(snapshot, snapshot.extras.size());
  // The extras are moved one by one, so their payloads are not copied as they are by the insert in
  // the const overload.
  for (StreamEnvelope& extra : snapshot.extras) {
    envelopes.push_back(std::move(extra));
  }
  return envelopes;
}

std::vector<StreamEnvelope> SnapshotEnvelopesForPublisher(TrackingSnapshot snapshot,
                                                          const std::string& publisherName) {
  // Every envelope is rebuilt before the vector is returned, so a rebuild that throws leaves the
  // caller with nothing to publish.
  std::vector<StreamEnvelope> envelopes = SnapshotToEnvelopes(std::move(snapshot));
  for (StreamEnvelope& envelope : envelopes) {
    envelope = RebuildForPublisher(std::move(envelope), publisherName);
  }
  return envelopes;
}

void PublishSnapshotEnvelopes(TrackingSnapshot snapshot, const std::string& publisherName,
                              const EnvelopePublisher& publish) {
  // Unlike SnapshotEnvelopesForPublisher, each envelope is rebuilt just before it is published, so
  // a failure leaves the earlier envelopes already published.
  for (StreamEnvelope& envelope : SnapshotToEnvelopes(std::move(snapshot))) {
    publish(RebuildForPublisher(std::move(envelope), publisherName));
  }
}

void PublishSnapshotLocal(runtime::server::NuvestaServer& server, TrackingSnapshot snapshot,
                          const std::string& publisherName) {
  PublishSnapshotEnvelopes(std::move(snapshot), publisherName,
                           [&server](StreamEnvelope envelope) { server.PublishStream(std::move(envelope)); });
}

void PublishSnapshotRemote(const runtime::client::NuvestaClient& client, TrackingSnapshot snapshot,
                           const std::string& publisherName) {
  client.PublishStreams(SnapshotEnvelopesForPublisher(std::move(snapshot), publisherName));
}

RemoteSnapshotPublisher::RemoteSnapshotPublisher(const runtime::client::NuvestaClient& client,
                                                 std::string publisherName)
    : client_(client), publisherName_(std::move(publisherName)) {}

void RemoteSnapshotPublisher::Publish(TrackingSnapshot snapshot) {
  // Encoding happens before any wait, so it overlaps with the batches still in flight.
  runtime::client::PreparedPublishes batch =
      client_.PreparePublishes(SnapshotEnvelopesForPublisher(std::move(snapshot), publisherName_));
  // Example: on the fifth call four batches are queued, so the first one's answers are awaited and
  // that batch is dropped before this one is sent; if Wait throws, this batch is never sent.
  while (inFlight_.size() >= kMaxSnapshotsInFlight) {
    inFlight_.front().Wait();
    inFlight_.pop_front();
  }
  inFlight_.push_back(client_.SendPublishes(std::move(batch)));
}

}  // namespace nuvesta::distributed::vive_publisher
