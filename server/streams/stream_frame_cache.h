#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "server/streams/published_envelope.h"
#include "web/server/server_websocket.h"

namespace nuvesta::distributed::runtime::server {

// The wire form of published envelopes for stream sockets, framed as a WebSocket message: the envelope JSON text of a
// JSON envelope, the "NVSF" frame of any other. Every socket of a stream receives the same published envelope, so
// the message is made once per envelope, kept with it, and shared by every socket, instead of made once per socket.
// Safe from any thread.
class StreamFrameCache {
 public:
  // The source written into envelopes that carry none.
  explicit StreamFrameCache(std::string defaultSource);

  // The message of this envelope: the one already made for it, else a new one. While one thread makes it, the others
  // that ask for the same envelope wait for it.
  web::ServerWebSocketFramePtr Encode(const PublishedEnvelopePtr& envelope) const;
  // The message of this envelope for relay readers: the same with the member kRelayTraceMember besides, holding the
  // envelope's trace and, last, this server (serverId) with the envelope's stream, and the member
  // kRelaySequenceMember with its sequence: the one it came with, or, for an envelope that starts its way through
  // relays here (its trace is empty), the next number of this cache. Made once per envelope too, so every relay
  // reader of the envelope gets the same number.
  web::ServerWebSocketFramePtr EncodeForRelay(const PublishedEnvelopePtr& envelope, const std::string& serverId) const;

 private:
  web::ServerWebSocketFramePtr EncodeNew(const PublishedEnvelope& envelope) const;
  web::ServerWebSocketFramePtr EncodeNewForRelay(const PublishedEnvelope& envelope, const std::string& serverId) const;

  const std::string defaultSource_;
  mutable std::atomic<std::uint64_t> nextRelaySequence_{0};
};

}  // namespace nuvesta::distributed::runtime::server
