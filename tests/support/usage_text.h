#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace nuvesta::distributed::test_support {

// The option names that a usage text lists: the lines under "Options:" up to the first empty line, each
// "  --name <value>  meaning" or "  --name, -n  meaning".
inline std::set<std::string> UsageOptionNames(const std::string& usage) {
  std::set<std::string> names;
  const std::size_t start = usage.find("\nOptions:\n");
  if (start == std::string::npos) {
    return names;
  }
  std::size_t lineStart = start + 10;
  while (lineStart < usage.size() && usage[lineStart] != '\n') {
    const std::size_t lineEnd = usage.find('\n', lineStart);
    const std::string line = usage.substr(lineStart, lineEnd - lineStart);
    // The option column ends at the first run of two spaces after the indent.
    const std::string column = line.substr(2, line.find("  ", 2) - 2);
    std::size_t at = 0;
    while (at < column.size()) {
      const std::size_t comma = column.find(", ", at);
      const std::string entry = column.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      names.insert(entry.substr(0, entry.find(' ')));
      at = comma == std::string::npos ? column.size() : comma + 2;
    }
    lineStart = lineEnd == std::string::npos ? usage.size() : lineEnd + 1;
  }
  return names;
}

// The parser's option names, each checked to be one the parser knows: what failureOf (the parse of the name alone)
// says is anything but "Unsupported argument: " and the name.
template <typename FailureOf>
std::set<std::string> AcceptedOptionNames(const std::vector<std::string_view>& names, FailureOf failureOf) {
  std::set<std::string> accepted;
  for (const std::string_view name : names) {
    const std::string option(name);
    accepted.insert(option);
    EXPECT_FALSE(failureOf(std::vector<std::string>{option}).starts_with("Unsupported argument: " + option + " "))
        << option;
  }
  return accepted;
}

}  // namespace nuvesta::distributed::test_support
