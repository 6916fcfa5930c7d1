#include "publisher_infrastructure/startup_utilities.h"

#include <unistd.h>

#include <stdexcept>

#include "contracts/url_helpers.h"
#include "publisher_infrastructure/number_parsing.h"
#include "publisher_infrastructure/stop_signal.h"

namespace nuvesta::distributed::publisher_infrastructure {

std::uint16_t ParsePortValue(std::string_view value, const std::string& option) {
  const UnsignedConversion converted = ConvertToUnsigned32(value);
  const std::string rangeText = option + " must be in range 1..65535";
  // The standard conversion's own texts come first: scripts that start the programs may match them.
  if (converted.outcome == ConversionOutcome::NoNumber) {
    throw std::invalid_argument("invalid stoul argument: " + option + " must be an integer");
  }
  if (converted.outcome == ConversionOutcome::OutOfRange) {
    throw std::out_of_range("stoul argument out of range: " + rangeText);
  }
  if (converted.consumed != value.size()) {
    throw std::invalid_argument(option + " must be an integer");
  }
  // A minus sign would wrap around to a large value, and "-4294967295" all the way round to port 1.
  if (converted.negative || converted.value < 1 || converted.value > 65535) {
    throw std::invalid_argument(rangeText);
  }
  return static_cast<std::uint16_t>(converted.value);
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int index = 1; index < argc; ++index) {
    arguments.emplace_back(argv[index]);
  }
  return arguments;
}

std::uint16_t DefaultPublisherPort() { return static_cast<std::uint16_t>(24000 + getpid() % 10000); }

heartbeats::HeartbeatTransport ParseHeartbeatTransport(const std::string& value, const std::string& option) {
  if (value == "loopback") {
    return heartbeats::HeartbeatTransport::Loopback;
  }
  if (value == "multicast") {
    return heartbeats::HeartbeatTransport::Multicast;
  }
  throw std::invalid_argument(option + " must be one of 'loopback' or 'multicast'");
}

std::optional<std::string> ReadAnswerLine(std::istream& input) {
  std::string line;
  if (IsStopRequested() || !std::getline(input, line) || IsStopRequested()) {
    return std::nullopt;
  }
  return line;
}

std::string BuildLocalTargetUrl(const std::string& bindHost, std::uint16_t port) {
  std::string host = bindHost;
  if (host == "0.0.0.0" || host == "*" || host == "+" || host == "localhost") {
    host = "127.0.0.1";
  } else if (host == "::") {
    host = "::1";
  }
  return "http://" + BracketIpv6Host(host) + ":" + std::to_string(port);
}

std::string AllInterfacesNotice(const std::string& bindHost) {
  if (!contracts::IsWildcardHost(bindHost)) {
    return {};
  }
  return "Listening on all interfaces (--host " + bindHost +
         "): other machines can reach its routes, which need no login; --host 127.0.0.1 keeps them on this "
         "machine.\n";
}

std::string BracketIpv6Host(const std::string& host) {
  if (!host.empty() && host.find(':') != std::string::npos && host.front() != '[') {
    return "[" + host + "]";
  }
  return host;
}

std::string TrimWhitespace(std::string_view text) {
  while (!text.empty() && IsCLocaleSpace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && IsCLocaleSpace(text.back())) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

std::optional<std::int32_t> ParseSelectionIndex(std::string_view line, std::int32_t highest) {
  const std::string trimmed = TrimWhitespace(line);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  const NumberConversion<std::int32_t> converted = ConvertToInt32(trimmed);
  if (!converted.IsWhole(trimmed) || converted.value < 0 || converted.value > highest) {
    return std::nullopt;
  }
  return converted.value;
}

}  // namespace nuvesta::distributed::publisher_infrastructure
