/*
 * Every member takes the same mutex, so Record's check and store happen as one step, and two
 * threads failing together leave exactly one text.
 */
#include "publisher_infrastructure/first_failure.h"

namespace nuvesta::distributed::publisher_infrastructure {

void FirstFailure::Record(const std::string& text) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!text_) {
    text_ = text;
  }
}

bool FirstFailure::HasFailed() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return text_.has_value();
}

std::string FirstFailure::Text() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return text_.value_or(std::string());
}

}  // namespace nuvesta::distributed::publisher_infrastructure
