#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace nuvesta::distributed::web {

// Steps that arrive in crowds (the upgrades of a thousand WebSocket clients connecting together), run on the network
// side a share at a time: each turn of the network thread runs at most `perTurn` of them and leaves the rest here
// rather than in the network thread's queue, where everything that came after them (a health check's request) would
// wait for them all.
class TurnQueue : public std::enable_shared_from_this<TurnQueue> {
 public:
  // post hands a function to the network side, which runs it in a later turn (or drops it once stopped).
  TurnQueue(std::size_t perTurn, std::function<void(std::function<void()>)> post);

  // From any thread: runs the step on the network side, after the steps added before it.
  void Add(std::function<void()> step);

 private:
  void RunTurn();

  const std::size_t perTurn_;
  const std::function<void(std::function<void()>)> post_;
  std::mutex mutex_;
  std::deque<std::function<void()>> steps_;
  bool posted_ = false;  // a turn is on its way to the network side
};

}  // namespace nuvesta::distributed::web
