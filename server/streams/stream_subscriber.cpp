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

}  // namespace

std::int32_t CountDroppedFrame(std::int32_t droppedFrames) {
  return droppedFrames == std::numeric_limits<std::int32_t>::max() ? droppedFrames : droppedFrames + 1;
}

ServerStreamRuntime::Subscriber::Subscriber(StreamHandler handler, StreamSubscriptionOptions options,
                                            std::int32_t queueCapacity, std::int32_t maxDroppedFrames,
                                            const platform::ISteadyClock& clock)
    : handler_(std::move(handler)),
      onDisconnect_(std::move(options.onDisconnect)),
      queueCapacity_(static_cast<std::size_t>(std::max(queueCapacity, 1))),
      maxDroppedFrames_(maxDroppedFrames),
      minDeliveryIntervalNs_(MinDeliveryIntervalNs(options.maxRateHz)),
      clock_(clock),
      deliverOnPublishingThread_(options.deliverOnPublishingThread) {
  if (!deliverOnPublishingThread_) {
    deliveryThread_ = std::thread([this] { Run(); });
    deliveryThreadId_ = deliveryThread_.get_id();
  }
}

ServerStreamRuntime::Subscriber::~Subscriber() { Stop(); }

bool ServerStreamRuntime::Subscriber::Enqueue(const PublishedEnvelopePtr& envelope) {
  bool overloaded = false;
  bool deliverHere = false;
  std::int32_t droppedFrames = 0;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || closed_) {
      return false;
    }
    if (queue_.size() >= queueCapacity_) {
      queue_.pop_front();
      droppedFrames_ = CountDroppedFrame(droppedFrames_);
      overloaded = maxDroppedFrames_ > 0 && droppedFrames_ >= maxDroppedFrames_;
    }
    if (overloaded) {
      closed_ = true;
      stopRequested_ = true;
      droppedFrames = droppedFrames_;
    } else {
      queue_.push_back(envelope);
      deliverHere = deliverOnPublishingThread_ && !publisherDelivering_.has_value();
      if (deliverHere) {
        publisherDelivering_ = std::this_thread::get_id();
      }
    }
  }
  if (!deliverOnPublishingThread_) {
    wakeup_.notify_one();
  }
  if (overloaded) {
    NotifyDisconnect("overload", droppedFrames);
    return false;
  }
  return !deliverHere || DeliverQueued();
}

void ServerStreamRuntime::Subscriber::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
    stopping_ = true;
  }
  wakeup_.notify_one();
  if (IsOnDeliveryThread()) {
    return;
  }
  if (deliveryThread_.joinable()) {
    deliveryThread_.join();
  }
  if (deliverOnPublishingThread_) {
    // A publisher that is delivering empties the queue: queued frames are delivered, as with a thread.
    std::unique_lock lock(mutex_);
    publisherDeliveryEnded_.wait(lock, [this] { return !publisherDelivering_.has_value(); });
  }
}

bool ServerStreamRuntime::Subscriber::IsOnDeliveryThread() const {
  if (!deliverOnPublishingThread_) {
    return std::this_thread::get_id() == deliveryThreadId_;
  }
  std::lock_guard lock(mutex_);
  return publisherDelivering_ == std::this_thread::get_id();
}

bool ServerStreamRuntime::Subscriber::HasFinished() const {
  if (!deliverOnPublishingThread_) {
    return finished_.load(std::memory_order_acquire);
  }
  std::lock_guard lock(mutex_);
  return !publisherDelivering_.has_value();
}

void ServerStreamRuntime::Subscriber::Run() {
  while (const PublishedEnvelopePtr envelope = TakeNext()) {
    if (PassesRateLimit() && !Deliver(envelope)) {
      break;
    }
  }
  finished_.store(true, std::memory_order_release);
}

PublishedEnvelopePtr ServerStreamRuntime::Subscriber::TakeNext() {
  std::unique_lock lock(mutex_);
  wakeup_.wait(lock, [this] { return stopRequested_ || !queue_.empty(); });
  if (queue_.empty()) {
    return nullptr;
  }
  PublishedEnvelopePtr next = std::move(queue_.front());
  queue_.pop_front();
  return next;
}

bool ServerStreamRuntime::Subscriber::DeliverQueued() {
  while (const PublishedEnvelopePtr envelope = TakeQueued()) {
    if (PassesRateLimit() && !Deliver(envelope)) {
      // As a delivery thread ends after a handler failure, the frames still queued are not delivered.
      EndPublisherDelivery();
      return false;
    }
  }
  return true;
}

PublishedEnvelopePtr ServerStreamRuntime::Subscriber::TakeQueued() {
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) {
      PublishedEnvelopePtr next = std::move(queue_.front());
      queue_.pop_front();
      return next;
    }
    publisherDelivering_.reset();
  }
  publisherDeliveryEnded_.notify_all();
  return nullptr;
}

void ServerStreamRuntime::Subscriber::EndPublisherDelivery() {
  {
    std::lock_guard lock(mutex_);
    queue_.clear();
    publisherDelivering_.reset();
  }
  publisherDeliveryEnded_.notify_all();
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

bool ServerStreamRuntime::Subscriber::Deliver(const PublishedEnvelopePtr& envelope) {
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
    stopRequested_ = true;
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
