#pragma once

// Shared by the fake HTTP server and its WebSocket peer only; tests include fake_http_server.h.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tests/support/fake_websocket_peer.h"

namespace nuvesta::distributed::test_support {

class PeerConnection;

struct FakeWebSocketPeer::Impl {
  Impl(boost::asio::io_context& ioContext, Options peerOptions) : context(ioContext), options(peerOptions) {}

  // On the server's thread: answers the upgrade on the connection that carried it.
  void Accept(boost::asio::ip::tcp::socket socket,
              boost::beast::http::request<boost::beast::http::string_body> upgrade);
  // On the server's thread: runs the action on every open connection.
  void ForEachOpenConnection(const std::function<void(PeerConnection&)>& action);

  // Record keeping, from the connections' handlers.
  void OnOpened();
  void OnMessage(Message message);
  void OnCloseFrame(CloseFrame frame);
  void OnPing();
  void OnEnded();

  template <class Predicate>
  bool WaitUntil(std::chrono::milliseconds timeout, Predicate predicate) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, predicate);
  }

  boost::asio::io_context& context;
  const Options options;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Server thread only. Held here so that a connection that does not read stays open.
  std::vector<std::shared_ptr<PeerConnection>> connections;
  std::size_t opened = 0;
  std::size_t ended = 0;
  std::size_t pings = 0;
  std::vector<Message> messages;
  std::vector<CloseFrame> closeFrames;
};

}  // namespace nuvesta::distributed::test_support
