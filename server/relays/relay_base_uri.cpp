/*
 * Parses relay source base URIs into the forms used for connecting and comparing, and refuses
 * hosts or resolved addresses that web::SpecialPurposeAddressKind names. NormalizeRelayBaseUri
 * strips the fragment, locates the scheme and authority, validates them, then fills the result
 * through the helpers in a fixed order. SplitAuthority reads `secure`, so that field must be set
 * before it runs. Both Require functions throw on the first refused host or address they meet.
 */
#include "server/relays/relay_base_uri.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "contracts/exceptions.h"
#include "contracts/url_helpers.h"
#include "web/target_address.h"

namespace nuvesta::distributed::runtime::server {
namespace {

constexpr std::string_view kSchemeSeparator = "://";

GenericServerException InvalidSourceBaseUri(const std::string& requirement) {
  return GenericServerException(ServerErrorCode::InvalidEnvelope, "stream relay sourceBaseUri must " + requirement);
}

bool IsSecureScheme(const std::string& scheme) { return scheme == "https" || scheme == "wss"; }

bool IsRelayScheme(const std::string& scheme) {
  return scheme == "http" || scheme == "ws" || IsSecureScheme(scheme);
}

// The path after the authority: "/" when there is none or a query follows at once; otherwise cut at the query and
// without trailing slashes.
std::string PathAfterAuthority(const std::string& uri, std::size_t authorityEnd) {
  // authorityEnd points at the end, at '?' or at '/', because the authority ends at the first of
  // "/?". Only the '/' case has a path to copy.
  if (authorityEnd == uri.size() || uri[authorityEnd] == '?') {
    return "/";
  }
  std::string path = uri.substr(authorityEnd, uri.find('?', authorityEnd) - authorityEnd);
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path.empty() ? "/" : path;
}

// A scheme of any letter case leads to the same WebSocket scheme; the client takes ws and wss only.
std::string WebSocketForm(const std::string& scheme, const std::string& baseUri, std::size_t schemeEnd) {
  const std::string rest = baseUri.substr(schemeEnd + kSchemeSeparator.size());
  if (scheme == "http") {
    return "ws://" + rest;
  }
  if (scheme == "https") {
    return "wss://" + rest;
  }
  return baseUri;
}

std::uint16_t ParsePort(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Signs, spaces, trailing text such as "8080x", "0" and values above 65535 all yield 0. A value
  // too large for unsigned makes from_chars report an error, which also yields 0.
  if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
    return 0;
  }
  return static_cast<std::uint16_t>(value);
}

// Host and port of the authority; the separator is the first ":" after an IPv6 literal's "]".
void SplitAuthority(const std::string& authority, NormalizedRelayUri& uri) {
  // For "[::1]:8080" the search starts at ']', so the colons inside the brackets are skipped. A
  // '[' with no ']' makes the whole authority the host with the default port. The caller
  // guarantees the authority is non-empty, so front() is valid.
  const std::size_t searchFrom = authority.front() == '[' ? authority.find(']') : 0;
  const std::size_t separator = searchFrom == std::string::npos ? std::string::npos : authority.find(':', searchFrom);
  uri.host = contracts::NormalizeHost(authority.substr(0, separator));
  const std::string_view portText =
      separator == std::string::npos ? std::string_view() : std::string_view(authority).substr(separator + 1);
  if (portText.empty()) {
    uri.port = uri.secure ? 443 : 80;
  } else {
    uri.port = ParsePort(portText);
  }
}

}  // namespace

NormalizedRelayUri NormalizeRelayBaseUri(const std::string& text) {
  // The fragment is cut first, so a '#' never reaches the authority, path or port text.
  const std::string uri = text.substr(0, text.find('#'));
  const std::size_t schemeEnd = uri.find(kSchemeSeparator);
  if (uri.size() < 3 || schemeEnd == std::string::npos) {
    throw InvalidSourceBaseUri("be an absolute URI");
  }
  const std::size_t authorityBegin = schemeEnd + kSchemeSeparator.size();
  // The authority ends at the first '/' or '?' after "://", or at the end of the text.
  const std::size_t authorityEnd = std::min(uri.find_first_of("/?", authorityBegin), uri.size());
  const std::string authority = uri.substr(authorityBegin, authorityEnd - authorityBegin);
  if (authority.empty()) {
    throw InvalidSourceBaseUri("include an authority");
  }
  // The scheme is lower-cased only for the checks and the WebSocket form. baseUri keeps the
  // original text up to the authority's end.
  const std::string scheme = contracts::ToLowerAscii(uri.substr(0, schemeEnd));
  if (!IsRelayScheme(scheme)) {
    throw InvalidSourceBaseUri("use http, https, ws or wss");
  }
  // Any '@' in the authority counts as user information, including one inside a would-be port.
  if (authority.find('@') != std::string::npos) {
    throw InvalidSourceBaseUri("not include user information");
  }
  NormalizedRelayUri result;
  result.secure = IsSecureScheme(scheme);
  result.path = PathAfterAuthority(uri, authorityEnd);
  result.baseUri = uri.substr(0, authorityEnd) + (result.path == "/" ? "" : result.path);
  result.webSocketBaseUri = WebSocketForm(scheme, result.baseUri, schemeEnd);
  result.comparableBaseUri = contracts::ToLowerAscii(result.baseUri);
  // This runs last because it reads result.secure to choose the default port.
  SplitAuthority(authority, result);
  return result;
}

void RequireOrdinaryTargetHost(const std::string& what, const std::string& host) {
  if (const std::optional<std::string> kind = web::SpecialPurposeAddressKind(host)) {
    throw GenericServerException(ServerErrorCode::InvalidEnvelope, what + " names the " + *kind + " address " + host +
                                                                       ", which this server does not connect to");
  }
}

void RequireOrdinaryTargetAddresses(const std::string& what, const std::string& host,
                                    const std::vector<std::string>& addresses) {
  // The host as written is checked first, then each address in order. The first refused one
  // throws, and an empty address list checks only the host.
  RequireOrdinaryTargetHost(what, host);
  for (const std::string& address : addresses) {
    if (const std::optional<std::string> kind = web::SpecialPurposeAddressKind(address)) {
      throw GenericServerException(ServerErrorCode::InvalidEnvelope,
                                   what + " host " + host + " resolves to the " + *kind + " address " + address +
                                       ", which this server does not connect to");
    }
  }
}

}  // namespace nuvesta::distributed::runtime::server
