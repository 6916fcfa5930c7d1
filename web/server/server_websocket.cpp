/*
 * Encodes outgoing WebSocket frames and runs the send queue and lifecycle of one server
 * connection. The public connection forwards its calls to Impl, which keeps everything under one
 * mutex: the frame queue, the frame and byte counts checked against limits and a shared memory
 * budget, and the phase (Upgrading, Open, Closing, Ended). Send queues a frame and wakes the
 * writer only when it sleeps. The writer takes batches with TakeWriteStep, reports each with
 * FinishWrite, and takes a requested close once the queue is empty. Controller callbacks go
 * through the serial task queue.
 */
#include "web/server/server_websocket.h"

#include "web/limits.h"
#include "web/server/server_websocket_impl.h"

namespace nuvesta::distributed::web {
namespace {

// A close frame carries at most 125 payload bytes, two of them the code.
constexpr std::size_t kMaxCloseReasonBytes = 123;

// Writes the header of a final, unmasked frame that carries a whole message, as a server sends it, and returns its
// size.
std::size_t WriteFrameHeader(WebSocketMessageType type, std::size_t payloadBytes, char (&header)[10]) {
  // Byte 0 holds the final bit and opcode 1 (text) or 2 (binary); byte 1 has no mask bit. A
  // payload of 5 gives 2 header bytes. A payload of 300 gives 126 and then 0x01 0x2C (size 4). A
  // payload of 70000 gives 127 and eight length bytes (size 10).
  constexpr unsigned char kFinal = 0x80;
  header[0] = static_cast<char>(kFinal | (type == WebSocketMessageType::Text ? 0x1 : 0x2));
  std::size_t size = 10;
  if (payloadBytes < 126) {
    header[1] = static_cast<char>(payloadBytes);
    size = 2;
  } else if (payloadBytes <= 0xFFFF) {
    header[1] = 126;
    size = 4;
  } else {
    header[1] = 127;
  }
  // The extended length, most significant byte first.
  for (std::size_t index = size; index > 2; --index) {
    header[index - 1] = static_cast<char>(payloadBytes & 0xFF);
    payloadBytes >>= 8;
  }
  return size;
}

}  // namespace

ServerWebSocketFrame::ServerWebSocketFrame(WebSocketMessageType type, std::shared_ptr<const std::string> payload)
    : type_(type), payload_(payload ? std::move(payload) : std::make_shared<const std::string>()) {
  headerBytes_ = WriteFrameHeader(type_, payload_->size(), header_);
}

ServerWebSocketFrame::ServerWebSocketFrame(WebSocketMessageType type, std::string payload)
    : ServerWebSocketFrame(type, std::make_shared<const std::string>(std::move(payload))) {}

ServerWebSocketConnection::ServerWebSocketConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServerWebSocketConnection::~ServerWebSocketConnection() = default;

bool ServerWebSocketConnection::Connected() const { return impl_->Connected(); }

void ServerWebSocketConnection::SendText(std::shared_ptr<const std::string> text) {
  Send(std::make_shared<const ServerWebSocketFrame>(WebSocketMessageType::Text, std::move(text)));
}

void ServerWebSocketConnection::SendText(std::string text) {
  Send(std::make_shared<const ServerWebSocketFrame>(WebSocketMessageType::Text, std::move(text)));
}

void ServerWebSocketConnection::SendBinary(std::shared_ptr<const std::string> bytes) {
  Send(std::make_shared<const ServerWebSocketFrame>(WebSocketMessageType::Binary, std::move(bytes)));
}

void ServerWebSocketConnection::SendBinary(std::string bytes) {
  Send(std::make_shared<const ServerWebSocketFrame>(WebSocketMessageType::Binary, std::move(bytes)));
}

void ServerWebSocketConnection::Send(ServerWebSocketFramePtr frame) { impl_->Send(std::move(frame)); }

void ServerWebSocketConnection::Shutdown(std::uint16_t code, const std::string& reason) {
  impl_->Shutdown(code, reason);
}

std::size_t ServerWebSocketConnection::QueuedSendBytes() const { return impl_->QueuedBytes(); }

ServerWebSocketConnection::Impl::Impl(std::shared_ptr<IWebSocketController> controller,
                                      std::shared_ptr<SerialTaskQueue> callbacks, std::function<void()> wakeWriter,
                                      std::shared_ptr<MemoryBudget> sendBudget,
                                      HeldNetworkSteps::NetworkSide runHeldSteps)
    : wakeWriter_(std::make_shared<const std::function<void()>>(std::move(wakeWriter))),
      runHeldSteps_(std::move(runHeldSteps)),
      controller_(std::move(controller)),
      callbacks_(std::move(callbacks)),
      sendHold_(std::move(sendBudget)) {}

std::size_t ServerWebSocketConnection::Impl::QueuedBytes() const {
  std::lock_guard lock(mutex_);
  return queuedBytes_;
}

// A message to an empty queue is always taken, so that a reader that keeps up is served whatever the others hold.
bool ServerWebSocketConnection::Impl::TakeRoomFor(std::size_t bytes) {
  // Called with mutex_ held. queuedFrames_ also counts frames the writer is still sending, up to
  // FinishWrite, so an empty queue means nothing is pending. Otherwise a frame is refused when the
  // byte limit would be passed, when the frame limit is reached, or when the budget cannot cover
  // the new total.
  const std::size_t queued = queuedBytes_ + bytes;
  if (queuedFrames_ == 0) {
    sendHold_.Set(queued);
  } else if (queued > limits::kMaxQueuedSendBytes || queuedFrames_ >= limits::kMaxQueuedSendMessages ||
             !sendHold_.Cover(queued)) {
    return false;
  }
  queuedBytes_ = queued;
  return true;
}

void ServerWebSocketConnection::Impl::Send(ServerWebSocketFramePtr frame) {
  const std::size_t bytes = frame->Payload().size();
  {
    std::lock_guard lock(mutex_);
    // Before Open, and after Shutdown or End, a frame is dropped silently.
    if (phase_ != Phase::Open) {
      return;
    }
    if (!TakeRoomFor(bytes)) {
      throw WebSocketSendQueueFull("WebSocket send queue is full");
    }
    queue_.push_back(std::move(frame));
    ++queuedFrames_;
    // An awake writer picks the frame up in its next TakeWriteStep, so a burst of sends costs one
    // wake.
    if (writerAwake_) {
      return;
    }
    writerAwake_ = true;
  }
  HeldNetworkSteps::RunOrHold(wakeWriter_, runHeldSteps_);
}

void ServerWebSocketConnection::Impl::Shutdown(std::uint16_t code, const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::Open) {
      return;
    }
    // connected_ drops at once, so Connected() is false during the whole close. The reason is cut
    // to fit the 125-byte close payload.
    phase_ = Phase::Closing;
    connected_ = false;
    close_ = Close{code, reason.substr(0, kMaxCloseReasonBytes)};
  }
  // Always woken, even while a write is under way: the session starts the close time-out at once.
  (*wakeWriter_)();
}

bool ServerWebSocketConnection::Impl::ShutdownRequested() const {
  std::lock_guard lock(mutex_);
  return close_.has_value();
}

// Queued frames go before the close, so messages sent before Shutdown come ahead of the close
// frame, and closeTaken_ hands the close out only once. writerAwake_ is cleared under the same
// lock that Send checks, so a frame sent just after this still gets a wake.
std::optional<ServerWebSocketConnection::Impl::Close> ServerWebSocketConnection::Impl::TakeWriteStep(
    std::vector<ServerWebSocketFramePtr>& frames) {
  std::lock_guard lock(mutex_);
  if (phase_ == Phase::Ended) {
    return std::nullopt;
  }
  if (!queue_.empty()) {
    queue_.swap(frames);
    return std::nullopt;
  }
  if (close_ && !closeTaken_) {
    closeTaken_ = true;
    return close_;
  }
  writerAwake_ = false;
  return std::nullopt;
}

// Releases the counts and budget share of the frames just written. Returns false when new frames
// or an untaken close arrived during the write, so the writer goes on; true lets it sleep. After
// End it returns true, so the writer stops.
bool ServerWebSocketConnection::Impl::FinishWrite(std::size_t frames, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (phase_ == Phase::Ended) {
    return true;
  }
  queuedFrames_ -= frames;
  queuedBytes_ -= bytes;
  sendHold_.Set(queuedBytes_);
  if (!queue_.empty() || (close_ && !closeTaken_)) {
    return false;
  }
  writerAwake_ = false;
  return true;
}

void ServerWebSocketConnection::Impl::Open(const ServerWebSocketConnectionPtr& self,
                                           const HttpServerRequestPtr& upgradeRequest, std::function<void()> then) {
  std::lock_guard lock(mutex_);
  phase_ = Phase::Open;
  connected_ = true;
  // HandleNewConnection runs as a task on the callback queue, and then runs in the same task once
  // it returns.
  callbacks_->Post([controller = controller_, self, upgradeRequest, then = std::move(then)] {
    RunReportingFailure([&] { controller->HandleNewConnection(upgradeRequest, self); });
    then();
  });
}

void ServerWebSocketConnection::Impl::Deliver(const ServerWebSocketConnectionPtr& self, std::string message,
                                              WebSocketMessageType type, std::function<void()> then,
                                              bool mayHandleHere) {
  std::function<void()> handle;
  std::shared_ptr<SerialTaskQueue> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::Ended) {
      return;
    }
    // The writers that the message wakes (an envelope published to every reader of a stream) are handed to the
    // network thread in one go. `this` is owned by the connection, which self keeps alive.
    handle = [this, controller = controller_, self, message = std::move(message), type,
              then = std::move(then)]() mutable {
      {
        const HeldNetworkSteps held(runHeldSteps_);
        RunReportingFailure([&] { controller->HandleNewMessage(self, std::move(message), type); });
      }
      then();
    };
    // The message is handled here only when the caller allows it and the serial queue grants this
    // thread the turn. Otherwise it is posted like the other callbacks.
    if (!mayHandleHere || !callbacks_->TakeTurnHere()) {
      callbacks_->Post(std::move(handle));
      return;
    }
    callbacks = callbacks_;
  }
  // Outside the lock: the handler may send on this very connection.
  handle();
  callbacks->EndTurnHere();
}

void ServerWebSocketConnection::Impl::End(const ServerWebSocketConnectionPtr& self) {
  std::lock_guard lock(mutex_);
  if (phase_ == Phase::Ended) {
    return;
  }
  // Only a connection past Upgrading had HandleNewConnection posted, so only such a connection
  // reports its close.
  const bool opened = phase_ != Phase::Upgrading;
  phase_ = Phase::Ended;
  connected_ = false;
  // Swapping with an empty vector frees the queue's storage, which clear() would keep.
  std::vector<ServerWebSocketFramePtr>().swap(queue_);
  queuedFrames_ = 0;
  queuedBytes_ = 0;
  sendHold_.Release();
  if (opened) {
    callbacks_->Post([controller = controller_, self] { controller->HandleConnectionClosed(self); });
  }
  // Send, Shutdown, Deliver and End all return early once the phase is Ended, so none of them
  // reaches the dropped members.
  controller_.reset();
  callbacks_.reset();
}

}  // namespace nuvesta::distributed::web
