#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "dtrack_publisher/controller/dtrack_datagram_queue.h"
#include "platform/udp_socket.h"

namespace nuvesta::distributed::dtrack_publisher {

// The longest datagram read whole; a longer one is a parse error, never a frame read from its first part.
inline constexpr std::size_t kDTrackMaxDatagramBytes = 32768;

// The data socket, read on a thread of its own: each datagram is taken off the socket as it arrives, so that the
// system never drops one for want of room while a costly frame is published, and waits in a DTrackDatagramQueue
// until Receive hands it out. The time from handing a datagram out to the next call of Receive is what reading and
// publishing it took, and is charged to its sender: the senders share that time.
class DTrackDataReceiver {
 public:
  enum class Outcome { Datagram, TimedOut, Failed };

  // Binds 0.0.0.0 and the port (0 lets the system choose); throws std::runtime_error with the system's reason.
  DTrackDataReceiver(std::uint16_t dataPort, DTrackReceiveLimits limits);
  // Stops and joins the thread.
  ~DTrackDataReceiver();
  DTrackDataReceiver(const DTrackDataReceiver&) = delete;
  DTrackDataReceiver& operator=(const DTrackDataReceiver&) = delete;

  std::uint16_t Port() const { return port_; }
  // Charges the datagram handed out by the last call to its sender, then waits up to `wait` for a datagram. Failed
  // once for each run of failed reads of the socket since the last call.
  Outcome Receive(std::chrono::milliseconds wait, DTrackWaitingDatagram& datagram);
  // From any thread: the wait of Receive ends at once, now and in every later call, so that a stop is not held up
  // by a controller that has gone quiet. Datagrams already waiting are still handed out.
  void Interrupt();
  // The datagrams left out for the queue's bounds since the last call.
  std::int64_t TakeLeftOutCount();

 private:
  void Run();
  void TakeDatagram();
  void ReportFailure();

  platform::UdpSocket socket_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;  // guards queue_, failed_ and interrupted_
  std::condition_variable arrived_;
  std::condition_variable stopped_;
  DTrackDatagramQueue queue_;
  bool failed_ = false;
  bool interrupted_ = false;
  std::optional<std::chrono::steady_clock::time_point> handedOut_;  // when the last datagram was, until charged
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace nuvesta::distributed::dtrack_publisher
