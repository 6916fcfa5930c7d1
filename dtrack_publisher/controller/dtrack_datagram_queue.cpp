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
      LeaveOutLongestSender();
    }
    if (senders_.size() >= limits_.maxSenders) {
      ++leftOut_;  // no sender may wait at all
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

// A new sender is not turned away while senders from many addresses keep their queues full: it takes the place of
// the one with the most datagrams waiting, which a controller served in turn at its own pace never is.
void DTrackDatagramQueue::LeaveOutLongestSender() {
  const auto longest = std::max_element(senders_.begin(), senders_.end(), [](const Sender& a, const Sender& b) {
    return a.datagrams.size() < b.datagrams.size();
  });
  if (longest != senders_.end()) {
    leftOut_ += static_cast<std::int64_t>(longest->datagrams.size());
    senders_.erase(longest);
  }
}

}  // namespace nuvesta::distributed::dtrack_publisher
