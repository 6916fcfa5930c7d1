/*
 * Runs a thread that waits on the bound UDP socket, moves each datagram into a DTrackDatagramQueue
 * under the mutex and wakes Receive. Receive charges the time since its previous hand-out to that
 * datagram's sender, then waits for the next datagram. Socket failures set a flag that Receive
 * reports once, after which the thread pauses. The destructor sets an atomic stop flag that Run
 * checks at least every 50 ms, then joins the thread.
 */
#include "dtrack_publisher/controller/dtrack_data_receiver.h"

#include <utility>

namespace nuvesta::distributed::dtrack_publisher {
namespace {

// How often the thread looks whether it is to stop, while no datagram comes.
constexpr std::chrono::milliseconds kStopCheck{50};
// A socket that fails at once must not make the thread spin.
constexpr std::chrono::milliseconds kFailurePause{100};

}  // namespace

DTrackDataReceiver::DTrackDataReceiver(std::uint16_t dataPort, DTrackReceiveLimits limits) : queue_(limits) {
  socket_.Bind(platform::Ipv4Endpoint{platform::kIpv4AnyAddress, dataPort});
  // With port 0 the system picks the port, so the real one is only known from the bound socket.
  port_ = socket_.LocalEndpoint().port;
  // The thread starts last, after binding and reading the port, so Run never sees an unbound
  // socket.
  thread_ = std::thread([this] { Run(); });
}

DTrackDataReceiver::~DTrackDataReceiver() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Wakes a ReportFailure pause at once, so the join need not wait out its 100 ms.
  stopped_.notify_all();
  thread_.join();
}

DTrackDataReceiver::Outcome DTrackDataReceiver::Receive(std::chrono::milliseconds wait,
                                                        DTrackWaitingDatagram& datagram) {
  const auto called = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  if (handedOut_) {
    // The exchange clears the mark, so a datagram is charged once. Example: handed out at t and
    // Receive called again at t+3 ms charges 3 ms.
    queue_.ChargeLastTaken(called - *std::exchange(handedOut_, std::nullopt));
  }
  arrived_.wait_for(lock, wait, [&] { return failed_ || interrupted_ || !queue_.Empty(); });
  // Failed wins over waiting datagrams; those stay queued and are handed out by the next call.
  if (std::exchange(failed_, false)) {
    return Outcome::Failed;
  }
  std::optional<DTrackWaitingDatagram> next = queue_.Next();
  if (!next) {
    return Outcome::TimedOut;
  }
  datagram = std::move(*next);
  // Taken after the wait, so time spent waiting here is not charged to the sender.
  handedOut_ = std::chrono::steady_clock::now();
  return Outcome::Datagram;
}

void DTrackDataReceiver::Interrupt() {
  {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
  }
  arrived_.notify_all();
}

std::int64_t DTrackDataReceiver::TakeLeftOutCount() {
  std::lock_guard lock(mutex_);
  return queue_.TakeLeftOutCount();
}

void DTrackDataReceiver::Run() {
  while (!stopping_) {
    switch (socket_.WaitReadable(kStopCheck)) {
      case platform::ReadinessResult::TimedOut:
        break;
      case platform::ReadinessResult::Failed:
        ReportFailure();
        break;
      case platform::ReadinessResult::Ready:
        TakeDatagram();
        break;
    }
  }
}

void DTrackDataReceiver::TakeDatagram() {
  platform::UdpReceiveResult received = socket_.Receive(kDTrackMaxDatagramBytes);
  if (received.status == platform::UdpReceiveStatus::Failed) {
    ReportFailure();
    return;
  }
  DTrackWaitingDatagram datagram{std::move(received.datagram.payload),
                                 received.status == platform::UdpReceiveStatus::Oversized};
  datagram.payload.shrink_to_fit();  // read into room for the longest datagram; kept at its own size
  const auto arrived = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    queue_.Add(received.datagram.sender.address, std::move(datagram), arrived);
  }
  arrived_.notify_one();
}

void DTrackDataReceiver::ReportFailure() {
  std::unique_lock lock(mutex_);
  failed_ = true;
  arrived_.notify_one();
  // The wait releases the mutex, so Receive can still run during the pause.
  stopped_.wait_for(lock, kFailurePause, [&] { return stopping_.load(); });
}

}  // namespace nuvesta::distributed::dtrack_publisher
