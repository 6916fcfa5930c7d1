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

// The datagrams that wait to be read as frames, one queue per sender address. The senders share the time spent
// reading and publishing their frames: each is charged what its datagrams took (ChargeLastTaken), and the next datagram
// handed out is that of the waiting sender charged least. So a sender that floods the data port, or sends datagrams
// that cost much to publish, holds up only its own frames, and a controller whose frames are cheap is served as
// they come, however costly the others' are, as long as it needs no more than its share of the time. A sender whose
// datagrams begin to wait again starts level with the least charged of those waiting: time spent idle earns no turns.
// A sender's queue keeps at most maxDatagramsPerSender datagrams and maxBytesPerSender bytes, its oldest left out to
// make room. At most maxSenders senders have a place, and keep it for kDTrackSenderHold after their last datagram: a
// steady sender such as the controller keeps its place however many addresses send beside it. A datagram from a
// further sender takes the place of one whose hold has run out, and is left out when there is none. Not for use by
// two threads at once.
class DTrackDatagramQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit DTrackDatagramQueue(DTrackReceiveLimits limits = {}) : limits_(limits) {}

  // The datagram as it arrived at `now`.
  void Add(std::uint32_t senderAddress, DTrackWaitingDatagram datagram, TimePoint now);
  // The oldest datagram of the waiting sender charged least; among senders charged alike, they take turns.
  std::optional<DTrackWaitingDatagram> Next();
  // Charges the sender of the datagram that Next handed out last with the time reading and publishing it took;
  // nothing when that sender has lost its place since.
  void ChargeLastTaken(std::chrono::nanoseconds cost);
  bool Empty() const { return waiting_ == 0; }
  // The datagrams left out since the last call.
  std::int64_t TakeLeftOutCount();

 private:
  struct Sender {
    std::uint32_t address = 0;
    std::deque<DTrackWaitingDatagram> datagrams;
    std::size_t bytes = 0;
    TimePoint lastArrival;
    // The time its datagrams took, less what was taken off everyone's as the turns went on (see Next).
    std::chrono::nanoseconds charged{0};
  };

  // The sender's place, or a new one for it; nullptr when every place is taken and held.
  Sender* PlaceOf(std::uint32_t senderAddress, TimePoint now);
  // The waiting sender charged least, the first of equals from turn_ on; nullptr when nothing waits.
  Sender* LeastCharged();
  // For a sender whose datagrams begin to wait: no less charged than the least charged of those waiting.
  void StartLevelWithTheWaiting(Sender& sender);

  DTrackReceiveLimits limits_;
  std::vector<Sender> senders_;  // at most maxSenders, in the order of their turns among equals
  std::size_t turn_ = 0;         // the index, modulo the senders, after that of the sender taken last
  std::optional<std::uint32_t> lastTaken_;  // the address whose datagram Next handed out last, until charged
  std::size_t waiting_ = 0;      // datagrams of all senders
  std::int64_t leftOut_ = 0;
};

}  // namespace nuvesta::distributed::dtrack_publisher
