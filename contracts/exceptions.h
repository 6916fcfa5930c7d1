#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace nuvesta::distributed::runtime::server {

// Each enumerator's name is also the "code" text of the server's JSON error body.
enum class ServerErrorCode : std::int32_t {
  StateNotFound = 0,
  RelayNotFound = 1,
  InvalidEnvelope = 2,
  Conflict = 3,
  VersionConflict = 4,
  PersistenceError = 5,
};

class GenericServerException : public std::runtime_error {
 public:
  GenericServerException(std::int32_t errorCode, const std::string& text)
      : std::runtime_error(text), code(errorCode), message(text) {}
  GenericServerException(ServerErrorCode errorCode, const std::string& text)
      : GenericServerException(static_cast<std::int32_t>(errorCode), text) {}

  std::int32_t code;
  // The whole text: what() ends at the first NUL byte, which a name quoted in the text may hold.
  std::string message;
};

}  // namespace nuvesta::distributed::runtime::server

namespace nuvesta::distributed::contracts {

// A JSON payload that cannot be turned into a typed value.
class JsonConversionException : public std::runtime_error {
 public:
  explicit JsonConversionException(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace nuvesta::distributed::contracts
