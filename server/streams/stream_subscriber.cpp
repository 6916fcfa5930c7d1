#include "server/streams/stream_subscriber.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <utility>

namespace nuvesta::distributed::runtime::server {
namespace {

std::optional<double> MinDeliveryIntervalNs(const std::optional<double>& maxRateHz) {
  // Written so that NaN, like 0 and negative rates, does not limit.
  if (!maxRateHz.has_value() || !(*maxRateHz > 0.0)) {
    return std::nullopt;
  }
  return (1.0 / *maxRateHz) * 1e9;
}

std::string FormatDisconnectReason(const std::string& reason, const std::string& detail) {
  return detail.empty() ? reason : reason + ": " + detail;
}

// A ring's first storage: the default queue capacity, so that a subscriber of the default configuration allocates
// its queue once, when it subscribes.
constexpr std::size_t kFirstRingSlots = 8;

}  // namespace

StreamFrameRing::StreamFrameRing(std::size_t capacity)
    : capacity_(capacity), slots_(std::min(capacity, kFirstRingSlots)) {}

void StreamFrameRing::Push(const PublishedEnvelopePtr& frame) {
  if (size_ == slots_.size()) {
    Grow();
  }
  const std::size_t slot = oldest_ + size_;
  slots_[slot < slots_.size() ? slot : slot - slots_.size()] = frame;
  ++size_;
}

PublishedEnvelopePtr StreamFrameRing::PopOldest() {
  PublishedEnvelopePtr frame = std::move(slots_[oldest_]);
  oldest_ = oldest_ + 1 == slots_.size() ? 0 : oldest_ + 1;
  --size_;
  return frame;
}

void StreamFrameRing::Clear() {
  while (!Empty()) {
    PopOldest();
  }
}

// Doubles the storage, up to the capacity, and moves the frames to its front in their order.
void StreamFrameRing::Grow() {
  std::vector<PublishedEnvelopePtr> grown(std::min(capacity_, std::max(kFirstRingSlots, slots_.size() * 2)));
  const std::size_t count = size_;
  for (std::size_t position = 0; position < count; ++position) {
    grown[position] = PopOldest();
  }
  slots_ = std::move(grown);
  oldest_ = 0;
  size_ = count;
}

std::int32_t CountDroppedFrame(std::int32_t droppedFrames) {
  return droppedFrames == std::numeric_limits<std::int32_t>::max() ? droppedFrames : droppedFrames + 1;
}

ServerStreamRuntime::Subscriber::Subscriber(StreamHandler handler, StreamSubscriptionOptions options,
                                            std::int32_t queueCapacity, std::int32_t maxDroppedFrames,
                                            const platform::ISteadyClock& clock)
    : handler_(std::move(handler)),
      onDisconnect_(std::move(options.onDisconnect)),
      maxDroppedFrames_(maxDroppedFrames),
      minDeliveryIntervalNs_(MinDeliveryIntervalNs(options.maxRateHz)),
      clock_(clock),
      deliverOnPublishingThread_(options.deliverOnPublishingThread),
      queue_(static_cast<std::size_t>(std::max(queueCapacity, 1))) {
  if (!deliverOnPublishingThread_) {
    deliveryThread_ = std::thread([this] { Run(); });
    deliveryThreadId_ = deliveryThread_.get_id();
  }
}

ServerStreamRuntime::Subscriber::~Subscriber() { Stop(); }

bool ServerStreamRuntime::Subscriber::Enqueue(const PublishedEnvelopePtr& envelope) {
  if (deliverOnPublishingThread_ && TryStartTurn()) {
    return DeliverTurn(envelope);
  }
  Queued queued = Queued::Refused;
  bool startedTurn = false;
  std::int32_t droppedFrames = 0;
  {
    std::lock_guard lock(mutex_);
    queued = QueueLocked(envelope, startedTurn, droppedFrames);
  }
  if (queued == Queued::Refused) {
    return false;
  }
  if (!deliverOnPublishingThread_) {
    wakeup_.notify_one();  // after an overload too: the thread delivers what is queued, then ends
  }
  if (queued == Queued::Overloaded) {
    NotifyDisconnect("overload", droppedFrames);
    return false;
  }
  return !startedTurn || DeliverTurn(nullptr);
}

ServerStreamRuntime::Subscriber::Queued ServerStreamRuntime::Subscriber::QueueLocked(
    const PublishedEnvelopePtr& envelope, bool& startedTurn, std::int32_t& droppedFrames) {
  if (stopping_ || closed_) {
    return Queued::Refused;
  }
  if (queue_.Full()) {
    queue_.PopOldest();
    droppedFrames_ = CountDroppedFrame(droppedFrames_);
    if (maxDroppedFrames_ > 0 && droppedFrames_ >= maxDroppedFrames_) {
      closed_ = true;
      RefuseFramesLocked();
      droppedFrames = droppedFrames_;
      return Queued::Overloaded;
    }
  }
  queue_.Push(envelope);
  if (deliverOnPublishingThread_) {
    // Another publisher had the turn a moment ago; should it have given the turn back since, this one takes it.
    startedTurn = (turn_.fetch_or(kTurnTaken | kQueued) & kTurnTaken) == 0;
    if (startedTurn) {
      deliverer_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
  }
  return Queued::Yes;
}

void ServerStreamRuntime::Subscriber::RefuseFramesLocked() {
  stopRequested_ = true;
  turn_.fetch_or(kRefusing);
}

void ServerStreamRuntime::Subscriber::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    RefuseFramesLocked();
  }
  wakeup_.notify_one();
  if (IsOnDeliveryThread()) {
    return;
  }
  if (deliveryThread_.joinable()) {
    deliveryThread_.join();
  }
  if (deliverOnPublishingThread_) {
    // A publisher that has the turn empties the queue: queued frames are delivered, as with a thread.
    std::unique_lock lock(mutex_);
    turnEnded_.wait(lock, [this] { return (turn_.load() & kTurnTaken) == 0; });
  }
}

bool ServerStreamRuntime::Subscriber::IsOnDeliveryThread() const {
  const std::thread::id self = std::this_thread::get_id();
  return deliverOnPublishingThread_ ? deliverer_.load(std::memory_order_relaxed) == self : deliveryThreadId_ == self;
}

bool ServerStreamRuntime::Subscriber::HasFinished() const {
  if (!deliverOnPublishingThread_) {
    return finished_.load(std::memory_order_acquire);
  }
  return (turn_.load() & kTurnTaken) == 0;
}

void ServerStreamRuntime::Subscriber::Run() {
  while (const PublishedEnvelopePtr envelope = TakeNext()) {
    if (!DeliverUnlessRateLimited(envelope)) {
      break;
    }
  }
  finished_.store(true, std::memory_order_release);
}

PublishedEnvelopePtr ServerStreamRuntime::Subscriber::TakeNext() {
  std::unique_lock lock(mutex_);
  wakeup_.wait(lock, [this] { return stopRequested_ || !queue_.Empty(); });
  if (queue_.Empty()) {
    return nullptr;
  }
  return queue_.PopOldest();
}

bool ServerStreamRuntime::Subscriber::TryStartTurn() {
  std::uint32_t free = 0;
  if (!turn_.compare_exchange_strong(free, kTurnTaken)) {
    return false;
  }
  deliverer_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return true;
}

bool ServerStreamRuntime::Subscriber::DeliverTurn(const PublishedEnvelopePtr& first) {
  bool healthy = !first || DeliverUnlessRateLimited(first);
  while (healthy) {
    const PublishedEnvelopePtr next = TakeQueuedOrEndTurn();
    if (!next) {
      return true;
    }
    healthy = DeliverUnlessRateLimited(next);
  }
  // As a delivery thread ends after a handler failure, the frames still queued are not delivered.
  EndTurnAfterFailure();
  return false;
}

PublishedEnvelopePtr ServerStreamRuntime::Subscriber::TakeQueuedOrEndTurn() {
  // Cleared before the turn can pass to another publisher, and put back while this one keeps it; no handler of
  // this subscriber runs meanwhile.
  deliverer_.store(std::thread::id(), std::memory_order_relaxed);
  std::uint32_t onlyTaken = kTurnTaken;
  if (turn_.compare_exchange_strong(onlyTaken, 0)) {
    return nullptr;
  }
  deliverer_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return TakeQueuedOrEndTurnLocked();
}

PublishedEnvelopePtr ServerStreamRuntime::Subscriber::TakeQueuedOrEndTurnLocked() {
  {
    std::lock_guard lock(mutex_);
    if (!queue_.Empty()) {
      PublishedEnvelopePtr next = queue_.PopOldest();
      if (queue_.Empty()) {
        turn_.fetch_and(~kQueued);
      }
      return next;
    }
    // Nothing queued although the turn could not simply be given back: the subscriber refuses frames (an overload
    // may have emptied the queue as it closed it), and this turn is its last.
    deliverer_.store(std::thread::id(), std::memory_order_relaxed);
    turn_.fetch_and(~(kTurnTaken | kQueued));
  }
  turnEnded_.notify_all();
  return nullptr;
}

void ServerStreamRuntime::Subscriber::EndTurnAfterFailure() {
  {
    std::lock_guard lock(mutex_);
    queue_.Clear();
    deliverer_.store(std::thread::id(), std::memory_order_relaxed);
    turn_.fetch_and(~(kTurnTaken | kQueued));
  }
  turnEnded_.notify_all();
}

bool ServerStreamRuntime::Subscriber::PassesRateLimit() {
  if (!minDeliveryIntervalNs_.has_value()) {
    return true;
  }
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
  if (lastDeliveryNs_.has_value() && *minDeliveryIntervalNs_ > static_cast<double>(now - *lastDeliveryNs_)) {
    return false;
  }
  lastDeliveryNs_ = now;
  return true;
}

bool ServerStreamRuntime::Subscriber::DeliverUnlessRateLimited(const PublishedEnvelopePtr& envelope) {
  if (!PassesRateLimit()) {
    return true;
  }
  try {
    handler_(envelope);
    return true;
  } catch (const std::exception& error) {
    CloseForHandlerError(FormatDisconnectReason("handler_error", error.what()));
  } catch (...) {
    CloseForHandlerError("handler_error");
  }
  return false;
}

void ServerStreamRuntime::Subscriber::CloseForHandlerError(const std::string& reason) {
  std::int32_t droppedFrames = 0;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // A publisher still holding the fan-out from before the failure must not take a turn and call the handler.
    RefuseFramesLocked();
    droppedFrames = droppedFrames_;
  }
  NotifyDisconnect(reason, droppedFrames);
}

void ServerStreamRuntime::Subscriber::NotifyDisconnect(const std::string& reason, std::int32_t droppedFrames) {
  {
    std::lock_guard lock(mutex_);
    if (disconnectNotified_) {
      return;
    }
    disconnectNotified_ = true;
  }
  if (onDisconnect_) {
    onDisconnect_({reason, droppedFrames, std::chrono::system_clock::now()});
  }
}

}  // namespace nuvesta::distributed::runtime::server
