#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace nuvesta::distributed::publisher_infrastructure {

// The first failure of a publishing session's thread, which the main thread polls. Later failures are dropped:
// they are mostly consequences of the first. Any thread may call any member.
class FirstFailure {
 public:
  // Keeps the text unless a failure was recorded before; an empty text still counts as a failure.
  void Record(const std::string& text);
  bool HasFailed() const;
  // The first failure's text; empty without one.
  std::string Text() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

}  // namespace nuvesta::distributed::publisher_infrastructure
