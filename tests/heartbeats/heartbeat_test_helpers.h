#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "contracts/json_helpers.h"
#include "heartbeats/heartbeat_datagram.h"
#include "heartbeats/heartbeat_listener.h"
#include "platform/udp_socket.h"

namespace nuvesta::distributed::heartbeats::test_helpers {

inline constexpr std::chrono::seconds kGenerousDeadline{10};

inline HeartbeatCapability ServiceCapability(const std::string& url = "http://127.0.0.1:8080") {
  return HeartbeatCapability{"service", "nuvesta.server.v1", {url, "loopback"}, Json::Value(Json::objectValue)};
}

inline HeartbeatPacket MakePacket(const std::string& instanceId, std::uint64_t sequence, std::int32_t ttlMs = 6000) {
  return HeartbeatPacket{std::string(kHeartbeatKind), instanceId,           sequence, ttlMs,
                         "Node " + instanceId,        {ServiceCapability()}};
}

inline std::string ToDatagram(const HeartbeatPacket& packet) {
  return contracts::WriteJson(SerializeHeartbeatPacket(packet));
}

// A plain UDP socket that sends test datagrams to a port on 127.0.0.1.
class LoopbackSender {
 public:
  explicit LoopbackSender(std::uint16_t port) : destination_{platform::kIpv4LoopbackAddress, port} {
    socket_.Bind({platform::kIpv4LoopbackAddress, 0});
  }
  bool Send(const std::string& bytes) { return socket_.SendTo(bytes, destination_); }
  std::uint16_t Port() const { return socket_.LocalEndpoint().port; }

 private:
  platform::UdpSocket socket_;
  platform::Ipv4Endpoint destination_;
};

// The next heartbeat that the listener accepts, waiting at most the deadline.
inline std::optional<HeartbeatObservation> ReceiveWithin(HeartbeatListener& listener,
                                                         std::chrono::milliseconds deadline = kGenerousDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (auto observation = listener.Receive(std::chrono::milliseconds(100))) {
      return observation;
    }
  }
  return std::nullopt;
}

}  // namespace nuvesta::distributed::heartbeats::test_helpers
