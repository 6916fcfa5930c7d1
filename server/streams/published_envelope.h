#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "contracts/stream_envelope.h"
#include "server/streams/relay_trace.h"
#include "web/server/server_websocket.h"

namespace nuvesta::distributed::runtime::server {

// A stream socket's message for one envelope, made by the first socket that sends the envelope and shared by all
// the others: after that, a socket only reads it, without a lock. A copied or moved envelope starts without one.
class StreamSocketFrame {
 public:
  StreamSocketFrame() = default;
  StreamSocketFrame(const StreamSocketFrame& /*other*/) {}
  StreamSocketFrame& operator=(const StreamSocketFrame&) = delete;

  // The frame, made by make on the first call; a make that throws leaves none, and the next call tries again.
  template <typename Make>
  web::ServerWebSocketFramePtr Get(const Make& make) const {
    if (made_.load(std::memory_order_acquire)) {
      return frame_;
    }
    std::lock_guard lock(mutex_);
    if (!made_.load(std::memory_order_relaxed)) {
      frame_ = make();
      made_.store(true, std::memory_order_release);
    }
    return frame_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::atomic<bool> made_{false};
  mutable web::ServerWebSocketFramePtr frame_;  // written once, before made_
};

// One published envelope as every subscriber of its stream receives it: the publish's own clone, or the envelope
// that the publisher handed over, which shares nothing with what the publisher keeps and never changes once
// published. All subscribers share it, so a payload is never copied per subscriber, nor encoded again per stream
// socket; a sender may keep the pointer as long as it needs the envelope.
struct PublishedEnvelope {
  explicit PublishedEnvelope(contracts::StreamEnvelope published, RelayHistory history = {})
      : envelope(std::move(published)), relayHistory(std::move(history)) {}

  contracts::StreamEnvelope envelope;
  // Where the envelope was published before it came in through a relay, and its number; none for one published
  // here.
  RelayHistory relayHistory;
  StreamSocketFrame socketFrame;
  // The message for relay readers, which carries the trace and the sequence; made by the first relay reader that
  // sends it, so every relay reader gets the same number.
  StreamSocketFrame relaySocketFrame;
};

using PublishedEnvelopePtr = std::shared_ptr<const PublishedEnvelope>;

}  // namespace nuvesta::distributed::runtime::server
