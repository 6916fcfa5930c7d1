/*
 * Builds the absolute URLs under which a published source's attach route and a published sink's
 * descriptor route are reached on a given server.
 */
#include "server/published/published_registry.h"

#include "contracts/url_helpers.h"

namespace nuvesta::distributed::runtime::server {

// The id is percent-encoded into one path segment, e.g. "cam 1" becomes "cam%201".
std::string PublishedSourceAttachUrl(const std::string& baseUrl, const std::string& sourceId) {
  return contracts::AbsoluteUrlOrigin(baseUrl) + "/__nuvesta/publishers/" + PercentEncodePathSegment(sourceId) +
         "/attach";
}

std::string PublishedSinkUrl(const std::string& baseUrl, const std::string& sinkId) {
  return contracts::AbsoluteUrlOrigin(baseUrl) + "/__nuvesta/sinks/" + PercentEncodePathSegment(sinkId);
}

}  // namespace nuvesta::distributed::runtime::server
