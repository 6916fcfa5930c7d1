#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace nuvesta::distributed::contracts::test_helpers {

// The message of the Expected exception that action throws. Anything else comes back as a text that names
// what happened instead, so a table row shows the wrong exception type in its failure output.
template <typename Expected = std::invalid_argument>
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Expected& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("<unexpected ") + typeid(error).name() + ": " + error.what() + ">";
  }
  return "<no exception>";
}

// One row of a table of failing calls; the name labels the generated test.
struct MessageCase {
  std::string name;
  std::function<void()> action;
  std::string expectedMessage;
};

inline void PrintTo(const MessageCase& testCase, std::ostream* out) {
  *out << testCase.name;
}

inline std::string MessageCaseName(const ::testing::TestParamInfo<MessageCase>& info) {
  return info.param.name;
}

}  // namespace nuvesta::distributed::contracts::test_helpers
