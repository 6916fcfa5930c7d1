#include "server/streams/stream_runtime.h"

#include <algorithm>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "contracts/json_helpers.h"
#include "server/runtime/server_limits.h"
#include "server/streams/stream_subscriber.h"
#include "web/server/server_websocket.h"

namespace nuvesta::distributed::runtime::server {
namespace {

using SubscriberPtr = std::shared_ptr<ServerStreamRuntime::Subscriber>;

struct FanOutEntry {
  std::uint64_t id = 0;
  SubscriberPtr subscriber;
};

using FanOutList = std::vector<FanOutEntry>;

// A stream's subscribers in subscription order (so by id). Subscribe and unsubscribe change `entries` in place; a
// publish takes `published`, a copy that never changes, under the lock and enqueues after releasing it. The copy is
// made by the first publish after a change: a crowd of readers subscribing between two publishes then costs one copy
// of the list rather than one each, which made the crowd's subscribing quadratic under the lock the publishes need.
struct StreamFanOut {
  FanOutList entries;
  std::shared_ptr<const FanOutList> published;  // empty after a change
};

// Orders (stream name, payload type) pairs and finds an envelope's pair without building one.
struct StreamNameThenPayloadType {
  using is_transparent = void;

  template <typename Left, typename Right>
  bool operator()(const Left& left, const Right& right) const {
    return Key(left) < Key(right);
  }

 private:
  template <typename Stream>
  static std::pair<std::string_view, std::string_view> Key(const Stream& stream) {
    return {stream.streamName, stream.payloadType};
  }
};

}  // namespace

class ServerStreamRuntime::Impl {
 public:
  Impl(ServerRuntimeOptions options, const platform::ISteadyClock& clock, AnnouncedStreamTest isAnnounced)
      : options_(std::move(options)), clock_(clock), isAnnounced_(std::move(isAnnounced)) {}

  void RequireStreamNameWithinLimit(const std::string& streamName) const {
    RequireTextWithin(streamName, "streamName", "maxStreamNameBytes", options_.maxStreamNameBytes);
  }

  void RequirePayloadTypeWithinLimit(const std::string& payloadType) const {
    RequireTextWithin(payloadType, "payloadType", "maxStreamPayloadTypeBytes", options_.maxStreamPayloadTypeBytes);
  }

  // Records the stream and returns its subscribers, if any. A new pair while the registry is full and every pair in
  // it has readers throws, unless the server's own sources announce its stream.
  std::shared_ptr<const FanOutList> RecordPublish(const contracts::StreamEnvelope& envelope) {
    {
      std::lock_guard lock(mutex_);
      if (TryRecordLocked(envelope)) {
        return FanOutLocked(envelope.streamName);
      }
    }
    // Asked without the lock: the test reads the published registry, which has a lock of its own.
    if (!isAnnounced_ || !isAnnounced_(envelope.streamName)) {
      throw LimitExceeded::TooMany("No room for stream '" + envelope.streamName + "'", "maxPublishedStreams",
                                   options_.maxPublishedStreams);
    }
    std::lock_guard lock(mutex_);
    if (!MarkUsedLocked(envelope)) {
      RememberLocked(envelope);
    }
    return FanOutLocked(envelope.streamName);
  }

  std::uint64_t Add(const std::string& streamName, StreamHandler handler, StreamSubscriptionOptions options) {
    auto subscriber = std::make_shared<Subscriber>(std::move(handler), std::move(options),
                                                   options_.streamQueueCapacity, options_.streamMaxDroppedFrames,
                                                   clock_);
    std::vector<SubscriberPtr> finished;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      id = nextSubscriptionId_++;
      owned_.emplace(id, OwnedSubscriber{streamName, subscriber});
      StreamFanOut& fanOut = fanOut_[streamName];
      fanOut.entries.push_back({id, std::move(subscriber)});
      fanOut.published.reset();
      finished = TakeFinishedRetiredLocked();
    }
    StopAll(finished);
    return id;
  }

  void Unsubscribe(const std::string& streamName, std::uint64_t id) {
    SubscriberPtr subscriber;
    {
      std::lock_guard lock(mutex_);
      const auto owned = owned_.find(id);
      if (owned == owned_.end() || owned->second.streamName != streamName) {
        return;
      }
      subscriber = std::move(owned->second.subscriber);
      owned_.erase(owned);
      RemoveFromFanOutLocked(streamName, id);
      if (subscriber->IsOnDeliveryThread()) {
        // A handler releasing its own subscription: its thread cannot join itself, so the runtime does later.
        retired_.push_back(subscriber);
      }
    }
    subscriber->Stop();
  }

  // Takes a closed subscriber out of the stream's fan-out without waiting for it: its thread still delivers
  // what is queued, and is joined by whoever owns the subscription.
  void RemoveFromFanOut(const std::string& streamName, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    RemoveFromFanOutLocked(streamName, id);
  }

  std::vector<StreamListEntry> ListStreams() {
    std::lock_guard lock(mutex_);
    std::vector<StreamListEntry> streams;
    streams.reserve(publishedStreams_.size());
    for (const auto& [stream, use] : publishedStreams_) {
      streams.push_back(stream);
    }
    return streams;
  }

  std::size_t SubscriptionCount(const std::string& streamName) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(owned_.begin(), owned_.end(), [&streamName](const auto& entry) {
      return entry.second.streamName == streamName;
    }));
  }

  void Shutdown() {
    std::vector<SubscriberPtr> running;
    {
      std::lock_guard lock(mutex_);
      fanOut_.clear();
      for (auto& [id, owned] : owned_) {
        running.push_back(std::move(owned.subscriber));
      }
      owned_.clear();
      running.insert(running.end(), retired_.begin(), retired_.end());
      retired_.clear();
    }
    StopAll(running);
  }

 private:
  struct OwnedSubscriber {
    std::string streamName;
    SubscriberPtr subscriber;
  };

  static void StopAll(const std::vector<SubscriberPtr>& subscribers) {
    for (const SubscriberPtr& subscriber : subscribers) {
      subscriber->Stop();
    }
  }

  void RemoveFromFanOutLocked(const std::string& streamName, std::uint64_t id) {
    const auto current = fanOut_.find(streamName);
    if (current == fanOut_.end()) {
      return;
    }
    FanOutList& entries = current->second.entries;
    const auto entry = std::lower_bound(entries.begin(), entries.end(), id,
                                        [](const FanOutEntry& entry, std::uint64_t id) { return entry.id < id; });
    if (entry == entries.end() || entry->id != id) {
      return;
    }
    entries.erase(entry);
    if (entries.empty()) {
      fanOut_.erase(current);
      // Its last reader leaving is the stream's last use until it is published again.
      TouchLocked(streamName);
    } else {
      current->second.published.reset();
    }
  }

  std::shared_ptr<const FanOutList> FanOutLocked(const std::string& streamName) {
    const auto current = fanOut_.find(streamName);
    if (current == fanOut_.end()) {
      return nullptr;
    }
    StreamFanOut& fanOut = current->second;
    if (!fanOut.published) {
      fanOut.published = std::make_shared<const FanOutList>(fanOut.entries);
    }
    return fanOut.published;
  }

  // Marks the pair used; false when it is new, the registry is full and no pair in it can give up its room.
  bool TryRecordLocked(const contracts::StreamEnvelope& envelope) {
    if (MarkUsedLocked(envelope)) {
      return true;
    }
    if (publishedStreams_.size() >= options_.maxPublishedStreams && !ForgetLongestIdleLocked()) {
      return false;
    }
    RememberLocked(envelope);
    return true;
  }

  // Moves a remembered pair to the recent end of the order of use; false when the pair is new.
  bool MarkUsedLocked(const contracts::StreamEnvelope& envelope) {
    const auto found = publishedStreams_.find(envelope);
    if (found == publishedStreams_.end()) {
      return false;
    }
    useOrder_.splice(useOrder_.end(), useOrder_, found->second);
    return true;
  }

  void RememberLocked(const contracts::StreamEnvelope& envelope) {
    const auto pair =
        publishedStreams_.emplace(StreamListEntry{envelope.streamName, envelope.payloadType}, useOrder_.end()).first;
    pair->second = useOrder_.insert(useOrder_.end(), &pair->first);
  }

  void TouchLocked(const std::string& streamName) {
    for (auto pair = publishedStreams_.lower_bound(StreamListEntry{streamName, {}});
         pair != publishedStreams_.end() && pair->first.streamName == streamName; ++pair) {
      useOrder_.splice(useOrder_.end(), useOrder_, pair->second);
    }
  }

  // Makes room in a full registry: forgets the pair used least recently among those whose stream has no reader.
  // False when every pair has one. Walks the order of use only past the pairs that have readers.
  bool ForgetLongestIdleLocked() {
    const auto longestIdle = std::find_if(useOrder_.begin(), useOrder_.end(), [this](const StreamListEntry* stream) {
      return !fanOut_.contains(stream->streamName);
    });
    if (longestIdle == useOrder_.end()) {
      return false;
    }
    publishedStreams_.erase(publishedStreams_.find(**longestIdle));
    useOrder_.erase(longestIdle);
    return true;
  }

  std::vector<SubscriberPtr> TakeFinishedRetiredLocked() {
    std::vector<SubscriberPtr> finished;
    std::erase_if(retired_, [&finished](SubscriberPtr& subscriber) {
      if (!subscriber->HasFinished()) {
        return false;
      }
      finished.push_back(std::move(subscriber));
      return true;
    });
    return finished;
  }

  const ServerRuntimeOptions options_;
  const platform::ISteadyClock& clock_;
  const AnnouncedStreamTest isAnnounced_;

  // Guards the tables below only. A leaf lock: no other lock is taken under it, and no subscriber is called,
  // enqueued to or joined while it is held.
  mutable std::mutex mutex_;
  std::unordered_map<std::string, StreamFanOut> fanOut_;
  // Every subscription whose handle has not released it; its release joins the thread.
  std::unordered_map<std::uint64_t, OwnedSubscriber> owned_;
  // Released from their own handler and not joined yet: joined once finished, or at shutdown.
  std::vector<SubscriberPtr> retired_;
  // Every remembered (stream name, payload type), least recently used first, and each pair's place in that order.
  // A pair's use is its publish, or its last reader leaving. Points into publishedStreams_, whose keys stay put.
  std::list<const StreamListEntry*> useOrder_;
  std::map<StreamListEntry, std::list<const StreamListEntry*>::iterator, StreamNameThenPayloadType> publishedStreams_;
  std::uint64_t nextSubscriptionId_ = 1;
};

ServerStreamRuntime::ServerStreamRuntime(ServerRuntimeOptions options, const platform::ISteadyClock& clock,
                                         AnnouncedStreamTest isAnnounced)
    : impl_(std::make_shared<Impl>(std::move(options), clock, std::move(isAnnounced))) {}

ServerStreamRuntime::~ServerStreamRuntime() { impl_->Shutdown(); }

void ServerStreamRuntime::Publish(const contracts::StreamEnvelope& envelope) {
  Publish(contracts::StreamEnvelope(envelope));
}

void ServerStreamRuntime::Publish(contracts::StreamEnvelope&& envelope) { Publish(std::move(envelope), {}); }

void ServerStreamRuntime::Publish(contracts::StreamEnvelope&& envelope, RelayHistory history) {
  if (envelope.streamName.empty()) {
    throw std::invalid_argument("streamName is required");
  }
  if (envelope.payloadType.empty()) {
    throw std::invalid_argument("payloadType is required");
  }
  impl_->RequireStreamNameWithinLimit(envelope.streamName);
  impl_->RequirePayloadTypeWithinLimit(envelope.payloadType);
  auto published =
      std::make_shared<PublishedEnvelope>(contracts::RebuildStreamEnvelope(std::move(envelope)), std::move(history));
  if (published->envelope.timestamp.empty()) {
    published->envelope.timestamp = contracts::CurrentUtcTimestamp();
  }
  const PublishedEnvelopePtr frame = std::move(published);
  const std::shared_ptr<const FanOutList> subscribers = impl_->RecordPublish(frame->envelope);
  if (!subscribers) {
    return;
  }
  // Stream sockets among the subscribers are woken together once the envelope is in every queue: one turn of the
  // network thread for all of them, whoever publishes (a program, a relay, a route).
  const web::ServerWebSocketSendBatch batch;
  for (const FanOutEntry& entry : *subscribers) {
    if (!entry.subscriber->Enqueue(frame)) {
      impl_->RemoveFromFanOut(frame->envelope.streamName, entry.id);
    }
  }
}

std::unique_ptr<RuntimeSubscriptionHandle> ServerStreamRuntime::Subscribe(const std::string& streamName,
                                                                          StreamHandler handler,
                                                                          StreamSubscriptionOptions options) {
  if (streamName.empty()) {
    throw std::invalid_argument("streamName is required");
  }
  if (!handler) {
    throw std::invalid_argument("handler is required");
  }
  impl_->RequireStreamNameWithinLimit(streamName);
  const std::uint64_t id = impl_->Add(streamName, std::move(handler), std::move(options));
  return std::make_unique<RuntimeSubscriptionHandle>([weakImpl = std::weak_ptr<Impl>(impl_), streamName, id] {
    if (const std::shared_ptr<Impl> impl = weakImpl.lock()) {
      impl->Unsubscribe(streamName, id);
    }
  });
}

void ServerStreamRuntime::Unsubscribe(const std::string& streamName, std::uint64_t subscriptionId) {
  impl_->Unsubscribe(streamName, subscriptionId);
}

std::vector<StreamListEntry> ServerStreamRuntime::ListStreams() const { return impl_->ListStreams(); }

std::size_t ServerStreamRuntime::SubscriptionCount(const std::string& streamName) const {
  return impl_->SubscriptionCount(streamName);
}

}  // namespace nuvesta::distributed::runtime::server
