#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/published_envelope.h"

namespace nuvesta::distributed::runtime::server {

// The wire form of published envelopes for stream sockets: the envelope JSON text of a JSON envelope, the "NVSF"
// frame of any other. Every socket of a stream receives the same published envelope, so the bytes are encoded once
// per envelope and shared, instead of once per socket. Safe from any thread.
class StreamFrameCache {
 public:
  // The source written into envelopes that carry none.
  explicit StreamFrameCache(std::string defaultSource);

  // The bytes of this envelope: the ones already made for it while some socket still holds them, else new ones.
  std::shared_ptr<const std::string> Encode(const PublishedEnvelopePtr& envelope);

 private:
  // The last envelope encoded for a stream. Weak references: the cache keeps neither alive.
  struct Slot {
    std::weak_ptr<const PublishedEnvelope> envelope;
    std::weak_ptr<const std::string> bytes;
  };

  std::shared_ptr<const std::string> EncodeNew(const PublishedEnvelope& envelope) const;

  const std::string defaultSource_;
  std::mutex mutex_;
  std::unordered_map<std::string, Slot> lastByStream_;
};

}  // namespace nuvesta::distributed::runtime::server
