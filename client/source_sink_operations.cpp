#include <stdexcept>
#include <string>
#include <utility>

#include "client/nuvesta_client.h"
#include "client/remote_text.h"
#include "contracts/json_helpers.h"
#include "contracts/url_helpers.h"

namespace nuvesta::distributed::runtime::client {
namespace {

// Any status but 200 fails with the operation's text, the status and the (capped) body the server sent.
void RequireOk(const NuvestaHttpResponse& response, const char* failure) {
  if (response.statusCode != 200) {
    throw GenericClientException(0, std::string(failure) + " failed with HTTP " +
                                        std::to_string(response.statusCode) + ": " + CapRemoteText(response.body));
  }
}

// A 200 whose body does not read is bad content: code 1 with the reader's text, capped because readers
// quote parts of the body.
template <typename Reader>
auto ReadOkBody(const NuvestaHttpResponse& response, const char* failure, Reader reader) {
  RequireOk(response, failure);
  try {
    return reader(contracts::ParseJsonObject(response.body));
  } catch (const std::exception& error) {
    throw GenericClientException(1, CapRemoteText(error.what()));
  }
}

NuvestaHttpRequest MakeRequest(const char* method, std::string url, std::optional<std::string> body = std::nullopt) {
  NuvestaHttpRequest request;
  request.method = method;
  request.path = std::move(url);
  request.body = std::move(body);
  return request;
}

}  // namespace

contracts::SourceAttachDescriptor NuvestaClient::AttachSource(const std::string& attachUrl,
                                                              const std::vector<std::string>& paths) const {
  NuvestaHttpRequest request =
      paths.empty() ? MakeRequest("GET", attachUrl)
                    : MakeRequest("POST", attachUrl, contracts::WriteJson(BuildSourceAttachRequest(paths)));
  return ReadOkBody(SendHttp(request), "Source attach", contracts::ParseSourceAttachDescriptor);
}

SinkConnectionState NuvestaClient::BindSink(const std::string& sinkUrl, const SinkConnectionRequest& request) const {
  const std::string url = SinkConnectionUrl(sinkUrl);
  Json::Value body(Json::objectValue);
  body["sourceAttachUrl"] = contracts::RequireAbsoluteUrl(request.sourceAttachUrl);
  body["path"] = request.path;
  return ReadOkBody(SendHttp(MakeRequest("PUT", url, contracts::WriteJson(body))), "Sink bind",
                    ParseSinkConnectionState);
}

SinkConnectionState NuvestaClient::ClearSink(const std::string& sinkUrl) const {
  return ReadOkBody(SendHttp(MakeRequest("DELETE", SinkConnectionUrl(sinkUrl))), "Sink clear",
                    ParseSinkConnectionState);
}

SinkConnectionState NuvestaClient::ReadSinkConnection(const std::string& sinkUrl) const {
  return ReadOkBody(SendHttp(MakeRequest("GET", SinkConnectionUrl(sinkUrl))), "Sink connection read",
                    ParseSinkConnectionState);
}

std::vector<contracts::SinkDeviceDescriptor> NuvestaClient::ReadSinkDescriptor(const std::string& sinkUrl) const {
  return ReadOkBody(SendHttp(MakeRequest("GET", sinkUrl)), "Sink descriptor read", contracts::ParseSinkDescriptor);
}

}  // namespace nuvesta::distributed::runtime::client
