#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace nuvesta::distributed::dtrack_publisher {

// How many datagrams wait to be read as frames, and from how many senders (DTrackDatagramQueue).
struct DTrackReceiveLimits {
  std::size_t maxSenders = 16;
  std::size_t maxDatagramsPerSender = 64;
  std::size_t maxBytesPerSender = 128 * 1024;
};

// A datagram taken off the data socket; an oversized one has no payload (it was never read whole).
struct DTrackWaitingDatagram {
  std::string payload;
  bool oversized = false;
};

// The datagrams that wait to be read as frames, one queue per sender address, handed out taking the senders in
// turn: a sender that floods the data port, or sends datagrams that cost much to publish, holds up only its own
// frames, and those of the controller still come through in order. A sender's queue keeps at most
// maxDatagramsPerSender datagrams and maxBytesPerSender bytes, its oldest left out to make room; a datagram from a
// further sender while maxSenders have datagrams waiting takes the place of the sender with the most waiting, whose
// datagrams are left out. Not for use by two threads at once.
class DTrackDatagramQueue {
 public:
  explicit DTrackDatagramQueue(DTrackReceiveLimits limits = {}) : limits_(limits) {}

  void Add(std::uint32_t senderAddress, DTrackWaitingDatagram datagram);
  // The oldest datagram of the sender whose turn it is; that sender's turn then passes to the next one.
  std::optional<DTrackWaitingDatagram> Next();
  bool Empty() const { return senders_.empty(); }
  // The datagrams left out since the last call.
  std::int64_t TakeLeftOutCount();

 private:
  void LeaveOutLongestSender();

  struct Sender {
    std::uint32_t address = 0;
    std::deque<DTrackWaitingDatagram> datagrams;
    std::size_t bytes = 0;
  };

  DTrackReceiveLimits limits_;
  std::deque<Sender> senders_;  // those with datagrams waiting, the one whose turn it is first
  std::int64_t leftOut_ = 0;
};

}  // namespace nuvesta::distributed::dtrack_publisher
