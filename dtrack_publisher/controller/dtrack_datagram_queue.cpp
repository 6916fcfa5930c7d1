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

std::optional<DTrackWaitingDatagram> DTrackDatagramQueue::Next() {
  if (waiting_ == 0) {
    return std::nullopt;
  }
  // Senders with nothing waiting keep their place but pass their turn; one of them has something, as waiting_ says.
  while (senders_[turn_].datagrams.empty()) {
    turn_ = (turn_ + 1) % senders_.size();
  }
  Sender& sender = senders_[turn_];
  DTrackWaitingDatagram datagram = std::move(sender.datagrams.front());
  sender.datagrams.pop_front();
  sender.bytes -= datagram.payload.size();
  --waiting_;
  turn_ = (turn_ + 1) % senders_.size();
  return datagram;
}

std::int64_t DTrackDatagramQueue::TakeLeftOutCount() { return std::exchange(leftOut_, 0); }

// A newcomer never takes the place of a sender that has datagrams waiting or sent one within the hold: senders from
// many addresses cannot push out the controller, whose turn comes as often as anyone's. They can only keep a
// newcomer out while they hold every place.
DTrackDatagramQueue::Sender* DTrackDatagramQueue::PlaceOf(std::uint32_t senderAddress, TimePoint now) {
  const auto found = std::find_if(senders_.begin(), senders_.end(),
                                  [&](const Sender& sender) { return sender.address == senderAddress; });
  if (found != senders_.end()) {
    return &*found;
  }
  if (senders_.size() < limits_.maxSenders) {
    senders_.push_back(Sender{senderAddress, {}, 0, now});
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
  }
  return idleLongest;
}

}  // namespace nuvesta::distributed::dtrack_publisher
