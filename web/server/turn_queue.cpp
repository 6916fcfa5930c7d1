/*
 * Implements the turn queue's rotation. Add and AddGroup enqueue under the mutex, and post a
 * RunTurn through post_ only when posted_ was false, so at most one turn is on its way. RunTurn
 * repeatedly takes a step through TakeNext and runs it outside the lock. TakeNext moves the front
 * group to the back while that group still has steps. A turn stops after perTurn_ steps or once
 * slice_ has passed, then posts itself again if groups remain. Close empties both deques and sets
 * closed_, so later additions are ignored.
 */
#include "web/server/turn_queue.h"

#include <utility>

#include "web/server/server_handler_pool.h"

namespace nuvesta::distributed::web {

// A perTurn of zero is raised to one, so every turn can run a step.
TurnQueue::TurnQueue(std::size_t perTurn, std::chrono::steady_clock::duration slice,
                     std::function<void(std::function<void()>)> post)
    : perTurn_(perTurn == 0 ? 1 : perTurn), slice_(slice), post_(std::move(post)) {}

template <typename Enqueue>
void TurnQueue::Queue(Enqueue enqueue) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return;
    }
    enqueue();
    // If a turn was already posted, it will reach the new step, so no second post is made.
    if (std::exchange(posted_, true)) {
      return;
    }
  }
  post_([self = shared_from_this()] { self->RunTurn(); });
}

void TurnQueue::Add(Step step) {
  Queue([&] {
    // Loose steps stand in groups_ as a single Group with null steps, pushed only when loose_ goes
    // from empty to non-empty.
    if (loose_.empty()) {
      groups_.push_back(Group{});
    }
    loose_.push_back(std::move(step));
  });
}

void TurnQueue::Add(std::function<void()> step) { Add(std::make_shared<const std::function<void()>>(std::move(step))); }

void TurnQueue::AddGroup(Steps steps) {
  if (steps.empty()) {
    return;
  }
  Queue([&] { groups_.push_back(Group{std::make_shared<const Steps>(std::move(steps)), 0}); });
}

void TurnQueue::Close() {
  std::deque<Group> groups;
  std::deque<Step> loose;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    groups.swap(groups_);
    loose.swap(loose_);
  }
  // The steps, and the connections they keep, go outside the lock.
}

TurnQueue::Taken TurnQueue::TakeNext() {
  std::lock_guard lock(mutex_);
  if (groups_.empty()) {
    posted_ = false;
    return {};
  }
  Group group = std::move(groups_.front());
  groups_.pop_front();
  Taken taken;
  bool more = false;
  if (group.steps) {
    // For example, a group of three steps is taken at next 0, 1 and 2 over three rotations, going
    // back to the end of groups_ after the first two.
    taken = {(*group.steps)[group.next++], true};
    more = group.next < group.steps->size();
  } else {
    taken.step = std::move(loose_.front());
    loose_.pop_front();
    // When loose_ empties, its placeholder leaves the rotation, and the next Add pushes a new one.
    more = !loose_.empty();
  }
  if (more) {
    groups_.push_back(std::move(group));
  }
  return taken;
}

void TurnQueue::RunTurn() {
  const auto end = std::chrono::steady_clock::now() + slice_;
  for (std::size_t ran = 0; ran < perTurn_; ++ran) {
    const Taken taken = TakeNext();
    if (!taken.step) {
      return;  // nothing is left, and no turn is on its way: the next step added posts one
    }
    if (taken.grouped) {
      HeldNetworkSteps::RunInPlace(*taken.step);
    } else {
      RunReportingFailure(*taken.step);
    }
    // Checked after the step, so one slow step can overrun slice_.
    if (std::chrono::steady_clock::now() >= end) {
      break;
    }
  }
  {
    std::lock_guard lock(mutex_);
    // If the queue is empty, clearing posted_ lets the next Add post a turn. Otherwise the turn
    // reposts instead of looping, so other work queued to the network side runs in between.
    if (groups_.empty()) {
      posted_ = false;
      return;
    }
  }
  post_([self = shared_from_this()] { self->RunTurn(); });
}

}  // namespace nuvesta::distributed::web
