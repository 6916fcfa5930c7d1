/*
 * Checks what a client may put on the wire and splits a client URL into the parts the HTTP and
 * WebSocket clients connect with. ParseClientEndpoint lowercases the scheme and matches it, cuts
 * the authority off at the first '/', '?' or '#', and splits it into host and port, with bracketed
 * IPv6 hosts handled apart. It then fills in the scheme's default port and builds the Host field.
 * Every check reports failure by throwing std::invalid_argument and has no state of its own.
 */
#include "web/client/client_support.h"

#include <algorithm>
#include <stdexcept>

namespace nuvesta::distributed::web {
namespace {

// Every byte from 0x00 to 0x20, space included, and DEL; bytes of 0x80 and above pass.
bool IsControlOrSpace(char character) {
  const auto byte = static_cast<unsigned char>(character);
  return byte <= 0x20 || byte == 0x7F;
}

// Letters, digits and the fifteen listed symbols; any other byte, including every byte of 0x80 or
// above, is not a token character.
bool IsTokenCharacter(char character) {
  const auto byte = static_cast<unsigned char>(character);
  if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(character) != std::string_view::npos;
}

// Tab and bytes of 0x80 and above stay allowed; CR and LF are refused, which is what keeps a value
// from ending its line.
bool IsForbiddenInHeaderValue(char character) {
  const auto byte = static_cast<unsigned char>(character);
  return (byte < 0x20 && byte != '\t') || byte == 0x7F;
}

std::string ToLowerAscii(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char character) {
    return (character >= 'A' && character <= 'Z') ? static_cast<char>(character - 'A' + 'a') : character;
  });
  return lower;
}

// The length check keeps the sum within five digits before it can overflow. "8080" gives 8080,
// while "0", "65536", "8a" and "" all throw.
std::uint16_t ParsePort(std::string_view text, std::string_view url) {
  const auto invalid = [&] { return std::invalid_argument("URL '" + std::string(url) + "' has an invalid port"); };
  if (text.empty() || text.size() > 5) {
    throw invalid();
  }
  unsigned value = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') {
      throw invalid();
    }
    value = value * 10 + static_cast<unsigned>(digit - '0');
  }
  if (value == 0 || value > 65535) {
    throw invalid();
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

ClientEndpoint ParseClientEndpoint(std::string_view url, std::string_view plainScheme, std::string_view secureScheme) {
  if (std::any_of(url.begin(), url.end(), IsControlOrSpace)) {
    throw std::invalid_argument("URL must not contain spaces or control characters");
  }
  const std::size_t schemeEnd = url.find("://");
  // When "://" is missing the scheme is empty here, and the next check throws for that case before
  // anything else is read.
  const std::string scheme = ToLowerAscii(url.substr(0, schemeEnd == std::string_view::npos ? 0 : schemeEnd));
  if (schemeEnd == std::string_view::npos || (scheme != plainScheme && scheme != secureScheme)) {
    throw std::invalid_argument("unsupported URL '" + std::string(url) + "': expected " + std::string(plainScheme) +
                                ":// or " + std::string(secureScheme) + "://");
  }
  ClientEndpoint endpoint;
  endpoint.secure = scheme == secureScheme;
  const std::string_view rest = url.substr(schemeEnd + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));

  std::string_view hostText = authority;
  std::string_view portText;
  // "[::1]:8080" gives close = 4, hostText "[::1]" for the Host field, host "::1" for resolution
  // and TLS, and port text "8080".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    // After ']' only the end of the authority or ':' may follow, so "[::1]x" throws here.
    if (close == std::string_view::npos || (close + 1 < authority.size() && authority[close + 1] != ':')) {
      throw std::invalid_argument("URL '" + std::string(url) + "' has an invalid IPv6 host");
    }
    hostText = authority.substr(0, close + 1);
    endpoint.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) {
      // "[::1]:" leaves empty port text, which ParsePort refuses.
      portText = authority.substr(close + 2);
      endpoint.port = ParsePort(portText, url);
    }
  } else {
    // The first colon splits host from port, so "node:80:1" gives port text "80:1", which fails
    // the digit check; an unbracketed IPv6 literal fails the same way.
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      hostText = authority.substr(0, colon);
      portText = authority.substr(colon + 1);
      endpoint.port = ParsePort(portText, url);
    }
    endpoint.host = std::string(hostText);
  }
  if (endpoint.host.empty()) {
    throw std::invalid_argument("URL '" + std::string(url) + "' has no host");
  }
  const std::uint16_t defaultPort = endpoint.secure ? 443 : 80;
  // ParsePort never returns 0, so 0 here means no port was written.
  if (endpoint.port == 0) {
    endpoint.port = defaultPort;
  }
  endpoint.hostHeader = std::string(hostText);
  if (endpoint.port != defaultPort) {
    endpoint.hostHeader += ":" + std::to_string(endpoint.port);
  }
  return endpoint;
}

void RequireValidRequestTarget(std::string_view target) {
  if (target.empty()) {
    throw std::invalid_argument("request target is required");
  }
  if (std::any_of(target.begin(), target.end(), IsControlOrSpace)) {
    throw std::invalid_argument("request target must not contain spaces or control characters");
  }
}

void RequireValidHeader(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenCharacter)) {
    throw std::invalid_argument("header name '" + std::string(name) + "' is not a valid HTTP token");
  }
  if (std::any_of(value.begin(), value.end(), IsForbiddenInHeaderValue)) {
    throw std::invalid_argument("value of header '" + std::string(name) + "' must not contain control characters");
  }
}

}  // namespace nuvesta::distributed::web
