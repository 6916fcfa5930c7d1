#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nuvesta::distributed::test_support {

class FakeHttpServer;

// The WebSocket side of a FakeHttpServer path (FakeHttpServer::AcceptWebSockets): it accepts every
// upgrade on that path and records what the clients send. It lives as long as its server; the
// upgrade requests themselves are among the server's recorded requests.
class FakeWebSocketPeer {
 public:
  struct Options {
    // false: answer the upgrade, then read nothing, so pings, messages and close frames go unanswered,
    // as from a peer that has vanished without closing.
    bool readMessages = true;
  };

  struct Message {
    bool binary = false;
    std::string data;
    std::size_t connection = 0;  // counted from 0 in the order of the upgrades
  };

  struct CloseFrame {
    std::uint16_t code = 0;  // 0 when the frame carried no code
    std::string reason;
  };

  ~FakeWebSocketPeer();
  FakeWebSocketPeer(const FakeWebSocketPeer&) = delete;
  FakeWebSocketPeer& operator=(const FakeWebSocketPeer&) = delete;

  // Connections that completed the upgrade, and those of them that have ended (either side).
  std::size_t ConnectionCount() const;
  bool WaitForConnectionCount(std::size_t count, std::chrono::milliseconds timeout) const;
  bool WaitForEndedConnectionCount(std::size_t count, std::chrono::milliseconds timeout) const;

  // Sent to every open connection, in call order.
  void SendText(std::string text);
  void SendBinary(std::string bytes);
  // Begins a binary message with this piece and never finishes it, as a peer that sends too much or too slowly.
  void SendUnfinishedBinary(std::string firstPiece);
  // The closing handshake on every open connection, after what was sent before.
  void Close(std::uint16_t code, std::string reason);
  // Every open connection's TCP connection closes at once, without a close frame.
  void Drop();

  std::vector<Message> Messages() const;
  bool WaitForMessageCount(std::size_t count, std::chrono::milliseconds timeout) const;
  // Pings received from clients (each is answered with a pong while the peer reads).
  bool WaitForReceivedPingCount(std::size_t count, std::chrono::milliseconds timeout) const;
  // Close frames received from clients, whoever began the closing handshake.
  std::vector<CloseFrame> ReceivedCloseFrames() const;
  bool WaitForReceivedCloseFrameCount(std::size_t count, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  friend class FakeHttpServer;
  explicit FakeWebSocketPeer(std::shared_ptr<Impl> impl);

  std::shared_ptr<Impl> impl_;
};

}  // namespace nuvesta::distributed::test_support
