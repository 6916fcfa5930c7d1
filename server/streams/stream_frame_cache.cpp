#include "server/streams/stream_frame_cache.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "contracts/json_helpers.h"
#include "contracts/stream_envelope_codec.h"

namespace nuvesta::distributed::runtime::server {
namespace {

// Twice the default subscriber queue: room for every queued envelope of a stream, and those being sent.
constexpr std::size_t kRecentEnvelopesPerStream = 16;
// A thread that waits this long for another one's encoding makes the bytes itself.
constexpr auto kEncodingWait = std::chrono::seconds(1);
// The table is not swept below this size.
constexpr std::size_t kMinForgetSize = 64;

// Owner identity stays unique while a weak reference lives, so a freed envelope's address cannot match.
bool SameEnvelope(const std::weak_ptr<const PublishedEnvelope>& cached, const PublishedEnvelopePtr& envelope) {
  return !cached.owner_before(envelope) && !envelope.owner_before(cached);
}

}  // namespace

StreamFrameCache::StreamFrameCache(std::string defaultSource)
    : defaultSource_(std::move(defaultSource)), forgetAtSize_(kMinForgetSize) {}

std::shared_ptr<const std::string> StreamFrameCache::Encode(const PublishedEnvelopePtr& envelope) {
  RecentSlots* slots = nullptr;
  {
    std::unique_lock lock(mutex_);
    ForgetSentLocked();
    slots = &recentByStream_[envelope->envelope.streamName];
    const auto deadline = std::chrono::steady_clock::now() + kEncodingWait;
    Slot* slot = FindSlot(*slots, envelope);
    // Another thread is making these bytes: wait for them rather than make them again.
    while (slot != nullptr && slot->encoding) {
      if (encoded_.wait_until(lock, deadline) == std::cv_status::timeout) {
        break;
      }
      slot = FindSlot(*slots, envelope);
    }
    if (slot == nullptr) {
      slot = &AddSlot(*slots, envelope);
    }
    if (std::shared_ptr<const std::string> bytes = slot->bytes.lock()) {
      return bytes;
    }
    slot->encoding = true;
  }
  std::shared_ptr<const std::string> bytes;
  try {
    bytes = EncodeNew(*envelope);
  } catch (...) {
    FinishEncoding(*slots, envelope, nullptr);
    throw;
  }
  FinishEncoding(*slots, envelope, bytes);
  return bytes;
}

StreamFrameCache::Slot* StreamFrameCache::FindSlot(RecentSlots& slots, const PublishedEnvelopePtr& envelope) {
  const auto found = std::find_if(slots.rbegin(), slots.rend(),
                                  [&envelope](const Slot& slot) { return SameEnvelope(slot.envelope, envelope); });
  return found == slots.rend() ? nullptr : &*found;
}

StreamFrameCache::Slot& StreamFrameCache::AddSlot(RecentSlots& slots, const PublishedEnvelopePtr& envelope) {
  if (slots.size() == kRecentEnvelopesPerStream) {
    slots.pop_front();
  }
  return slots.emplace_back(Slot{envelope, {}, false});
}

void StreamFrameCache::FinishEncoding(RecentSlots& slots, const PublishedEnvelopePtr& envelope,
                                      const std::shared_ptr<const std::string>& bytes) {
  {
    std::lock_guard lock(mutex_);
    if (Slot* slot = FindSlot(slots, envelope)) {
      slot->bytes = bytes;
      slot->encoding = false;
    }
  }
  encoded_.notify_all();
}

void StreamFrameCache::ForgetSentLocked() {
  if (recentByStream_.size() < forgetAtSize_) {
    return;
  }
  // A stream with a slot being encoded stays: its encoder still holds the stream's slots.
  std::erase_if(recentByStream_, [](const auto& entry) {
    return std::none_of(entry.second.begin(), entry.second.end(),
                        [](const Slot& slot) { return slot.encoding || !slot.envelope.expired(); });
  });
  forgetAtSize_ = std::max(kMinForgetSize, 2 * recentByStream_.size());
}

std::shared_ptr<const std::string> StreamFrameCache::EncodeNew(const PublishedEnvelope& published) const {
  const contracts::StreamEnvelope& envelope = published.envelope;
  if (envelope.payloadKind == contracts::StreamPayloadKind::Json) {
    return std::make_shared<const std::string>(contracts::WriteStreamEnvelopeJson(envelope, defaultSource_));
  }
  return std::make_shared<const std::string>(contracts::EncodeStreamFrame(envelope, defaultSource_));
}

}  // namespace nuvesta::distributed::runtime::server
