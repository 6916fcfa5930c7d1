#include "server/streams/stream_frame_cache.h"

#include <memory>
#include <utility>

#include "contracts/stream_envelope_codec.h"

namespace nuvesta::distributed::runtime::server {

StreamFrameCache::StreamFrameCache(std::string defaultSource) : defaultSource_(std::move(defaultSource)) {}

web::ServerWebSocketFramePtr StreamFrameCache::Encode(const PublishedEnvelopePtr& envelope) const {
  return envelope->socketFrame.Get([&] { return EncodeNew(*envelope); });
}

web::ServerWebSocketFramePtr StreamFrameCache::EncodeNew(const PublishedEnvelope& published) const {
  const contracts::StreamEnvelope& envelope = published.envelope;
  if (envelope.payloadKind == contracts::StreamPayloadKind::Json) {
    return std::make_shared<const web::ServerWebSocketFrame>(
        web::WebSocketMessageType::Text, contracts::WriteStreamEnvelopeJson(envelope, defaultSource_));
  }
  return std::make_shared<const web::ServerWebSocketFrame>(web::WebSocketMessageType::Binary,
                                                           contracts::EncodeStreamFrame(envelope, defaultSource_));
}

}  // namespace nuvesta::distributed::runtime::server
