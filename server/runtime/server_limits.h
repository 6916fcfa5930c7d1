#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

namespace nuvesta::distributed::runtime::server {

// A request refused because it would make the server hold more than one of its limits (ServerRuntimeOptions)
// allows. HTTP answers it with 413 (the request itself is too large) or 429 (the server holds as many as it may),
// and the JSON error code "LimitExceeded"; the message names the setting.
class LimitExceeded : public std::runtime_error {
 public:
  enum class Kind { TooLarge, TooMany };

  LimitExceeded(Kind kind, std::string setting, const std::string& text)
      : std::runtime_error(text), kind(kind), setting(std::move(setting)), message(text) {}

  // "<what> is <bytes> bytes; <setting> allows <limit>"
  static LimitExceeded TooLarge(const std::string& what, std::size_t bytes, const std::string& setting,
                                std::size_t limit) {
    return LimitExceeded(Kind::TooLarge, setting,
                         what + " is " + std::to_string(bytes) + " bytes; " + setting + " allows " +
                             std::to_string(limit));
  }

  // "<what>: <setting> (<limit>) is reached"
  static LimitExceeded TooMany(const std::string& what, const std::string& setting, std::size_t limit) {
    return LimitExceeded(Kind::TooMany, setting, what + ": " + setting + " (" + std::to_string(limit) + ") is reached");
  }

  int HttpStatus() const { return kind == Kind::TooLarge ? 413 : 429; }

  Kind kind;
  // The ServerRuntimeOptions member that refused the request.
  std::string setting;
  // The whole text: what() ends at the first NUL byte, which a name quoted in the text may hold.
  std::string message;
};

// Throws TooLarge when the text is longer than the limit.
inline void RequireTextWithin(const std::string& text, const char* what, const char* setting, std::size_t limit) {
  if (text.size() > limit) {
    throw LimitExceeded::TooLarge(what, text.size(), setting, limit);
  }
}

}  // namespace nuvesta::distributed::runtime::server
