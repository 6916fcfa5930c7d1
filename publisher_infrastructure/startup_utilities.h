#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// A menu answer: a whole signed decimal number in 0..highest once white space is trimmed.
std::optional<std::int32_t> ParseSelectionIndex(std::string_view line, std::int32_t highest);

}  // namespace nuvesta::distributed::publisher_infrastructure
