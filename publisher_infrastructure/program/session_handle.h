#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace nuvesta::distributed::publisher_infrastructure {

// What a publisher program holds of its running session: the handle owns the session's state, which the program's
// own session code starts. State has a FirstFailure `failure`, `Status CurrentStatus() const` and `void Stop()`.
// The members are instantiated only where State is complete: the session's source file instantiates the handle
// explicitly, and its header declares that instantiation extern.
template <typename State, typename Status>
class SessionHandle {
 public:
  ~SessionHandle();
  SessionHandle(const SessionHandle&) = delete;
  SessionHandle& operator=(const SessionHandle&) = delete;

  // Whether the publish thread has failed; its first failure text (empty without one).
  bool HasFailed() const;
  std::string FailureMessage() const;
  // Throws std::runtime_error with the not-started text once the session is stopped.
  Status GetStatus() const;
  // Stops everything the session started; a second call does nothing.
  void Stop();

 protected:
  // notStartedText: what GetStatus throws once the session is stopped.
  SessionHandle(std::unique_ptr<State> state, std::string notStartedText);

 private:
  std::unique_ptr<State> state_;
  std::string notStartedText_;
};

template <typename State, typename Status>
SessionHandle<State, Status>::SessionHandle(std::unique_ptr<State> state, std::string notStartedText)
    : state_(std::move(state)), notStartedText_(std::move(notStartedText)) {}

template <typename State, typename Status>
SessionHandle<State, Status>::~SessionHandle() = default;

template <typename State, typename Status>
bool SessionHandle<State, Status>::HasFailed() const {
  return state_ && state_->failure.HasFailed();
}

template <typename State, typename Status>
std::string SessionHandle<State, Status>::FailureMessage() const {
  return state_ ? state_->failure.Text() : std::string();
}

template <typename State, typename Status>
Status SessionHandle<State, Status>::GetStatus() const {
  if (!state_) {
    throw std::runtime_error(notStartedText_);
  }
  return state_->CurrentStatus();
}

template <typename State, typename Status>
void SessionHandle<State, Status>::Stop() {
  if (!state_) {
    return;
  }
  state_->Stop();
  state_.reset();
}

}  // namespace nuvesta::distributed::publisher_infrastructure
