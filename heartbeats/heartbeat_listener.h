#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "heartbeats/heartbeat_datagram.h"
#include "heartbeats/heartbeat_transport.h"
#include "platform/clock.h"

namespace nuvesta::distributed::heartbeats {

struct HeartbeatListenerOptions {
  std::string multicastAddress;  // the group, dotted; used only with Multicast
  std::uint16_t port = 0;        // 0 lets the system choose
  HeartbeatTransport transport = HeartbeatTransport::Multicast;
};

enum class HeartbeatListenerDiagnosticKind : std::int32_t {
  InvalidPacket = 0,    // JSON that failed a check
  MalformedPacket = 1,  // not valid JSON
  ReceiveFault = 2,     // the socket wait or receive failed, or the datagram was too long
};

struct HeartbeatListenerDiagnostic {
  HeartbeatListenerDiagnosticKind kind = HeartbeatListenerDiagnosticKind::InvalidPacket;
  std::string message;
  std::string source;  // sender address ":" port, or empty
};

using HeartbeatDiagnosticHandler = std::function<void(const HeartbeatListenerDiagnostic&)>;

// One received and validated heartbeat: the packet, who sent it and when it arrived.
struct HeartbeatObservation : HeartbeatPacket {
  std::string sourceAddress;  // dotted IPv4
  std::uint16_t sourcePort = 0;
  std::chrono::system_clock::time_point receivedAt;
};

// Wall-clock time stamps that move with a steady clock: anchored to the wall clock once, so that a step of the
// wall clock can neither expire nodes early nor keep them alive, and so that tests can drive time by hand.
class HeartbeatClock {
 public:
  explicit HeartbeatClock(const platform::ISteadyClock& steadyClock = platform::SystemSteadyClock());
  std::chrono::system_clock::time_point Now() const;

 private:
  const platform::ISteadyClock* steadyClock_;
  std::chrono::system_clock::time_point wallAnchor_;
  std::chrono::steady_clock::time_point steadyAnchor_;
};

// Receives heartbeat datagrams on a UDP port (a multicast group member, or 127.0.0.1 only) and reports every
// datagram it drops to its diagnostic handler. Receive is meant for one thread at a time.
class HeartbeatListener {
 public:
  // Throws std::invalid_argument for a bad group, std::runtime_error when the socket cannot be set up.
  explicit HeartbeatListener(const HeartbeatListenerOptions& options, HeartbeatClock clock = HeartbeatClock());
  ~HeartbeatListener();

  HeartbeatListener(const HeartbeatListener&) = delete;
  HeartbeatListener& operator=(const HeartbeatListener&) = delete;

  void SetDiagnosticHandler(HeartbeatDiagnosticHandler handler);

  // Empty when nothing arrived within the time-out (negative counts as 0) and when the datagram was dropped.
  std::optional<HeartbeatObservation> Receive(std::chrono::milliseconds timeout);

  // The port the socket was bound to; the system's choice when the options said 0.
  std::uint16_t BoundPort() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nuvesta::distributed::heartbeats
