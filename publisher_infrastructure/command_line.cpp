/*
 * Writes usage text and the errors for rejected arguments, and checks server URL options.
 * FormatUsage pads every option column, the help line's included, to the widest one plus two
 * spaces, so that all meanings start in one column. CheckServerUrlOption checks the scheme itself,
 * leaves the host and port to ParseClientEndpoint, then refuses anything after the authority.
 */
#include "publisher_infrastructure/command_line.h"

#include "contracts/url_helpers.h"
#include "web/client/client_support.h"

namespace nuvesta::distributed::publisher_infrastructure {
namespace {

constexpr std::string_view kHelpMeaning = "print this text and exit";

// "--port" with the value name "<port>" gives "--port <port>"; a flag gives its name alone.
std::string OptionColumn(const UsageEntry& entry) {
  std::string column(entry.name);
  if (!entry.valueName.empty()) {
    column += " ";
    column += entry.valueName;
  }
  return column;
}

std::string HelpColumn() {
  std::string column;
  for (const std::string_view name : kHelpOptionNames) {
    column += column.empty() ? "" : ", ";
    column += name;
  }
  return column;
}

std::string UsageLine(const std::string& column, std::size_t width, std::string_view meaning,
                      std::string_view defaultText) {
  // width is the widest column plus 2, so the padding is never negative. A width of 15 and a
  // 13-character column give 2 spaces.
  std::string line = "  " + column + std::string(width - column.size(), ' ') + std::string(meaning);
  if (!defaultText.empty()) {
    line += " (default: " + std::string(defaultText) + ")";
  }
  return line + "\n";
}

}  // namespace

bool IsHelpArgument(std::string_view argument) {
  return std::find(std::begin(kHelpOptionNames), std::end(kHelpOptionNames), argument) != std::end(kHelpOptionNames);
}

void RejectUnsupportedArgument(const std::string& argument,
                               const std::vector<std::string_view>& valueOptionNames) {
  const std::string unsupported = "Unsupported argument: " + argument;
  // The name is the text before the first '='. "--port=8080" gets the hint "--port 8080" when
  // --port takes a value; a flag written that way gets the pointer to --help.
  const std::size_t equals = argument.find('=');
  if (equals != std::string::npos) {
    const std::string_view name = std::string_view(argument).substr(0, equals);
    if (std::find(valueOptionNames.begin(), valueOptionNames.end(), name) != valueOptionNames.end()) {
      throw std::invalid_argument(unsupported + " (options take their value as the next argument: " +
                                  std::string(name) + " " + argument.substr(equals + 1) + ")");
    }
  }
  throw std::invalid_argument(unsupported + " (see --help for the options)");
}

std::string FormatUsage(std::string_view synopsis, std::string_view description,
                        const std::vector<UsageEntry>& entries, std::string_view closing) {
  // Starts from the help column so that its line is aligned as well.
  std::size_t width = HelpColumn().size();
  for (const UsageEntry& entry : entries) {
    width = std::max(width, OptionColumn(entry).size());
  }
  width += 2;
  std::string text = "Usage: " + std::string(synopsis) + "\n" + std::string(description) + "\nOptions:\n";
  for (const UsageEntry& entry : entries) {
    text += UsageLine(OptionColumn(entry), width, entry.meaning, entry.defaultText);
  }
  text += UsageLine(HelpColumn(), width, kHelpMeaning, {});
  return text + "\n" + std::string(closing);
}

std::string CheckServerUrlOption(const std::string& value, const std::string& option) {
  const std::size_t schemeEnd = value.find("://");
  if (schemeEnd == std::string::npos) {
    throw std::invalid_argument(option + " must begin with http:// (for example http://127.0.0.1:8080): " + value);
  }
  const std::string scheme = contracts::ToLowerAscii(value.substr(0, schemeEnd));
  if (scheme != "http" && scheme != "https") {
    throw std::invalid_argument(option + " must begin with http:// or https://: " + value);
  }
  try {
    // Called only for its checks; its error is rethrown with the option's name.
    web::ParseClientEndpoint(value, "http", "https");
  } catch (const std::invalid_argument& error) {
    throw std::invalid_argument(option + " is not a usable URL: " + error.what());
  }
  // The streams go to the server's root: a path would be dropped without a word.
  const std::size_t pathStart = value.find_first_of("/?#", schemeEnd + 3);
  if (pathStart != std::string::npos && value.substr(pathStart) != "/") {
    throw std::invalid_argument(option + " must be a server's base URL, without a path, query or fragment: " +
                                value);
  }
  return value;
}

}  // namespace nuvesta::distributed::publisher_infrastructure
