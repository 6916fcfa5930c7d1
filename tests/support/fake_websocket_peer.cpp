/*
 * Serves WebSocket connections that the HTTP server hands over. Each upgraded socket becomes a
 * PeerConnection kept in the peer's Impl; it completes the handshake, reads messages when the
 * options ask for it, and reports opens, messages, pings, close frames and ends to the Impl under
 * its mutex. The public send, close and drop methods post to the server's I/O context, so test
 * threads may call them while connections are touched only on the server's thread. Each posted
 * action applies to the connections that are open when it runs. Queries lock the Impl's mutex, and
 * the Wait methods block on its condition variable until a count is reached or the timeout passes.
 */
#include "tests/support/fake_websocket_peer.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <variant>

#include "tests/support/fake_websocket_peer_impl.h"

namespace nuvesta::distributed::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// One upgraded connection; lives on the server's thread. Sends and the close go out in call order.
class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  PeerConnection(tcp::socket socket, FakeWebSocketPeer::Impl* peer, std::size_t index)
      : ws_(std::move(socket)), peer_(peer), index_(index) {
    // A larger message fails the read, which ends the connection.
    ws_.read_message_max(64 * 1024 * 1024);
    // Beast runs this from within a pending read, so pings are counted only while messages are
    // being read.
    ws_.control_callback([peer = peer_](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) {
        peer->OnPing();
      }
    });
  }

  // Completes the handshake with the request the HTTP session already parsed; if it fails, open_
  // stays false, so the connection counts neither as opened nor as ended and ignores every send.
  void Accept(const beast::http::request<beast::http::string_body>& upgrade) {
    ws_.async_accept(upgrade, [self = shared_from_this()](const error_code& error) {
      if (error) {
        return;
      }
      self->open_ = true;
      self->peer_->OnOpened();
      if (self->peer_->options.readMessages) {
        self->ReadNext();
      }
    });
  }

  bool IsOpen() const { return open_; }

  void Send(std::string data, bool binary) { Queue(Message{std::move(data), binary}); }
  void SendFragment(std::string data) { Queue(Fragment{std::move(data)}); }
  void Close(std::uint16_t code, std::string reason) { Queue(CloseRequest{code, std::move(reason)}); }

  void Drop() { End(); }

 private:
  struct Message {
    std::string data;
    bool binary;
  };
  struct CloseRequest {
    std::uint16_t code;
    std::string reason;
  };
  // A piece of a binary message that is not its last.
  struct Fragment {
    std::string data;
  };

  void ReadNext() {
    ws_.async_read(buffer_, [self = shared_from_this()](const error_code& error, std::size_t) {
      if (!error) {
        // got_text false means a binary message; index_ tells which connection carried it.
        self->peer_->OnMessage({!self->ws_.got_text(), beast::buffers_to_string(self->buffer_.data()), self->index_});
        // Emptied so the next read starts from nothing.
        self->buffer_.consume(self->buffer_.size());
        self->ReadNext();
        return;
      }
      // closed means the client's close frame arrived and Beast completed the handshake, so its
      // code and reason are recorded.
      if (error == websocket::error::closed) {
        self->RecordCloseFrame();
      }
      // During our own closing handshake the close operation takes the reading over and ends it.
      if (error != asio::error::operation_aborted || !self->closing_) {
        self->End();
      }
    });
  }

  // Steps run one at a time: only the call that makes the queue one long starts it, and later ones
  // wait for the previous step's handler; once ended, new steps are dropped.
  void Queue(std::variant<Message, CloseRequest, Fragment> step) {
    if (!open_) {
      return;
    }
    steps_.push_back(std::move(step));
    if (steps_.size() == 1) {
      RunNextStep();
    }
  }

  void RunNextStep() {
    if (steps_.empty() || !open_) {
      return;
    }
    const auto written = [self = shared_from_this()](const error_code& error, std::size_t) {
      // Popped only after completion because the buffer being written lives in the front step.
      self->steps_.pop_front();
      if (error) {
        self->End();
        return;
      }
      self->RunNextStep();
    };
    if (auto* message = std::get_if<Message>(&steps_.front())) {
      // Set for each message because the stream's text or binary mode is shared by all writes.
      ws_.binary(message->binary);
      ws_.async_write(asio::buffer(message->data), written);
      return;
    }
    if (auto* fragment = std::get_if<Fragment>(&steps_.front())) {
      ws_.binary(true);
      // fin false sends a frame without its final bit, so the client holds a binary message that
      // never finishes.
      ws_.async_write_some(false, asio::buffer(fragment->data), written);
      return;
    }
    const auto& request = std::get<CloseRequest>(steps_.front());
    websocket::close_reason reason(request.code);
    reason.reason = request.reason;
    // Tells ReadNext that the read aborted by this close is not its to end.
    closing_ = true;
    ws_.async_close(reason, [self = shared_from_this()](const error_code& error) {
      if (!error) {
        // After a clean close, reason() holds what the client's answering close frame carried.
        self->RecordCloseFrame();
      }
      self->End();
    });
  }

  void RecordCloseFrame() {
    const auto& reason = ws_.reason();
    peer_->OnCloseFrame({reason.code, std::string(reason.reason.data(), reason.reason.size())});
  }

  // Runs once; closes the TCP socket directly, without a closing handshake, which is how Drop cuts
  // a connection.
  void End() {
    if (!open_) {
      return;
    }
    open_ = false;
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    peer_->OnEnded();
  }

  websocket::stream<tcp::socket> ws_;
  FakeWebSocketPeer::Impl* peer_;  // outlives every connection: the server stops before it goes
  const std::size_t index_;
  beast::flat_buffer buffer_;
  std::deque<std::variant<Message, CloseRequest, Fragment>> steps_;
  bool open_ = false;
  bool closing_ = false;
};

void FakeWebSocketPeer::Impl::Accept(tcp::socket socket, beast::http::request<beast::http::string_body> upgrade) {
  // The index is the count handed over so far, counted from 0 and including connections whose
  // handshake failed; the list never shrinks, so every connection lives as long as the Impl.
  auto connection = std::make_shared<PeerConnection>(std::move(socket), this, connections.size());
  connections.push_back(connection);
  connection->Accept(upgrade);
}

// Skips connections not yet open and those already ended.
void FakeWebSocketPeer::Impl::ForEachOpenConnection(const std::function<void(PeerConnection&)>& action) {
  for (const auto& connection : connections) {
    if (connection->IsOpen()) {
      action(*connection);
    }
  }
}

void FakeWebSocketPeer::Impl::OnOpened() {
  const std::lock_guard lock(mutex);
  ++opened;
  changed.notify_all();
}

void FakeWebSocketPeer::Impl::OnMessage(Message message) {
  const std::lock_guard lock(mutex);
  messages.push_back(std::move(message));
  changed.notify_all();
}

void FakeWebSocketPeer::Impl::OnCloseFrame(CloseFrame frame) {
  const std::lock_guard lock(mutex);
  closeFrames.push_back(std::move(frame));
  changed.notify_all();
}

void FakeWebSocketPeer::Impl::OnPing() {
  const std::lock_guard lock(mutex);
  ++pings;
  changed.notify_all();
}

void FakeWebSocketPeer::Impl::OnEnded() {
  const std::lock_guard lock(mutex);
  ++ended;
  changed.notify_all();
}

FakeWebSocketPeer::FakeWebSocketPeer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeWebSocketPeer::~FakeWebSocketPeer() = default;

std::size_t FakeWebSocketPeer::ConnectionCount() const {
  const std::lock_guard lock(impl_->mutex);
  // Counts every connection that ever opened, including those since ended.
  return impl_->opened;
}

bool FakeWebSocketPeer::WaitForConnectionCount(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->WaitUntil(timeout, [&] { return impl_->opened >= count; });
}

bool FakeWebSocketPeer::WaitForEndedConnectionCount(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->WaitUntil(timeout, [&] { return impl_->ended >= count; });
}

void FakeWebSocketPeer::SendText(std::string text) {
  asio::post(impl_->context, [impl = impl_, text = std::move(text)] {
    impl->ForEachOpenConnection([&](PeerConnection& connection) { connection.Send(text, false); });
  });
}

void FakeWebSocketPeer::SendBinary(std::string bytes) {
  asio::post(impl_->context, [impl = impl_, bytes = std::move(bytes)] {
    impl->ForEachOpenConnection([&](PeerConnection& connection) { connection.Send(bytes, true); });
  });
}

void FakeWebSocketPeer::SendUnfinishedBinary(std::string firstPiece) {
  asio::post(impl_->context, [impl = impl_, firstPiece = std::move(firstPiece)] {
    impl->ForEachOpenConnection([&](PeerConnection& connection) { connection.SendFragment(firstPiece); });
  });
}

void FakeWebSocketPeer::Close(std::uint16_t code, std::string reason) {
  asio::post(impl_->context, [impl = impl_, code, reason = std::move(reason)] {
    impl->ForEachOpenConnection([&](PeerConnection& connection) { connection.Close(code, reason); });
  });
}

void FakeWebSocketPeer::Drop() {
  asio::post(impl_->context, [impl = impl_] {
    impl->ForEachOpenConnection([](PeerConnection& connection) { connection.Drop(); });
  });
}

std::vector<FakeWebSocketPeer::Message> FakeWebSocketPeer::Messages() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->messages;
}

bool FakeWebSocketPeer::WaitForMessageCount(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->WaitUntil(timeout, [&] { return impl_->messages.size() >= count; });
}

bool FakeWebSocketPeer::WaitForReceivedPingCount(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->WaitUntil(timeout, [&] { return impl_->pings >= count; });
}

std::vector<FakeWebSocketPeer::CloseFrame> FakeWebSocketPeer::ReceivedCloseFrames() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->closeFrames;
}

bool FakeWebSocketPeer::WaitForReceivedCloseFrameCount(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->WaitUntil(timeout, [&] { return impl_->closeFrames.size() >= count; });
}

}  // namespace nuvesta::distributed::test_support
