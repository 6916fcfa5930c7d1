#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace nuvesta::distributed::web {

// Work that arrives in crowds (the writes of one envelope to thousands of readers, the upgrades of a thousand clients
// connecting together, the reads of many large bodies at once, the closes of sockets whose time ran out together),
// run on the network side a share at a time: each turn of the network thread runs steps until it has run `perTurn`
// of them or spent `slice` (at least one step), and leaves the rest here rather than in the network thread's queue,
// where everything that came after them (a health check's request, another stream's envelope) would wait for them
// all.
//
// Steps come loose or in groups. A group (the readers' wakes of one envelope) keeps its own order; a turn takes one
// step from each group in turn, the loose steps counting as one group, so that a small group that comes late (the
// one reader of another stream) is not held up behind a large one that came first. A group's steps run with a turn in
// place (HeldNetworkSteps::TakeTurnInPlace); loose steps do their network work themselves.
class TurnQueue : public std::enable_shared_from_this<TurnQueue> {
 public:
  // Shared, so that a step queued again and again (a connection's wake) is not copied each time.
  using Step = std::shared_ptr<const std::function<void()>>;
  using Steps = std::vector<Step>;

  // post hands a function to the network side, which runs it in a later turn (or drops it once stopped).
  TurnQueue(std::size_t perTurn, std::chrono::steady_clock::duration slice,
            std::function<void(std::function<void()>)> post);

  // Set before the network side runs.
  void SetSlice(std::chrono::steady_clock::duration slice) { slice_ = slice; }

  // From any thread: runs the step on the network side, after the loose steps added before it.
  void Add(Step step);
  void Add(std::function<void()> step);
  // From any thread: runs the steps on the network side, in order, as a group.
  void AddGroup(Steps steps);

  // Drops what is queued, and every step added from now on: for a server whose network side has stopped, so that
  // the steps let go of the connections they keep.
  void Close();

 private:
  struct Group {
    std::shared_ptr<const Steps> steps;  // none for the loose steps
    std::size_t next = 0;
  };
  struct Taken {
    Step step;
    bool grouped = false;
  };

  // Queues a group under the lock and posts a turn unless one is on its way.
  template <typename Enqueue>
  void Queue(Enqueue enqueue);
  void RunTurn();
  // The next step by the groups' rotation; none when the queue is empty, which also ends the posted turn.
  Taken TakeNext();

  const std::size_t perTurn_;
  std::chrono::steady_clock::duration slice_;
  const std::function<void(std::function<void()>)> post_;
  std::mutex mutex_;
  std::deque<Group> groups_;  // the group whose step is next comes first
  std::deque<Step> loose_;    // in groups_ as one group while there are any
  bool posted_ = false;       // a turn is on its way to the network side
  bool closed_ = false;
};

}  // namespace nuvesta::distributed::web
