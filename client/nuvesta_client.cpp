#include "client/nuvesta_client.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include "client/loop_threads.h"
#include "client/request_target.h"
#include "contracts/json_helpers.h"
#include "contracts/stream_envelope_codec.h"
#include "contracts/url_helpers.h"

namespace nuvesta::distributed::runtime::client {
namespace {

constexpr char kDefaultClientName[] = "nuvesta-client";
constexpr char kJsonMediaType[] = "application/json; charset=utf-8";
constexpr char kStreamFrameMediaType[] = "application/vnd.nuvesta.stream";

std::string ToUpperAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char byte) { return static_cast<char>(std::toupper(byte)); });
  return text;
}

web::HttpClientRequest BuildHttpRequest(const NuvestaHttpRequest& request, std::string target) {
  web::HttpClientRequest built;
  built.method = ParseHttpMethod(request.method);
  built.target = std::move(target);
  for (const auto& [name, value] : request.headers) {
    if (contracts::ToLowerAscii(name) == "content-type") {
      built.contentType = value;
    } else {
      built.headers.emplace_back(name, value);
    }
  }
  if (request.body) {
    if (built.contentType.empty()) {
      built.contentType = kJsonMediaType;
    }
    built.body = *request.body;
  }
  return built;
}

NuvestaHttpResponse ToNuvestaHttpResponse(web::HttpClientResponse response) {
  NuvestaHttpResponse converted;
  converted.statusCode = response.statusCode;
  converted.reasonPhrase = std::move(response.reason);
  converted.body = std::move(response.body);
  for (auto& [name, value] : response.headers) {
    converted.headers[contracts::ToLowerAscii(name)] = std::move(value);
  }
  return converted;
}

}  // namespace

web::HttpMethod ParseHttpMethod(const std::string& method) {
  static const std::pair<const char*, web::HttpMethod> kMethods[] = {
      {"GET", web::HttpMethod::Get},         {"POST", web::HttpMethod::Post},
      {"HEAD", web::HttpMethod::Head},       {"PUT", web::HttpMethod::Put},
      {"DELETE", web::HttpMethod::Delete},   {"OPTIONS", web::HttpMethod::Options},
      {"PATCH", web::HttpMethod::Patch},
  };
  const std::string upper = ToUpperAscii(method);
  for (const auto& [name, value] : kMethods) {
    if (upper == name) {
      return value;
    }
  }
  throw std::invalid_argument("unsupported HTTP method '" + method + "'");
}

std::unique_ptr<NuvestaClient> NuvestaClient::Create(const std::string& baseUrl, const std::string& clientName,
                                                     std::int64_t timeoutMs) {
  return std::make_unique<NuvestaClient>(baseUrl, clientName, timeoutMs);
}

NuvestaClient::NuvestaClient(const std::string& baseUrl, const std::string& clientName, std::int64_t timeoutMs)
    : baseUrl_(contracts::AbsoluteUrlOrigin(baseUrl)),
      clientName_(clientName.empty() ? kDefaultClientName : clientName),
      timeout_(timeoutMs) {
  if (timeoutMs <= 0) {
    throw std::invalid_argument("timeout must be > 0");
  }
  loopThread_ = StartLoopThread("NuvestaClientHttp", "HTTP client event loop did not start");
  try {
    httpClient_ = std::make_unique<web::HttpClient>(loopThread_->Loop(), baseUrl_);
  } catch (...) {
    StopEventLoopThread(std::move(loopThread_));
    throw;
  }
}

NuvestaClient::~NuvestaClient() {
  httpClient_.reset();
  StopEventLoopThread(std::move(loopThread_));
}

void NuvestaClient::CancelRequests() const { httpClient_->CancelAll(); }

NuvestaHttpResponse NuvestaClient::SendHttp(const NuvestaHttpRequest& request) const {
  auto [origin, target] = ResolveRequestTarget(baseUrl_, request.path);
  web::HttpClientRequest built = BuildHttpRequest(request, std::move(target));
  std::unique_ptr<web::HttpClient> otherOrigin;
  if (origin != baseUrl_) {
    otherOrigin = std::make_unique<web::HttpClient>(loopThread_->Loop(), origin);
  }
  web::HttpClient& client = otherOrigin ? *otherOrigin : *httpClient_;
  web::HttpClientResult result = client.SendRequestAndWait(std::move(built), timeout_);
  switch (result.result) {
    case web::RequestResult::Ok:
      return ToNuvestaHttpResponse(std::move(result.response));
    case web::RequestResult::Timeout:
      throw GenericClientException(0, "raw HTTP request timed out");
    default:
      throw GenericClientException(0, "raw HTTP request failed at transport level");
  }
}

void NuvestaClient::PublishStream(const contracts::StreamEnvelope& envelope) const {
  if (envelope.streamName.empty()) {
    throw std::invalid_argument("identifier is required");
  }
  web::HttpClientRequest request;
  request.method = web::HttpMethod::Post;
  request.target = "/stream/" + PercentEncodePathSegment(envelope.streamName);
  if (envelope.payloadKind == contracts::StreamPayloadKind::Binary) {
    request.contentType = kStreamFrameMediaType;
    request.body = contracts::EncodeStreamFrame(envelope, clientName_);
  } else {
    request.contentType = kJsonMediaType;
    request.body = contracts::WriteJson(contracts::StreamEnvelopeToJson(envelope, clientName_));
  }
  const web::HttpClientResult result = httpClient_->SendRequestAndWait(std::move(request), timeout_);
  const int status = result.result == web::RequestResult::Ok ? result.response.statusCode : 0;
  if (status != 200) {
    throw GenericClientException(
        0, "Stream POST failed for '" + envelope.streamName + "' with HTTP " + std::to_string(status));
  }
}

}  // namespace nuvesta::distributed::runtime::client
