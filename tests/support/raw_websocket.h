#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/raw_tcp_connection.h"

namespace nuvesta::distributed::test_support {

// A bare TCP connection upgraded to a WebSocket on the path of a loopback server; its Received() starts with the
// server's 101 answer. Throws when the server answers otherwise.
inline std::unique_ptr<RawTcpConnection> UpgradedRawConnection(std::uint16_t port, const std::string& path) {
  auto peer = std::make_unique<RawTcpConnection>(port);
  peer->Send("GET " + path +
             " HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  if (!peer->ReceiveUntil("\r\n\r\n", std::chrono::seconds(10)) || !peer->Received().starts_with("HTTP/1.1 101")) {
    throw std::runtime_error("the upgrade failed: " + peer->Received());
  }
  return peer;
}

// A client's close frame with the code and no reason, masked with a zero key as a client must mask.
inline std::string ClientCloseFrame(std::uint16_t code) {
  return std::string{'\x88', '\x82', '\0', '\0', '\0', '\0', static_cast<char>(code >> 8),
                     static_cast<char>(code & 0xFF)};
}

// The close frame the server sent right after its upgrade answer: its code, a space, then its reason; empty when
// the first frame is no close frame.
inline std::string CloseFrameOf(const RawTcpConnection& peer) {
  const std::string& bytes = peer.Received();
  const std::size_t frame = bytes.find("\r\n\r\n") + 4;
  if (bytes.size() < frame + 4 || static_cast<unsigned char>(bytes[frame]) != 0x88) {
    return {};
  }
  const std::size_t length = static_cast<unsigned char>(bytes[frame + 1]) & 0x7F;
  const unsigned code = static_cast<unsigned char>(bytes[frame + 2]) * 256u + static_cast<unsigned char>(bytes[frame + 3]);
  return std::to_string(code) + " " + bytes.substr(frame + 4, length - 2);
}

}  // namespace nuvesta::distributed::test_support
