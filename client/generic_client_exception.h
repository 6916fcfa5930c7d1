#pragma once

#include <stdexcept>
#include <string>

namespace nuvesta::distributed::runtime::client {

// Code 0: the request was not made, failed in transport, timed out or got an unexpected HTTP status.
// Code 1: the response arrived but its content is not what the operation expects.
class GenericClientException : public std::runtime_error {
 public:
  GenericClientException(int errorCode, const std::string& message)
      : std::runtime_error(message), code(errorCode) {}

  int code;
};

}  // namespace nuvesta::distributed::runtime::client
