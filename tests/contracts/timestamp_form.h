#pragma once

#include <cstddef>
#include <string>

namespace nuvesta::distributed::contracts::test_helpers {

// "YYYY-MM-DDTHH:MM:SSZ": digits everywhere except the fixed separators.
inline bool HasUtcTimestampForm(const std::string& text) {
  const std::string pattern = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != pattern.size()) {
    return false;
  }
  for (std::size_t index = 0; index < pattern.size(); ++index) {
    const bool matches = pattern[index] == 'd' ? (text[index] >= '0' && text[index] <= '9') : text[index] == pattern[index];
    if (!matches) {
      return false;
    }
  }
  return true;
}

}  // namespace nuvesta::distributed::contracts::test_helpers
