#include "dtrack_publisher/controller/dtrack_datagram_queue.h"

#include <algorithm>
#include <utility>

namespace nuvesta::distributed::dtrack_publisher {

void DTrackDatagramQueue::Add(std::uint32_t senderAddress, DTrackWaitingDatagram datagram, TimePoint now) {
  if (datagram.payload.size() > limits_.maxBytesPerSender || limits_.maxDatagramsPerSender == 0) {
    ++leftOut_;  // could never wait: the sender's older datagrams stay
    return;
  }
  Sender* sender = PlaceOf(senderAddress, now);
  if (sender == nullptr) {
    ++leftOut_;
    return;
  }
  if (sender->datagrams.empty()) {
    StartLevelWithTheWaiting(*sender);
  }
  sender->lastArrival = now;
  sender->bytes += datagram.payload.size();
  sender->datagrams.push_back(std::move(datagram));
  ++waiting_;
  while (sender->datagrams.size() > limits_.maxDatagramsPerSender || sender->bytes > limits_.maxBytesPerSender) {
    sender->bytes -= sender->datagrams.front().payload.size();
    sender->datagrams.pop_front();
    --waiting_;
    ++leftOut_;
  }
}

// The charges are kept relative to that of the sender taken, which is taken off everyone's, none going below zero:
// they stay within what one datagram may cost, and one idle for a while sits level with the senders served.
std::optional<DTrackWaitingDatagram> DTrackDatagramQueue::Next() {
  Sender* taken = LeastCharged();
  if (taken == nullptr) {
    return std::nullopt;
  }
  const std::chrono::nanoseconds level = taken->charged;
  for (Sender& sender : senders_) {
    sender.charged = std::max(sender.charged - level, std::chrono::nanoseconds::zero());
  }
  DTrackWaitingDatagram datagram = std::move(taken->datagrams.front());
  taken->datagrams.pop_front();
  taken->bytes -= datagram.payload.size();
  --waiting_;
  turn_ = static_cast<std::size_t>(taken - senders_.data()) + 1;
  lastTaken_ = taken->address;
  return datagram;
}

void DTrackDatagramQueue::ChargeLastTaken(std::chrono::nanoseconds cost) {
  if (!lastTaken_) {
    return;
  }
  const auto found = std::find_if(senders_.begin(), senders_.end(),
                                  [&](const Sender& sender) { return sender.address == *lastTaken_; });
  if (found != senders_.end()) {
    const std::chrono::nanoseconds room = std::chrono::nanoseconds::max() - found->charged;
    found->charged += std::clamp(cost, std::chrono::nanoseconds::zero(), room);
  }
  lastTaken_.reset();
}

std::int64_t DTrackDatagramQueue::TakeLeftOutCount() { return std::exchange(leftOut_, 0); }

// A newcomer never takes the place of a sender that has datagrams waiting or sent one within the hold: senders from
// many addresses cannot push out the controller, which keeps its share of the time. They can only keep a newcomer
// out while they hold every place.
DTrackDatagramQueue::Sender* DTrackDatagramQueue::PlaceOf(std::uint32_t senderAddress, TimePoint now) {
  const auto found = std::find_if(senders_.begin(), senders_.end(),
                                  [&](const Sender& sender) { return sender.address == senderAddress; });
  if (found != senders_.end()) {
    return &*found;
  }
  if (senders_.size() < limits_.maxSenders) {
    senders_.push_back(Sender{senderAddress, {}, 0, now, std::chrono::nanoseconds::zero()});
    return &senders_.back();
  }
  Sender* idleLongest = nullptr;
  for (Sender& sender : senders_) {
    const bool released = sender.datagrams.empty() && now - sender.lastArrival >= kDTrackSenderHold;
    if (released && (idleLongest == nullptr || sender.lastArrival < idleLongest->lastArrival)) {
      idleLongest = &sender;
    }
  }
  if (idleLongest != nullptr) {
    idleLongest->address = senderAddress;  // nothing of the one before waits
    idleLongest->charged = std::chrono::nanoseconds::zero();
  }
  return idleLongest;
}

DTrackDatagramQueue::Sender* DTrackDatagramQueue::LeastCharged() {
  Sender* least = nullptr;
  for (std::size_t step = 0; step < senders_.size(); ++step) {
    Sender& sender = senders_[(turn_ + step) % senders_.size()];
    if (!sender.datagrams.empty() && (least == nullptr || sender.charged < least->charged)) {
      least = &sender;
    }
  }
  return least;
}

void DTrackDatagramQueue::StartLevelWithTheWaiting(Sender& sender) {
  if (const Sender* least = LeastCharged()) {
    sender.charged = std::max(sender.charged, least->charged);
  }
}

}  // namespace nuvesta::distributed::dtrack_publisher
