#include "dtrack_publisher/controller/dtrack_datagram_queue.h"

#include <algorithm>
#include <utility>

namespace nuvesta::distributed::dtrack_publisher {

void DTrackDatagramQueue::Add(std::uint32_t senderAddress, DTrackWaitingDatagram datagram) {
  if (datagram.payload.size() > limits_.maxBytesPerSender || limits_.maxDatagramsPerSender == 0) {
    ++leftOut_;  // could never wait: the sender's older datagrams stay
    return;
  }
  auto sender = std::find_if(senders_.begin(), senders_.end(),
                             [&](const Sender& waiting) { return waiting.address == senderAddress; });
  if (sender == senders_.end()) {
    if (senders_.size() >= limits_.maxSenders) {
      ++leftOut_;
      return;
    }
    sender = senders_.insert(senders_.end(), Sender{senderAddress, {}, 0});
  }
  sender->bytes += datagram.payload.size();
  sender->datagrams.push_back(std::move(datagram));
  while (sender->datagrams.size() > limits_.maxDatagramsPerSender || sender->bytes > limits_.maxBytesPerSender) {
    sender->bytes -= sender->datagrams.front().payload.size();
    sender->datagrams.pop_front();
    ++leftOut_;
  }
}

std::optional<DTrackWaitingDatagram> DTrackDatagramQueue::Next() {
  if (senders_.empty()) {
    return std::nullopt;
  }
  Sender sender = std::move(senders_.front());
  senders_.pop_front();
  DTrackWaitingDatagram datagram = std::move(sender.datagrams.front());
  sender.datagrams.pop_front();
  sender.bytes -= datagram.payload.size();
  if (!sender.datagrams.empty()) {
    senders_.push_back(std::move(sender));
  }
  return datagram;
}

std::int64_t DTrackDatagramQueue::TakeLeftOutCount() { return std::exchange(leftOut_, 0); }

}  // namespace nuvesta::distributed::dtrack_publisher
