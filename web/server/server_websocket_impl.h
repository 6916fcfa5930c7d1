#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "web/memory_budget.h"
#include "web/server/server_handler_pool.h"
#include "web/server/server_websocket.h"

namespace nuvesta::distributed::web {

// What a WebSocket connection shares between its users and its network session: the outbound queue, the
// connection's phase and the controller callbacks. It holds nothing of the network itself, so users may keep
// the connection after the server has gone.
class ServerWebSocketConnection::Impl {
 public:
  struct Close {
    std::uint16_t code;
    std::string reason;
  };

  // wakeWriter asks the network session, from any thread, to look at the queue again. What waits in the queue draws
  // on the send budget of all the server's connections. runHeldSteps hands the wakes that a message callback causes
  // to the network side in one go.
  Impl(std::shared_ptr<IWebSocketController> controller, std::shared_ptr<SerialTaskQueue> callbacks,
       std::function<void()> wakeWriter, std::shared_ptr<MemoryBudget> sendBudget,
       HeldNetworkSteps::NetworkSide runHeldSteps);

  bool Connected() const { return connected_.load(); }
  std::size_t QueuedBytes() const;
  void Send(ServerWebSocketFramePtr frame);
  void Shutdown(std::uint16_t code, const std::string& reason);
  bool ShutdownRequested() const;

  // For the network session, one call at a time. Takes what is queued, oldest first, into frames (which comes in
  // empty and keeps its capacity for the next turn, so that a turn allocates nothing); with nothing queued, the
  // close frame once it is asked for. The frames stay counted against the queue's bounds until FinishWrite.
  std::optional<Close> TakeWriteStep(std::vector<ServerWebSocketFramePtr>& frames);
  // Counts the frames and their payload bytes off once they have left. True when nothing more is queued: the writer
  // then sleeps until the next wake. False: more waits, to be taken at the next turn.
  bool FinishWrite(std::size_t frames, std::size_t bytes);

  // The connection's life as its controller sees it: Open before the upgrade is answered (then runs after the
  // controller has taken the connection; what it sends meanwhile waits for the answer), Deliver per received message
  // (then runs after the message callback), End exactly once; later calls of End do nothing. A message that may be
  // handled here (of a controller that never blocks) is handled on the calling thread when no callback of the
  // connection is waiting or running; otherwise it waits for them on a handler thread.
  void Open(const ServerWebSocketConnectionPtr& self, const HttpServerRequestPtr& upgradeRequest,
            std::function<void()> then);
  void Deliver(const ServerWebSocketConnectionPtr& self, std::string message, WebSocketMessageType type,
               std::function<void()> then, bool mayHandleHere);
  void End(const ServerWebSocketConnectionPtr& self);

 private:
  enum class Phase { Upgrading, Open, Closing, Ended };

  // Under the mutex: counts the bytes in when the queue takes them.
  bool TakeRoomFor(std::size_t bytes);

  // Shared, so that holding a wake for a later hand-over (HeldNetworkSteps) copies no function.
  const HeldNetworkSteps::Step wakeWriter_;
  const HeldNetworkSteps::NetworkSide runHeldSteps_;
  std::atomic<bool> connected_{false};
  mutable std::mutex mutex_;
  // Let go when the connection ends, so that a controller that keeps its connections does not keep itself.
  std::shared_ptr<IWebSocketController> controller_;
  std::shared_ptr<SerialTaskQueue> callbacks_;
  Phase phase_ = Phase::Upgrading;
  std::vector<ServerWebSocketFramePtr> queue_;
  // Of the frames queued and those the writer has taken and not yet written.
  std::size_t queuedFrames_ = 0;
  std::size_t queuedBytes_ = 0;
  BudgetHold sendHold_;
  bool writerAwake_ = false;  // the session will look at the queue again without another wake
  std::optional<Close> close_;
  bool closeTaken_ = false;
};

}  // namespace nuvesta::distributed::web
