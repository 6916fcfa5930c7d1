/*
 * Builds the URLs of published sources and sinks on the origin of a base URL, each id
 * percent-encoded as one path segment.
 */
#include "server/published_registry.h"

#include "contracts/url_helpers.h"

namespace nuvesta::distributed::runtime::server {
namespace {

bool IsUnreservedByte(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
         byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

}  // namespace

// Only letters, digits and "-._~" pass unchanged. Every other byte, each byte of a multi-byte
// character included, becomes "%" and two upper-case hex digits, so "a b" gives "a%20b" and "%"
// gives "%25".
std::string PercentEncodePathSegment(const std::string& segment) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(segment.size());
  for (const char c : segment) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsUnreservedByte(byte)) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      // High four bits first: byte 0x2F gives "%2F".
      encoded.push_back(kHexDigits[byte >> 4]);
      encoded.push_back(kHexDigits[byte & 0x0F]);
    }
  }
  return encoded;
}

std::string PublishedSourceAttachUrl(const std::string& baseUrl, const std::string& sourceId) {
  return contracts::AbsoluteUrlOrigin(baseUrl) + "/__nuvesta/publishers/" + PercentEncodePathSegment(sourceId) +
         "/attach";
}

std::string PublishedSinkUrl(const std::string& baseUrl, const std::string& sinkId) {
  return contracts::AbsoluteUrlOrigin(baseUrl) + "/__nuvesta/sinks/" + PercentEncodePathSegment(sinkId);
}

}  // namespace nuvesta::distributed::runtime::server
