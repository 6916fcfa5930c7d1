#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contracts/stream_envelope.h"
#include "platform/clock.h"
#include "server/runtime/runtime_options.h"
#include "server/runtime/subscription_handle.h"
#include "server/streams/published_envelope.h"

namespace nuvesta::distributed::runtime::server {

// Why a stream subscription ended by itself.
struct StreamSubscriberDisconnect {
  // "overload"; or "handler_error", alone or followed by ": " and the handler's failure text.
  std::string reason;
  // The subscriber's queue-full drops over its whole life.
  std::int32_t droppedFrames = 0;
  std::chrono::system_clock::time_point at;
};

struct StreamSubscriptionOptions {
  // The most deliveries per second; only a value greater than 0 limits.
  std::optional<double> maxRateHz;
  // Called once when the subscription ends by itself, never for an ordinary release. It runs on the publishing
  // thread for an overload and on the delivering thread for a handler failure, and must not throw.
  std::function<void(const StreamSubscriberDisconnect&)> onDisconnect;
  // For a handler that never blocks and returns at once (one that hands the frame to a bounded socket queue): it
  // runs on a publishing thread instead of a delivery thread of the subscriber's own, which saves a thread wake
  // and a thread switch per frame. A handler that may block (a relay, a sink connection) must leave this off,
  // so that it never holds up a publisher or another subscriber.
  bool deliverOnPublishingThread = false;
};

// Called one frame at a time, in publish order: on the subscriber's own delivery thread, or on a publishing thread
// for a subscription that asks for it.
using StreamHandler = std::function<void(const PublishedEnvelopePtr&)>;

// Whether a published source or sink of the server announces a stream of this name. Such streams are never refused
// for a full stream registry: the server's own sources publish them whatever others have published.
using AnnouncedStreamTest = std::function<bool(const std::string& streamName)>;

struct StreamListEntry {
  std::string streamName;
  std::string payloadType;

  bool operator==(const StreamListEntry&) const = default;
};

// The server's fan-out of named streams. Each subscriber has a bounded queue and a delivery thread of its own (or,
// for a handler that never blocks, delivery on the publishing thread), so publishers never wait for consumers: a
// full queue drops its oldest frame, a subscriber that keeps overflowing is closed as "overload", and a rate limit
// discards frames that come too soon. All members may be called from any thread.
class ServerStreamRuntime {
 public:
  class Subscriber;

  // The clock paces rate-limited subscribers, read once per delivered frame; it must outlive the runtime. The
  // announced-stream test is called without any lock of the runtime held, only for a new pair past the limit.
  explicit ServerStreamRuntime(ServerRuntimeOptions options,
                               const platform::ISteadyClock& clock = platform::SystemSteadyClock(),
                               AnnouncedStreamTest isAnnounced = {});
  // Stops every subscriber that is still running and joins its thread.
  ~ServerStreamRuntime();

  ServerStreamRuntime(const ServerStreamRuntime&) = delete;
  ServerStreamRuntime& operator=(const ServerStreamRuntime&) = delete;

  // Clones the envelope once (validating it), stamps an empty timestamp with the current UTC time, records the
  // (stream name, payload type) pair and queues the clone to every subscriber of the stream. The caller's envelope
  // is left as it was and shares nothing with what subscribers receive. A name or payload type longer than its
  // limit, and a new pair while the registry is full of streams that all have readers, throw LimitExceeded before
  // anything is recorded or queued.
  void Publish(const contracts::StreamEnvelope& envelope);
  // The same for an envelope that the caller hands over: it is validated and published as it is, its payload
  // never copied, and the one given is left moved from.
  void Publish(contracts::StreamEnvelope&& envelope);
  // The same for an envelope that came in through a relay, with where it was published before and its number.
  void Publish(contracts::StreamEnvelope&& envelope, RelayHistory history);

  // The subscription receives the frames published after it was made. The handle may outlive the runtime. A name
  // longer than maxStreamNameBytes throws LimitExceeded.
  std::unique_ptr<RuntimeSubscriptionHandle> Subscribe(const std::string& streamName, StreamHandler handler,
                                                       StreamSubscriptionOptions options);
  // Ends the subscription: the frames already queued are delivered, then its delivery ends (its thread is joined).
  // Called from that subscription's own handler it returns at once and the runtime joins the thread later.
  void Unsubscribe(const std::string& streamName, std::uint64_t subscriptionId);

  // Every (stream name, payload type) published and not forgotten, ordered by stream name, then payload type. A
  // pair is forgotten only to make room for a new one in a full registry: the pair without readers whose last
  // publish (or last reader leaving) lies furthest back.
  std::vector<StreamListEntry> ListStreams() const;
  // The stream's subscriptions that have not been released, overloaded ones included.
  std::size_t SubscriptionCount(const std::string& streamName) const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace nuvesta::distributed::runtime::server
