#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "heartbeats/heartbeat_transport.h"

namespace nuvesta::distributed::publisher_infrastructure {

// Reads a port option's value: a whole decimal number in 1..65535. A text that no number starts fails
// with "invalid stoul argument", one beyond 32 bits with "stoul argument out of range" (std::out_of_range),
// trailing text with option + " must be an integer", anything else outside the range, negative numbers
// included, with option + " must be in range 1..65535".
std::uint16_t ParsePortValue(std::string_view value, const std::string& option);

// The base URL under which the program's own server is reached: wildcard hosts and "localhost" become
// the loopback address of their family.
std::string BuildLocalTargetUrl(const std::string& bindHost, std::uint16_t port);

// An IPv6 literal in the bracketed form that may stand in a URL; other hosts unchanged.
std::string BracketIpv6Host(const std::string& host);

// Drops leading and trailing C locale white space.
std::string TrimWhitespace(std::string_view text);

// The arguments after the program's name.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// A command-line flag of an options record: its exact name and the field it sets to true.
template <typename Options>
struct FlagOption {
  std::string_view name;
  bool Options::*field;
};

// A command-line option with a value: its exact name and the reader that checks the value and stores it.
template <typename Options>
struct ValueOption {
  std::string_view name;
  void (*read)(const std::string& value, const std::string& option, Options& options);
};

// Throws std::invalid_argument "Unsupported argument: " + argument.
[[noreturn]] void RejectUnsupportedArgument(const std::string& argument);

// Reads the arguments from left to right into options, each compared exactly (no "=" forms, no abbreviations):
// a flag sets its field; an option with a value reads the next argument whatever it looks like, and fails with
// its name + " requires a value" when there is none; a repeated option overwrites. Any other argument is
// unsupported; rejectRetired may first throw a more helpful error for one that the program no longer accepts.
template <typename Options, std::size_t FlagCount, std::size_t ValueCount>
void ReadOptionArguments(const std::vector<std::string>& arguments, const FlagOption<Options> (&flags)[FlagCount],
                         const ValueOption<Options> (&values)[ValueCount], Options& options,
                         void (*rejectRetired)(const std::string& argument) = nullptr) {
  const auto named = [](const auto& table, const std::string& argument) {
    const auto* found = std::find_if(std::begin(table), std::end(table),
                                     [&](const auto& option) { return option.name == argument; });
    return found == std::end(table) ? nullptr : found;
  };
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    if (const FlagOption<Options>* flag = named(flags, argument)) {
      options.*(flag->field) = true;
      continue;
    }
    const ValueOption<Options>* valueOption = named(values, argument);
    if (valueOption == nullptr) {
      if (rejectRetired != nullptr) {
        rejectRetired(argument);
      }
      RejectUnsupportedArgument(argument);
    }
    if (index + 1 == arguments.size()) {
      throw std::invalid_argument(argument + " requires a value");
    }
    valueOption->read(arguments[++index], argument, options);
  }
}

// The default listen port of a publisher's own server: 24000 + (this process's id mod 10000), so that instances
// started side by side usually differ.
std::uint16_t DefaultPublisherPort();

// Exactly "loopback" or "multicast"; anything else fails with option + " must be one of 'loopback' or 'multicast'".
heartbeats::HeartbeatTransport ParseHeartbeatTransport(const std::string& value, const std::string& option);

// One line of a console answer, or nothing when the input has ended, the read failed or a stop signal arrived
// (once the stop signal handlers are installed, std::cin's reads end at a stop): a stop signal ends a prompt as
// the end of input does.
std::optional<std::string> ReadAnswerLine(std::istream& input);

// A menu answer: a whole signed decimal number in 0..highest once white space is trimmed.
std::optional<std::int32_t> ParseSelectionIndex(std::string_view line, std::int32_t highest);

}  // namespace nuvesta::distributed::publisher_infrastructure
