#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "heartbeats/heartbeat_transport.h"

namespace nuvesta::distributed::publisher_infrastructure {

// Reads a port option's value: a whole decimal number in 1..65535. A text without a number fails with
// std::invalid_argument "invalid stoul argument: " + option + " must be an integer", a number beyond 32 bits with
// std::out_of_range "stoul argument out of range: " + option + " must be in range 1..65535" (the standard
// conversion's texts first, then the option and the fix). Text after the number fails with option + " must be an
// integer", any other number outside the range, negative ones included, with option + " must be in range 1..65535".
std::uint16_t ParsePortValue(std::string_view value, const std::string& option);

// The base URL under which the program's own server is reached: wildcard hosts and "localhost" become
// the loopback address of their family.
std::string BuildLocalTargetUrl(const std::string& bindHost, std::uint16_t port);

// The banner line of a server that listens on all interfaces ("0.0.0.0", "::", ...): the LAN reaches it. Empty for
// any other host.
std::string AllInterfacesNotice(const std::string& bindHost);

// An IPv6 literal in the bracketed form that may stand in a URL; other hosts unchanged.
std::string BracketIpv6Host(const std::string& host);

// Drops leading and trailing C locale white space.
std::string TrimWhitespace(std::string_view text);

// The arguments after the program's name.
std::vector<std::string> ProgramArguments(int argc, char** argv);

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
