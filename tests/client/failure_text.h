#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include "client/generic_client_exception.h"

namespace nuvesta::distributed::runtime::client::test_support {

// What an action throws, as one comparable text: "invalid_argument: <message>", "client <code>: <message>",
// "other: <message>" or "no exception". A table row then shows the wrong type or code in its failure output.
inline std::string FailureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const GenericClientException& error) {
    return "client " + std::to_string(error.code) + ": " + error.what();
  } catch (const std::invalid_argument& error) {
    return std::string("invalid_argument: ") + error.what();
  } catch (const std::exception& error) {
    return std::string("other: ") + error.what();
  }
  return "no exception";
}

}  // namespace nuvesta::distributed::runtime::client::test_support
