#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A program's command line as one table: the parser reads the arguments with it and the usage text is written from
// it, so that neither can name an option the other does not know.
namespace nuvesta::distributed::publisher_infrastructure {

// One option of a command line. A flag sets its field to true; an option with a value hands the next argument to
// its reader, which checks it and stores it.
template <typename Options>
struct CommandLineOption {
  std::string_view name;         // compared exactly: no "=" forms, no abbreviations
  std::string_view valueName;    // "<port>"; empty for a flag
  std::string_view defaultText;  // what holds without the option; empty when there is nothing to say
  std::string_view meaning;      // one line for the usage text
  bool Options::*flag = nullptr;
  void (*read)(const std::string& value, const std::string& option, Options& options) = nullptr;
};

template <typename Options>
constexpr CommandLineOption<Options> FlagOption(std::string_view name, bool Options::*field,
                                                std::string_view meaning) {
  return {name, {}, {}, meaning, field, nullptr};
}

template <typename Options>
constexpr CommandLineOption<Options> ValueOption(
    std::string_view name, std::string_view valueName, std::string_view defaultText, std::string_view meaning,
    void (*read)(const std::string& value, const std::string& option, Options& options)) {
  return {name, valueName, defaultText, meaning, nullptr, read};
}

// The names that ask for the usage text; every program accepts them.
inline constexpr std::string_view kHelpOptionNames[] = {"--help", "-h"};

bool IsHelpArgument(std::string_view argument);

// Throws std::invalid_argument "Unsupported argument: " + argument, followed by what to do instead: for
// "--name=value" where "--name" takes a value, that options take their value as the next argument; otherwise a
// pointer to --help. valueOptionNames are the options that take a value.
[[noreturn]] void RejectUnsupportedArgument(const std::string& argument,
                                            const std::vector<std::string_view>& valueOptionNames);

// What the usage text says about one option.
struct UsageEntry {
  std::string_view name;
  std::string_view valueName;
  std::string_view defaultText;
  std::string_view meaning;
};

// "Usage: " + synopsis, the description, one line per option (name and value, meaning, default) with the help
// option last, then the closing text (the start-up modes).
std::string FormatUsage(std::string_view synopsis, std::string_view description,
                        const std::vector<UsageEntry>& entries, std::string_view closing);

template <typename Options, std::size_t Count>
std::string FormatUsage(std::string_view synopsis, std::string_view description,
                        const CommandLineOption<Options> (&table)[Count], std::string_view closing) {
  std::vector<UsageEntry> entries;
  for (const CommandLineOption<Options>& option : table) {
    entries.push_back({option.name, option.valueName, option.defaultText, option.meaning});
  }
  return FormatUsage(synopsis, description, entries, closing);
}

// Every name that the parser accepts with this table, the help option's included.
template <typename Options, std::size_t Count>
std::vector<std::string_view> OptionNames(const CommandLineOption<Options> (&table)[Count]) {
  std::vector<std::string_view> names;
  for (const CommandLineOption<Options>& option : table) {
    names.push_back(option.name);
  }
  names.insert(names.end(), std::begin(kHelpOptionNames), std::end(kHelpOptionNames));
  return names;
}

template <typename Options, std::size_t Count>
std::vector<std::string_view> ValueOptionNames(const CommandLineOption<Options> (&table)[Count]) {
  std::vector<std::string_view> names;
  for (const CommandLineOption<Options>& option : table) {
    if (option.read != nullptr) {
      names.push_back(option.name);
    }
  }
  return names;
}

// Reads the arguments from left to right into options: a flag sets its field; an option with a value reads the
// next argument whatever it looks like, and fails with its name + " requires a value" when there is none; a
// repeated option overwrites. "--help" or "-h" in place of an option sets options.help and ends the reading, so
// that the usage text is shown whatever follows. Any other argument is unsupported; rejectRetired may first throw
// a more helpful error for one that the program no longer accepts.
template <typename Options, std::size_t Count>
void ReadOptionArguments(const std::vector<std::string>& arguments, const CommandLineOption<Options> (&table)[Count],
                         Options& options, void (*rejectRetired)(const std::string& argument) = nullptr) {
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    if (IsHelpArgument(argument)) {
      options.help = true;
      return;
    }
    const auto* option = std::find_if(std::begin(table), std::end(table),
                                      [&](const CommandLineOption<Options>& entry) { return entry.name == argument; });
    if (option == std::end(table)) {
      if (rejectRetired != nullptr) {
        rejectRetired(argument);
      }
      RejectUnsupportedArgument(argument, ValueOptionNames(table));
    }
    if (option->flag != nullptr) {
      options.*(option->flag) = true;
      continue;
    }
    if (index + 1 == arguments.size()) {
      throw std::invalid_argument(argument + " requires a value");
    }
    option->read(arguments[++index], argument, options);
  }
}

// A server URL option: the base URL of a server, "http://host:port" or "https://host:port", with nothing after the
// authority but an optional "/". Returns the value unchanged; otherwise std::invalid_argument naming the option and
// what is wrong (no scheme, another scheme, a path, query or fragment, a bad host or port).
std::string CheckServerUrlOption(const std::string& value, const std::string& option);

}  // namespace nuvesta::distributed::publisher_infrastructure
