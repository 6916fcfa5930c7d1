#include "web/server/turn_queue.h"

#include <utility>
#include <vector>

#include "web/server/server_handler_pool.h"

namespace nuvesta::distributed::web {

TurnQueue::TurnQueue(std::size_t perTurn, std::function<void(std::function<void()>)> post)
    : perTurn_(perTurn == 0 ? 1 : perTurn), post_(std::move(post)) {}

void TurnQueue::Add(std::function<void()> step) {
  {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
    if (posted_) {
      return;
    }
    posted_ = true;
  }
  post_([self = shared_from_this()] { self->RunTurn(); });
}

void TurnQueue::RunTurn() {
  std::vector<std::function<void()>> turn;
  bool more = false;
  {
    std::lock_guard lock(mutex_);
    while (!steps_.empty() && turn.size() < perTurn_) {
      turn.push_back(std::move(steps_.front()));
      steps_.pop_front();
    }
    more = !steps_.empty();
    posted_ = more;
  }
  for (const std::function<void()>& step : turn) {
    RunReportingFailure(step);
  }
  if (more) {
    post_([self = shared_from_this()] { self->RunTurn(); });
  }
}

}  // namespace nuvesta::distributed::web
