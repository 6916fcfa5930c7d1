#include "web/server/server_websocket.h"

#include "web/limits.h"
#include "web/server/server_websocket_impl.h"

namespace nuvesta::distributed::web {
namespace {

// A close frame carries at most 125 payload bytes, two of them the code.
constexpr std::size_t kMaxCloseReasonBytes = 123;

}  // namespace

ServerWebSocketConnection::ServerWebSocketConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServerWebSocketConnection::~ServerWebSocketConnection() = default;

bool ServerWebSocketConnection::Connected() const { return impl_->Connected(); }

void ServerWebSocketConnection::SendText(std::shared_ptr<const std::string> text) {
  impl_->Send({std::move(text), WebSocketMessageType::Text});
}

void ServerWebSocketConnection::SendText(std::string text) {
  SendText(std::make_shared<const std::string>(std::move(text)));
}

void ServerWebSocketConnection::SendBinary(std::shared_ptr<const std::string> bytes) {
  impl_->Send({std::move(bytes), WebSocketMessageType::Binary});
}

void ServerWebSocketConnection::SendBinary(std::string bytes) {
  SendBinary(std::make_shared<const std::string>(std::move(bytes)));
}

void ServerWebSocketConnection::Shutdown(std::uint16_t code, const std::string& reason) {
  impl_->Shutdown(code, reason);
}

std::size_t ServerWebSocketConnection::QueuedSendBytes() const { return impl_->QueuedBytes(); }

ServerWebSocketConnection::Impl::Impl(std::shared_ptr<IWebSocketController> controller,
                                      std::shared_ptr<SerialTaskQueue> callbacks, std::function<void()> wakeWriter,
                                      std::shared_ptr<MemoryBudget> sendBudget)
    : wakeWriter_(std::move(wakeWriter)),
      controller_(std::move(controller)),
      callbacks_(std::move(callbacks)),
      sendHold_(std::move(sendBudget)) {}

std::size_t ServerWebSocketConnection::Impl::QueuedBytes() const {
  std::lock_guard lock(mutex_);
  return queuedBytes_;
}

// A message to an empty queue is always taken, so that a reader that keeps up is served whatever the others hold.
bool ServerWebSocketConnection::Impl::TakeRoomFor(std::size_t bytes) {
  const std::size_t queued = queuedBytes_ + bytes;
  if (queuedBytes_ == 0) {
    sendHold_.Set(queued);
  } else if (queued > limits::kMaxQueuedSendBytes || queue_.size() >= limits::kMaxQueuedSendMessages ||
             !sendHold_.Cover(queued)) {
    return false;
  }
  queuedBytes_ = queued;
  return true;
}

void ServerWebSocketConnection::Impl::Send(Message message) {
  if (!message.payload) {
    message.payload = std::make_shared<const std::string>();  // a null payload sends an empty message
  }
  const std::size_t bytes = message.payload->size();
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::Open) {
      return;
    }
    if (!TakeRoomFor(bytes)) {
      throw WebSocketSendQueueFull("WebSocket send queue is full");
    }
    queue_.push_back(std::move(message));
    if (writerAwake_) {
      return;
    }
    writerAwake_ = true;
  }
  HeldNetworkSteps::RunOrHold(wakeWriter_);
}

void ServerWebSocketConnection::Impl::Shutdown(std::uint16_t code, const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::Open) {
      return;
    }
    phase_ = Phase::Closing;
    connected_ = false;
    close_ = Close{code, reason.substr(0, kMaxCloseReasonBytes)};
  }
  // Always woken, even while a write is under way: the session starts the close time-out at once.
  wakeWriter_();
}

bool ServerWebSocketConnection::Impl::ShutdownRequested() const {
  std::lock_guard lock(mutex_);
  return close_.has_value();
}

ServerWebSocketConnection::Impl::WriteStep ServerWebSocketConnection::Impl::TakeWriteStep() {
  std::lock_guard lock(mutex_);
  if (phase_ == Phase::Ended) {
    return std::monostate();
  }
  if (!queue_.empty()) {
    Message message = std::move(queue_.front());
    queue_.pop_front();
    return message;
  }
  if (close_ && !closeTaken_) {
    closeTaken_ = true;
    return *close_;
  }
  writerAwake_ = false;
  return std::monostate();
}

void ServerWebSocketConnection::Impl::FinishWrite(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::Ended) {
    queuedBytes_ -= bytes;
    sendHold_.Set(queuedBytes_);
  }
}

void ServerWebSocketConnection::Impl::Open(const ServerWebSocketConnectionPtr& self,
                                           const HttpServerRequestPtr& upgradeRequest) {
  std::lock_guard lock(mutex_);
  phase_ = Phase::Open;
  connected_ = true;
  callbacks_->Post(
      [controller = controller_, self, upgradeRequest] { controller->HandleNewConnection(upgradeRequest, self); });
}

void ServerWebSocketConnection::Impl::Deliver(const ServerWebSocketConnectionPtr& self, std::string message,
                                              WebSocketMessageType type, std::function<void()> then) {
  std::lock_guard lock(mutex_);
  if (phase_ == Phase::Ended) {
    return;
  }
  callbacks_->Post(
      [controller = controller_, self, message = std::move(message), type, then = std::move(then)]() mutable {
        RunReportingFailure([&] { controller->HandleNewMessage(self, std::move(message), type); });
        then();
      });
}

void ServerWebSocketConnection::Impl::End(const ServerWebSocketConnectionPtr& self) {
  std::lock_guard lock(mutex_);
  if (phase_ == Phase::Ended) {
    return;
  }
  const bool opened = phase_ != Phase::Upgrading;
  phase_ = Phase::Ended;
  connected_ = false;
  queue_.clear();
  queuedBytes_ = 0;
  sendHold_.Release();
  if (opened) {
    callbacks_->Post([controller = controller_, self] { controller->HandleConnectionClosed(self); });
  }
  controller_.reset();
  callbacks_.reset();
}

}  // namespace nuvesta::distributed::web
