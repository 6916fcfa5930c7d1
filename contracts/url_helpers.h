#pragma once

#include <string>
#include <string_view>

namespace nuvesta::distributed::contracts {

struct BaseUriParts {
  // The scheme with its "://", for example "ws://".
  std::string schemePrefix;
  // As written: IPv6 brackets and case kept.
  std::string host;
  // Decimal digits, 1 to 65535.
  std::string port;
};

struct AbsoluteUri {
  // Scheme, "://" and authority.
  std::string origin;
  BaseUriParts base;
  // Path and query without the fragment; always begins with "/".
  std::string pathAndQuery;
};

// The scheme and authority of an absolute URL. Refuses with std::invalid_argument: anything that is not an
// absolute URL, whitespace or control characters anywhere, user information, and a port that is not 1 to 65535.
std::string AbsoluteUrlOrigin(const std::string& url);
// The URL unchanged, after the checks of AbsoluteUrlOrigin.
std::string RequireAbsoluteUrl(const std::string& url);
// Scheme, host and port of a base URI, which must name its port.
BaseUriParts SplitBaseUri(const std::string& uri);
// Origin, host, port and path of an absolute URI; the fragment is dropped.
AbsoluteUri ParseAbsoluteUri(const std::string& uri);

// The scheme that a URL begins with, lower-cased, without its "://" ("HTTP://h" gives "http"); empty when the text
// does not begin with letters, digits, "+", "-" or "." (the first a letter) followed by "://". Every reader of a
// URL's scheme goes through this, so that all of them accept the same URLs.
std::string LowerCaseUrlScheme(std::string_view url);

// "[x]" becomes "x"; any other text stays as it is.
std::string StripIpv6Brackets(const std::string& text);
std::string TrimHostBrackets(const std::string& text);
// A to Z become a to z; every other byte stays.
std::string ToLowerAscii(std::string text);
std::string NormalizeHost(const std::string& host);
// "localhost" in any case becomes "127.0.0.1"; other hosts lose their brackets only.
std::string NormalizeLocalhost(const std::string& host);

// Does a host that a client gave point at this machine? localhost, ::1, its full form, or 127.*.
bool IsLoopbackHost(const std::string& host);
// Is a configured host exactly 127.0.0.1 or ::1?
bool IsLoopbackAddress(const std::string& host);
// Is a host that a client gave an all-interfaces address? 0.0.0.0, :: or its full form.
bool IsWildcardAddress(const std::string& host);
// Does a configured listener host listen on all interfaces? empty, *, +, 0.0.0.0 or ::.
bool IsWildcardHost(const std::string& host);

}  // namespace nuvesta::distributed::contracts
