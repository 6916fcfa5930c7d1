#include "client/request_target.h"

#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "contracts/url_helpers.h"

namespace nuvesta::distributed::runtime::client {
namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The HTTP scheme that a request to a URL of this (lower-case) scheme uses; empty for a scheme a request cannot
// use, which makes the URL a path on the base server.
std::string_view RequestScheme(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") {
    return "http";
  }
  if (scheme == "https" || scheme == "wss") {
    return "https";
  }
  return {};
}

bool IsUnreservedByte(char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
         byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

}  // namespace

std::pair<std::string, std::string> ResolveRequestTarget(const std::string& baseOrigin, const std::string& path) {
  if (path.empty()) {
    throw std::invalid_argument("path is required");
  }
  // The scheme is read in any case, as the server reads the URLs it is given.
  const std::string scheme = contracts::LowerCaseUrlScheme(path);
  const std::string_view requestScheme = RequestScheme(scheme);
  if (requestScheme.empty()) {
    return {baseOrigin, path.front() == '/' ? path : "/" + path};
  }
  std::string url = std::string(requestScheme) + path.substr(scheme.size());
  url = url.substr(0, url.find('#'));
  // Every accepted scheme ends in "://", so the authority starts right after the first one.
  const std::size_t split = url.find_first_of("/?", url.find("://") + 3);
  if (split == std::string::npos) {
    return {url, "/"};
  }
  std::string target = url.substr(split);
  if (target.front() == '?') {
    target.insert(0, "/");
  }
  return {url.substr(0, split), target};
}

std::string PercentEncodePathSegment(const std::string& segment) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(segment.size());
  for (char byte : segment) {
    if (IsUnreservedByte(byte)) {
      encoded += byte;
      continue;
    }
    const auto value = static_cast<std::uint8_t>(byte);
    encoded += '%';
    encoded += kHexDigits[value >> 4];
    encoded += kHexDigits[value & 0x0F];
  }
  return encoded;
}

std::string ToWebSocketUrl(const std::string& url) {
  if (StartsWith(url, "http://")) {
    return "ws://" + url.substr(7);
  }
  if (StartsWith(url, "https://")) {
    return "wss://" + url.substr(8);
  }
  return url;
}

}  // namespace nuvesta::distributed::runtime::client
