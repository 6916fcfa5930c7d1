/*
 * Turns published envelopes into WebSocket messages, once per envelope. Encode and EncodeForRelay
 * hand a lambda to one of the envelope's StreamSocketFrame slots, which runs it only on the first
 * call and returns the stored message afterwards. A JSON envelope becomes a text message and any
 * other becomes a binary NVSF frame. The relay form adds the trace extended by this server's hop,
 * plus a sequence that is taken from this cache's counter when the trace is empty.
 */
#include "server/streams/stream_frame_cache.h"

#include <memory>
#include <optional>
#include <utility>

#include "contracts/json_helpers.h"
#include "contracts/stream_envelope_codec.h"

namespace nuvesta::distributed::runtime::server {

StreamFrameCache::StreamFrameCache(std::string defaultSource) : defaultSource_(std::move(defaultSource)) {}

web::ServerWebSocketFramePtr StreamFrameCache::Encode(const PublishedEnvelopePtr& envelope) const {
  // The lambda captures by reference, which is sound because Get runs it before returning.
  return envelope->socketFrame.Get([&] { return EncodeNew(*envelope); });
}

web::ServerWebSocketFramePtr StreamFrameCache::EncodeForRelay(const PublishedEnvelopePtr& envelope,
                                                              const std::string& serverId) const {
  // Only the first call's serverId is encoded; later calls return that first message whatever
  // serverId they pass.
  return envelope->relaySocketFrame.Get([&] { return EncodeNewForRelay(*envelope, serverId); });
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

// Built as a tree, keys in order as every wire form: the relay path is not the hot one, and each envelope is
// encoded for it once per server.
web::ServerWebSocketFramePtr StreamFrameCache::EncodeNewForRelay(const PublishedEnvelope& published,
                                                                 const std::string& serverId) const {
  const contracts::StreamEnvelope& envelope = published.envelope;
  const RelayHistory& history = published.relayHistory;
  // The published envelope is const, so the trace is copied before extending it. For example, a
  // trace [A/s1] arriving on stream s2 of server B goes out as [A/s1, B/s2].
  RelayTrace trace = history.trace;
  trace.push_back({serverId, envelope.streamName});
  Json::Value json = contracts::StreamEnvelopeToJson(envelope, defaultSource_);
  json[kRelayTraceMember] = RelayTraceToJson(trace);
  // An envelope from a source that numbers nothing goes on unnumbered: the number belongs to the trace's first hop.
  const std::optional<std::uint64_t> sequence =
      history.trace.empty() ? std::optional(nextRelaySequence_.fetch_add(1, std::memory_order_relaxed))
                            : history.sequence;
  // The counter starts at 0, so this server's first originating envelope gets 0. fetch_add gives
  // each caller a distinct value even with relaxed order.
  if (sequence) {
    json[kRelaySequenceMember] = Json::UInt64{*sequence};
  }
  // For a binary envelope this JSON text becomes the NVSF frame's metadata, so the payload is not
  // put into the text.
  std::string text = contracts::WriteJson(json);
  if (envelope.payloadKind == contracts::StreamPayloadKind::Json) {
    return std::make_shared<const web::ServerWebSocketFrame>(web::WebSocketMessageType::Text, std::move(text));
  }
  return std::make_shared<const web::ServerWebSocketFrame>(web::WebSocketMessageType::Binary,
                                                           contracts::EncodeStreamFrameWithMetadata(envelope, text));
}

}  // namespace nuvesta::distributed::runtime::server
