#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "server/streams/published_envelope.h"
#include "server/streams/stream_runtime.h"

namespace nuvesta::distributed::runtime::server {

// The drop count after one more dropped frame; it stays at the largest int32 instead of overflowing.
std::int32_t CountDroppedFrame(std::int32_t droppedFrames);

// One stream subscription: a bounded queue that drops its oldest frame when full, and a delivery thread that
// hands the frames to the handler. Its thread is joined by exactly one owner (the runtime's unsubscribe or
// shutdown), never by itself. A subscription that delivers on the publishing thread has no thread: the publisher
// that finds nobody delivering becomes the deliverer and empties the queue, while other publishers only queue.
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
  void Run();
  // The next queued frame; empty when the thread should end.
  PublishedEnvelopePtr TakeNext();
  // Delivers on the calling thread until the queue is empty. False when the handler failed.
  bool DeliverQueued();
  // The next queued frame for the publishing thread that delivers; empty when there is none, which ends its turn
  // under the same lock, so that a frame queued meanwhile finds nobody delivering and is delivered by its publisher.
  PublishedEnvelopePtr TakeQueued();
  // Ends the publishing thread's turn, dropping what is still queued.
  void EndPublisherDelivery();
  bool PassesRateLimit();
  // False when the handler failed and closed the subscriber.
  bool Deliver(const PublishedEnvelopePtr& envelope);
  void CloseForHandlerError(const std::string& reason);
  void NotifyDisconnect(const std::string& reason, std::int32_t droppedFrames);

  const StreamHandler handler_;
  const std::function<void(const StreamSubscriberDisconnect&)> onDisconnect_;
  const std::size_t queueCapacity_;
  const std::int32_t maxDroppedFrames_;
  // Nanoseconds between two deliveries; empty without a rate limit.
  const std::optional<double> minDeliveryIntervalNs_;
  const platform::ISteadyClock& clock_;
  const bool deliverOnPublishingThread_;

  mutable std::mutex mutex_;
  std::condition_variable wakeup_;
  // Without a delivery thread: the publishing thread that is delivering, if any, and the signal that it is done.
  std::optional<std::thread::id> publisherDelivering_;
  std::condition_variable publisherDeliveryEnded_;
  std::deque<PublishedEnvelopePtr> queue_;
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
