#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace nuvesta::distributed::dtrack_publisher {

// How many datagrams wait to be read as frames, and from how many senders (DTrackDatagramQueue).
struct DTrackReceiveLimits {
  std::size_t maxSenders = 16;
  std::size_t maxDatagramsPerSender = 64;
  std::size_t maxBytesPerSender = 128 * 1024;
};

// How long a sender keeps its place among the senders after its last datagram arrived, though nothing of it waits:
// a controller read as fast as it sends has nothing waiting most of the time.
inline constexpr std::chrono::seconds kDTrackSenderHold{1};

// A datagram taken off the data socket; an oversized one has no payload (it was never read whole).
struct DTrackWaitingDatagram {
  std::string payload;
  bool oversized = false;
};

// The datagrams that wait to be read as frames, one queue per sender address, handed out taking the senders in
// turn: a sender that floods the data port, or sends datagrams that cost much to publish, holds up only its own
// frames, and those of the controller still come through in order. A sender's queue keeps at most
// maxDatagramsPerSender datagrams and maxBytesPerSender bytes, its oldest left out to make room. At most maxSenders
// senders have a place, each with its turn, and keep it for kDTrackSenderHold after their last datagram: a steady
// sender such as the controller keeps its place however many addresses send beside it. A datagram from a further
// sender takes the place of one whose hold has run out, and is left out when there is none. Not for use by two
// threads at once.
class DTrackDatagramQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit DTrackDatagramQueue(DTrackReceiveLimits limits = {}) : limits_(limits) {}

  // The datagram as it arrived at `now`.
  void Add(std::uint32_t senderAddress, DTrackWaitingDatagram datagram, TimePoint now);
  // The oldest datagram of the sender whose turn it is; that sender's turn then passes to the next one.
  std::optional<DTrackWaitingDatagram> Next();
  bool Empty() const { return waiting_ == 0; }
  // The datagrams left out since the last call.
  std::int64_t TakeLeftOutCount();

 private:
  struct Sender {
    std::uint32_t address = 0;
    std::deque<DTrackWaitingDatagram> datagrams;
    std::size_t bytes = 0;
    TimePoint lastArrival;
  };

  // The sender's place, or a new one for it; nullptr when every place is taken and held.
  Sender* PlaceOf(std::uint32_t senderAddress, TimePoint now);

  DTrackReceiveLimits limits_;
  std::vector<Sender> senders_;  // at most maxSenders, in the order of their turns
  std::size_t turn_ = 0;         // the index of the sender whose turn comes next
  std::size_t waiting_ = 0;      // datagrams of all senders
  std::int64_t leftOut_ = 0;
};

}  // namespace nuvesta::distributed::dtrack_publisher
