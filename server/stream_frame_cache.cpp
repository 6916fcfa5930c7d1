/*
 * Encodes published envelopes into shared wire bytes: JSON text for JSON payloads, a binary frame
 * otherwise. For each stream it remembers only the last envelope and its bytes, both as weak
 * references. Encode returns the stored bytes when the same envelope object asks again while some
 * holder keeps them. Otherwise it encodes outside the lock and overwrites that stream's slot.
 */
#include "server/stream_frame_cache.h"

#include <utility>

#include "contracts/json_helpers.h"
#include "contracts/stream_envelope_codec.h"

namespace nuvesta::distributed::runtime::server {
namespace {

// Owner identity stays unique while a weak reference lives, so a freed envelope's address cannot match.
bool SameEnvelope(const std::weak_ptr<const PublishedEnvelope>& cached, const PublishedEnvelopePtr& envelope) {
  // Neither owner ordering before the other means both references share one control block.
  return !cached.owner_before(envelope) && !envelope.owner_before(cached);
}

}  // namespace

StreamFrameCache::StreamFrameCache(std::string defaultSource) : defaultSource_(std::move(defaultSource)) {}

std::shared_ptr<const std::string> StreamFrameCache::Encode(const PublishedEnvelopePtr& envelope) {
  // This reference stays valid because the caller's shared pointer keeps the envelope alive for
  // the whole call.
  const std::string& streamName = envelope->envelope.streamName;
  {
    std::lock_guard lock(mutex_);
    const auto found = lastByStream_.find(streamName);
    if (found != lastByStream_.end() && SameEnvelope(found->second.envelope, envelope)) {
      if (std::shared_ptr<const std::string> bytes = found->second.bytes.lock()) {
        return bytes;
      }
    }
  }
  std::shared_ptr<const std::string> bytes = EncodeNew(*envelope);
  std::lock_guard lock(mutex_);
  // Slots are replaced but never erased, so the table holds one slot for each stream name ever
  // encoded.
  lastByStream_[streamName] = Slot{envelope, bytes};
  return bytes;
}

std::shared_ptr<const std::string> StreamFrameCache::EncodeNew(const PublishedEnvelope& published) const {
  const contracts::StreamEnvelope& envelope = published.envelope;
  if (envelope.payloadKind == contracts::StreamPayloadKind::Json) {
    return std::make_shared<const std::string>(
        contracts::WriteJson(contracts::StreamEnvelopeToJson(envelope, defaultSource_)));
  }
  return std::make_shared<const std::string>(contracts::EncodeStreamFrame(envelope, defaultSource_));
}

}  // namespace nuvesta::distributed::runtime::server
