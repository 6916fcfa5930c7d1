#include "contracts/url_helpers.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

namespace nuvesta::distributed::contracts {
namespace {

constexpr std::string_view kSchemeSeparator = "://";
constexpr const char* kNotAbsoluteUrl = "URL must be an absolute URL";

// These URLs end up in request lines and Host headers, where such bytes would split or forge them.
bool HasWhitespaceOrControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return std::isspace(byte) != 0 || std::iscntrl(byte) != 0;
  });
}

// Where the host ends and the port begins: the first ":" after the closing "]" of an IPv6 literal, else the first ":".
std::string_view::size_type FindPortSeparator(std::string_view authority) {
  std::string_view::size_type searchFrom = 0;
  if (!authority.empty() && authority.front() == '[') {
    searchFrom = authority.find(']');
    if (searchFrom == std::string_view::npos) {
      return std::string_view::npos;
    }
  }
  return authority.find(':', searchFrom);
}

bool IsValidPort(std::string_view port) {
  constexpr unsigned kMaxPort = 65535;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > kMaxPort) {
      return false;
    }
  }
  return value >= 1;
}

// An empty port ("h:") is left to the callers that require one.
void CheckAuthority(std::string_view authority) {
  if (authority.find('@') != std::string_view::npos) {
    throw std::invalid_argument("URL must not include user information");
  }
  const auto separator = FindPortSeparator(authority);
  if (separator == std::string_view::npos) {
    return;
  }
  const std::string_view port = authority.substr(separator + 1);
  if (!port.empty() && !IsValidPort(port)) {
    throw std::invalid_argument("URL port must be a decimal number from 1 to 65535");
  }
}

bool EqualsAnyOf(const std::string& text, std::initializer_list<std::string_view> candidates) {
  return std::find(candidates.begin(), candidates.end(), text) != candidates.end();
}

}  // namespace

std::string AbsoluteUrlOrigin(const std::string& url) {
  if (url.empty() || HasWhitespaceOrControl(url) || url.size() < 3) {
    throw std::invalid_argument(kNotAbsoluteUrl);
  }
  const auto schemeEnd = url.find(kSchemeSeparator);
  if (schemeEnd == std::string::npos || schemeEnd == 0) {
    throw std::invalid_argument(kNotAbsoluteUrl);
  }
  const auto authorityBegin = schemeEnd + kSchemeSeparator.size();
  const auto cut = std::min(url.find_first_of("/?#", authorityBegin), url.size());
  if (cut == authorityBegin) {
    throw std::invalid_argument(kNotAbsoluteUrl);
  }
  CheckAuthority(std::string_view(url).substr(authorityBegin, cut - authorityBegin));
  return url.substr(0, cut);
}

std::string RequireAbsoluteUrl(const std::string& url) {
  AbsoluteUrlOrigin(url);
  return url;
}

BaseUriParts SplitBaseUri(const std::string& uri) {
  const std::string origin = AbsoluteUrlOrigin(uri);
  const auto authorityBegin = origin.find(kSchemeSeparator) + kSchemeSeparator.size();
  const std::string_view authority = std::string_view(origin).substr(authorityBegin);
  const auto separator = FindPortSeparator(authority);
  if (separator == std::string_view::npos) {
    throw std::invalid_argument("baseUri must include an explicit port");
  }
  BaseUriParts parts;
  parts.schemePrefix = origin.substr(0, authorityBegin);
  parts.host = std::string(authority.substr(0, separator));
  parts.port = std::string(authority.substr(separator + 1));
  if (parts.host.empty() || parts.port.empty()) {
    throw std::invalid_argument("baseUri must include an explicit host and port");
  }
  return parts;
}

AbsoluteUri ParseAbsoluteUri(const std::string& uri) {
  const std::string withoutFragment = uri.substr(0, uri.find('#'));
  const auto schemeEnd = withoutFragment.find(kSchemeSeparator);
  if (withoutFragment.size() < 3 || schemeEnd == std::string::npos) {
    throw std::invalid_argument("absolute URI must include a scheme");
  }
  // The path and query become a request line, so they are held to the same rule as the origin.
  if (HasWhitespaceOrControl(uri)) {
    throw std::invalid_argument(kNotAbsoluteUrl);
  }
  const auto pathStart = withoutFragment.find_first_of("/?", schemeEnd + kSchemeSeparator.size());
  const std::string originPart = withoutFragment.substr(0, pathStart);
  std::string pathAndQuery = "/";
  if (pathStart != std::string::npos) {
    const std::string rest = withoutFragment.substr(pathStart);
    pathAndQuery = rest.front() == '?' ? "/" + rest : rest;
  }
  AbsoluteUri result;
  result.origin = AbsoluteUrlOrigin(originPart);
  result.base = SplitBaseUri(originPart);
  result.pathAndQuery = std::move(pathAndQuery);
  return result;
}

std::string StripIpv6Brackets(const std::string& text) {
  if (text.size() > 1 && text.front() == '[' && text.back() == ']') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

std::string LowerCaseUrlScheme(std::string_view url) {
  const auto schemeEnd = url.find(kSchemeSeparator);
  if (schemeEnd == std::string_view::npos || schemeEnd == 0 || std::isalpha(static_cast<unsigned char>(url[0])) == 0) {
    return {};
  }
  const std::string_view scheme = url.substr(0, schemeEnd);
  const bool wellFormed = std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
  });
  return wellFormed ? ToLowerAscii(std::string(scheme)) : std::string();
}

std::string TrimHostBrackets(const std::string& text) {
  return StripIpv6Brackets(text);
}

std::string ToLowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

std::string NormalizeHost(const std::string& host) {
  return ToLowerAscii(TrimHostBrackets(host));
}

std::string NormalizeLocalhost(const std::string& host) {
  if (NormalizeHost(host) == "localhost") {
    return "127.0.0.1";
  }
  return TrimHostBrackets(host);
}

bool IsLoopbackHost(const std::string& host) {
  const std::string key = NormalizeHost(host);
  return EqualsAnyOf(key, {"localhost", "::1", "0:0:0:0:0:0:0:1"}) || key.starts_with("127.");
}

bool IsLoopbackAddress(const std::string& host) {
  return EqualsAnyOf(NormalizeHost(host), {"127.0.0.1", "::1"});
}

bool IsWildcardAddress(const std::string& host) {
  return EqualsAnyOf(NormalizeHost(host), {"0.0.0.0", "::", "0:0:0:0:0:0:0:0"});
}

bool IsWildcardHost(const std::string& host) {
  return EqualsAnyOf(NormalizeHost(host), {"", "*", "+", "0.0.0.0", "::"});
}

}  // namespace nuvesta::distributed::contracts
