#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "server/streams/published_envelope.h"
#include "server/streams/stream_runtime.h"

namespace nuvesta::distributed::runtime::server {

// The drop count after one more dropped frame; it stays at the largest int32 instead of overflowing.
std::int32_t CountDroppedFrame(std::int32_t droppedFrames);

// A subscriber's queued frames, oldest first, at most `capacity` of them. The storage grows to the most frames ever
// queued at once and is reused from then on: queuing allocates nothing once the subscriber has been that far behind,
// and a large capacity costs nothing until it is used. Not thread-safe.
class StreamFrameRing {
 public:
  explicit StreamFrameRing(std::size_t capacity);

  bool Empty() const { return size_ == 0; }
  bool Full() const { return size_ == capacity_; }
  // Only on a ring that is not full.
  void Push(const PublishedEnvelopePtr& frame);
  // Only on a ring that is not empty.
  PublishedEnvelopePtr PopOldest();
  void Clear();

 private:
  void Grow();

  const std::size_t capacity_;
  std::vector<PublishedEnvelopePtr> slots_;
  std::size_t oldest_ = 0;  // the slot of the oldest frame
  std::size_t size_ = 0;
};

// One stream subscription: a bounded queue that drops its oldest frame when full, and a delivery thread that
// hands the frames to the handler. Its thread is joined by exactly one owner (the runtime's unsubscribe or
// shutdown), never by itself.
//
// A subscription that delivers on the publishing thread has no thread: the publisher that finds nobody delivering
// takes the turn, hands its own frame to the handler without queuing it, then empties the queue, while other
// publishers only queue. The turn is an atomic word, and its queue is empty whenever nobody has the turn, so a
// publisher that meets no other one takes no lock: it takes the turn and gives it back with one atomic operation
// each. The lock is for queuing behind another publisher and for closing.
class ServerStreamRuntime::Subscriber {
 public:
  // Starts the delivery thread; a thread that cannot start throws std::system_error.
  Subscriber(StreamHandler handler, StreamSubscriptionOptions options, std::int32_t queueCapacity,
             std::int32_t maxDroppedFrames, const platform::ISteadyClock& clock);
  // Stops and joins the delivery thread if its owner has not.
  ~Subscriber();

  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Queues the frame without waiting for another publisher's handler (delivering it here when nobody else is).
  // False: the subscriber is closed or stopping and takes no more frames; an overload closes it here and tells
  // onDisconnect on the calling thread.
  bool Enqueue(const PublishedEnvelopePtr& envelope);

  // Asks the delivery to end once its queue is empty, and waits for that. On the delivering thread itself it
  // only asks: the owner joins later.
  void Stop();

  bool IsOnDeliveryThread() const;
  // The delivery has ended; joining it no longer waits for a handler.
  bool HasFinished() const;

 private:
  enum class Queued { Yes, Refused, Overloaded };
  // Queues the frame, dropping the oldest when full. For delivery on the publishing thread, a publisher that finds
  // the turn free by now takes it, and is told so in startedTurn.
  Queued QueueLocked(const PublishedEnvelopePtr& envelope, bool& startedTurn, std::int32_t& droppedFrames);
  // Marks the subscriber as taking no more frames.
  void RefuseFramesLocked();

  void Run();
  // The next queued frame; empty when the thread should end.
  PublishedEnvelopePtr TakeNext();

  // Takes the turn when nobody has it, nothing is queued and the subscriber takes frames.
  bool TryStartTurn();
  // Delivers the frame (if any) on the calling thread, which has the turn, then the frames queued meanwhile until
  // the queue is empty, and gives the turn back. False when the handler failed.
  bool DeliverTurn(const PublishedEnvelopePtr& first);
  // The next frame for the publisher that has the turn; empty when there is none, which ends the turn in the same
  // atomic step, so that a frame queued afterwards finds the turn free and its publisher delivers it.
  PublishedEnvelopePtr TakeQueuedOrEndTurn();
  // The same under the lock, for a turn that frames were queued in or whose subscriber is closing.
  PublishedEnvelopePtr TakeQueuedOrEndTurnLocked();
  // Ends the turn after a handler failure, dropping what is still queued.
  void EndTurnAfterFailure();

  bool PassesRateLimit();
  // Hands the frame to the handler unless the rate limit discards it. False when the handler failed and closed the
  // subscriber.
  bool DeliverUnlessRateLimited(const PublishedEnvelopePtr& envelope);
  void CloseForHandlerError(const std::string& reason);
  void NotifyDisconnect(const std::string& reason, std::int32_t droppedFrames);

  // The bits of turn_.
  static constexpr std::uint32_t kTurnTaken = 1;  // a publisher is delivering
  static constexpr std::uint32_t kQueued = 2;     // frames were queued behind the turn; only with kTurnTaken
  static constexpr std::uint32_t kRefusing = 4;   // closed or stopping: no publisher takes the turn any more

  const StreamHandler handler_;
  const std::function<void(const StreamSubscriberDisconnect&)> onDisconnect_;
  const std::int32_t maxDroppedFrames_;
  // Nanoseconds between two deliveries; empty without a rate limit.
  const std::optional<double> minDeliveryIntervalNs_;
  const platform::ISteadyClock& clock_;
  const bool deliverOnPublishingThread_;

  mutable std::mutex mutex_;
  std::condition_variable wakeup_;
  // Without a delivery thread: the turn's bits, and the signal that a turn ended for a subscriber that refuses
  // frames. kQueued changes only under the lock, together with the queue.
  std::atomic<std::uint32_t> turn_{0};
  std::condition_variable turnEnded_;
  // The publishing thread that has the turn; written by that thread only, so a thread reads its own id here
  // exactly while it delivers, whatever it sees of other threads' writes: relaxed order is enough.
  std::atomic<std::thread::id> deliverer_{};
  StreamFrameRing queue_;
  bool stopRequested_ = false;  // end once the queue is empty
  bool stopping_ = false;       // Stop has been asked for
  bool closed_ = false;         // overload or handler failure
  bool disconnectNotified_ = false;
  std::int32_t droppedFrames_ = 0;

  // The delivering thread only.
  std::optional<std::int64_t> lastDeliveryNs_;

  std::atomic<bool> finished_{false};
  std::thread::id deliveryThreadId_;
  // Last member: the thread starts once everything it reads is built. None for delivery on the publishing thread.
  std::thread deliveryThread_;
};

}  // namespace nuvesta::distributed::runtime::server
