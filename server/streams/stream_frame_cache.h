#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/streams/published_envelope.h"

namespace nuvesta::distributed::runtime::server {

// The wire form of published envelopes for stream sockets: the envelope JSON text of a JSON envelope, the "NVSF"
// frame of any other. Every socket of a stream receives the same published envelope, so the bytes are encoded once
// per envelope and shared, instead of once per socket. Safe from any thread.
class StreamFrameCache {
 public:
  // The source written into envelopes that carry none.
  explicit StreamFrameCache(std::string defaultSource);

  // The bytes of this envelope: the ones already made for it while some socket still holds them, else new ones.
  // While one thread makes them, the others that ask for the same envelope wait for its bytes.
  std::shared_ptr<const std::string> Encode(const PublishedEnvelopePtr& envelope);

 private:
  // A recent envelope of a stream. Weak references: the cache keeps neither the envelope nor its bytes alive.
  struct Slot {
    std::weak_ptr<const PublishedEnvelope> envelope;
    std::weak_ptr<const std::string> bytes;
    // Some thread is making the bytes; the others wait for them instead of making them again.
    bool encoding = false;
  };
  // The last envelopes of one stream, oldest first. Subscribers deliver at their own pace, so several envelopes
  // of a stream are on their way to sockets at once.
  using RecentSlots = std::deque<Slot>;

  // With the lock held.
  static Slot* FindSlot(RecentSlots& slots, const PublishedEnvelopePtr& envelope);
  static Slot& AddSlot(RecentSlots& slots, const PublishedEnvelopePtr& envelope);
  // Stores the bytes (none when encoding failed) and wakes the threads that wait for them.
  void FinishEncoding(RecentSlots& slots, const PublishedEnvelopePtr& envelope,
                      const std::shared_ptr<const std::string>& bytes);
  std::shared_ptr<const std::string> EncodeNew(const PublishedEnvelope& envelope) const;
  // With the lock held: forgets the streams none of whose recent envelopes is still on its way or being encoded, once
  // the table has doubled since the last time, so that it follows the streams being sent rather than every stream
  // that ever had a socket.
  void ForgetSentLocked();

  const std::string defaultSource_;
  std::mutex mutex_;
  std::condition_variable encoded_;
  std::unordered_map<std::string, RecentSlots> recentByStream_;
  std::size_t forgetAtSize_;
};

}  // namespace nuvesta::distributed::runtime::server
