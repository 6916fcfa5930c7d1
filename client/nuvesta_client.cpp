#include "client/nuvesta_client.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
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
                                                     std::int64_t timeoutMs, web::TargetAddressRule addressRule) {
  return std::make_unique<NuvestaClient>(baseUrl, clientName, timeoutMs, addressRule);
}

NuvestaClient::NuvestaClient(const std::string& baseUrl, const std::string& clientName, std::int64_t timeoutMs,
                             web::TargetAddressRule addressRule)
    : baseUrl_(contracts::AbsoluteUrlOrigin(baseUrl)),
      clientName_(clientName.empty() ? kDefaultClientName : clientName),
      timeout_(timeoutMs),
      addressRule_(addressRule) {
  if (timeoutMs <= 0) {
    throw std::invalid_argument("timeout must be > 0");
  }
  loopThread_ = StartLoopThread("NuvestaClientHttp", "HTTP client event loop did not start");
  try {
    httpClient_ = std::make_unique<web::HttpClient>(loopThread_->Loop(), baseUrl_, addressRule_);
  } catch (...) {
    StopEventLoopThread(std::move(loopThread_));
    throw;
  }
}

NuvestaClient::~NuvestaClient() {
  httpClient_.reset();
  publishConnectionOfStream_.clear();
  publishConnections_.clear();
  StopEventLoopThread(std::move(loopThread_));
}

void NuvestaClient::CancelRequests() const {
  httpClient_->CancelAll();
  std::lock_guard lock(publishConnectionsMutex_);
  requestsCancelled_ = true;
  for (const std::shared_ptr<web::HttpClient>& connection : publishConnections_) {
    connection->CancelAll();
  }
}

NuvestaHttpResponse NuvestaClient::SendHttp(const NuvestaHttpRequest& request) const {
  auto [origin, target] = ResolveRequestTarget(baseUrl_, request.path);
  web::HttpClientRequest built = BuildHttpRequest(request, std::move(target));
  std::unique_ptr<web::HttpClient> otherOrigin;
  if (origin != baseUrl_) {
    otherOrigin = std::make_unique<web::HttpClient>(loopThread_->Loop(), origin, addressRule_);
  }
  web::HttpClient& client = otherOrigin ? *otherOrigin : *httpClient_;
  web::HttpClientResult result = client.SendRequestAndWait(std::move(built), timeout_);
  switch (result.result) {
    case web::RequestResult::Ok:
      return ToNuvestaHttpResponse(std::move(result.response));
    case web::RequestResult::Timeout:
      throw GenericClientException(0, "raw HTTP request timed out");
    case web::RequestResult::RefusedAddress:
      throw GenericClientException(0, "raw HTTP request not sent: " + origin +
                                          " resolves only to link-local, unspecified, broadcast or multicast addresses");
    default:
      throw GenericClientException(0, "raw HTTP request failed at transport level");
  }
}

namespace {

web::HttpClientRequest StreamPublishRequest(const contracts::StreamEnvelope& envelope, const std::string& clientName) {
  if (envelope.streamName.empty()) {
    throw std::invalid_argument("identifier is required");
  }
  web::HttpClientRequest request;
  request.method = web::HttpMethod::Post;
  request.target = "/stream/" + PercentEncodePathSegment(envelope.streamName);
  if (envelope.payloadKind == contracts::StreamPayloadKind::Binary) {
    request.contentType = kStreamFrameMediaType;
    request.body = contracts::EncodeStreamFrame(envelope, clientName);
  } else {
    request.contentType = kJsonMediaType;
    request.body = contracts::WriteStreamEnvelopeJson(envelope, clientName);
  }
  return request;
}

void RequirePublished(const std::string& streamName, web::RequestResult result, int statusCode) {
  const int status = result == web::RequestResult::Ok ? statusCode : 0;
  if (status != 200) {
    throw GenericClientException(0, "Stream POST failed for '" + streamName + "' with HTTP " + std::to_string(status));
  }
}

}  // namespace

void NuvestaClient::PublishStream(const contracts::StreamEnvelope& envelope) const {
  const web::HttpClientResult result =
      httpClient_->SendRequestAndWait(StreamPublishRequest(envelope, clientName_), timeout_);
  RequirePublished(envelope.streamName, result.result, result.response.statusCode);
}

// Shared with the callbacks, which may outlive the wait.
struct PendingPublishes::Answers {
  explicit Answers(std::size_t count)
      : outstanding(count), statuses(count, 0), results(count, web::RequestResult::Timeout) {}

  std::mutex mutex;
  std::condition_variable answered;
  std::size_t outstanding;
  std::vector<int> statuses;
  std::vector<web::RequestResult> results;
};

void PendingPublishes::Wait() const {
  std::unique_lock lock(answers_->mutex);
  // A pipelining connection reads its answers along with its next POSTs unless asked to read them as they come.
  if (answers_->outstanding != 0) {
    lock.unlock();
    for (const std::weak_ptr<web::HttpClient>& connection : connections_) {
      if (const std::shared_ptr<web::HttpClient> alive = connection.lock()) {
        alive->AwaitAnswers();
      }
    }
    lock.lock();
  }
  answers_->answered.wait_until(lock, waitDeadline_, [&] { return answers_->outstanding == 0; });
  for (std::size_t index = 0; index < streamNames_.size(); ++index) {
    RequirePublished(streamNames_[index], answers_->results[index], answers_->statuses[index]);
  }
}

void NuvestaClient::PublishStreams(const std::vector<contracts::StreamEnvelope>& envelopes) const {
  SendPublishes(PreparePublishes(envelopes)).Wait();
}

PreparedPublishes NuvestaClient::PreparePublishes(const std::vector<contracts::StreamEnvelope>& envelopes) const {
  PreparedPublishes batch;
  batch.streamNames_.reserve(envelopes.size());
  batch.requests_.reserve(envelopes.size());
  for (const contracts::StreamEnvelope& envelope : envelopes) {
    batch.requests_.push_back(StreamPublishRequest(envelope, clientName_));
    batch.streamNames_.push_back(envelope.streamName);
  }
  return batch;
}

namespace {

// The POSTs of a batch that go out on one connection, in the batch's order, and where each stands in the batch.
struct ConnectionShare {
  std::shared_ptr<web::HttpClient> connection;
  std::vector<web::HttpClientRequest> requests;
  std::vector<std::size_t> batchIndices;
};

}  // namespace

PendingPublishes NuvestaClient::SendPublishes(PreparedPublishes batch) const {
  PendingPublishes pending;
  pending.answers_ = std::make_shared<PendingPublishes::Answers>(batch.requests_.size());
  // Every request ends by its own deadline; the margin only covers the loop thread's turn and its last look.
  pending.waitDeadline_ = std::chrono::steady_clock::now() + timeout_ + std::chrono::seconds(1);
  std::vector<ConnectionShare> shares;
  for (std::size_t index = 0; index < batch.requests_.size(); ++index) {
    const std::shared_ptr<web::HttpClient> connection = PublishConnectionFor(batch.streamNames_[index]);
    auto share = std::find_if(shares.begin(), shares.end(), [connection](const ConnectionShare& candidate) {
      return candidate.connection == connection;
    });
    if (share == shares.end()) {
      share = shares.insert(shares.end(), ConnectionShare{connection, {}, {}});
    }
    share->requests.push_back(std::move(batch.requests_[index]));
    share->batchIndices.push_back(index);
  }
  // Each connection writes its share in one go.
  for (ConnectionShare& share : shares) {
    pending.connections_.push_back(share.connection);
    share.connection->SendRequests(
        std::move(share.requests), timeout_,
        [answers = pending.answers_, batchIndices = std::move(share.batchIndices)](
            std::size_t index, web::RequestResult result, const web::HttpClientResponse& response) {
          std::lock_guard lock(answers->mutex);
          answers->results[batchIndices[index]] = result;
          answers->statuses[batchIndices[index]] = response.statusCode;
          if (--answers->outstanding == 0) {
            answers->answered.notify_all();
          }
        });
  }
  pending.streamNames_ = std::move(batch.streamNames_);
  return pending;
}

std::shared_ptr<web::HttpClient> NuvestaClient::PublishConnectionFor(const std::string& streamName) const {
  std::lock_guard lock(publishConnectionsMutex_);
  std::shared_ptr<web::HttpClient>& connection = publishConnectionOfStream_[streamName];
  if (!connection) {
    if (publishConnections_.size() < kMaxPublishConnections) {
      publishConnections_.push_back(
          std::make_shared<web::HttpClient>(loopThread_->Loop(), baseUrl_, addressRule_, web::RequestPipelining::On));
      if (requestsCancelled_) {
        publishConnections_.back()->CancelAll();
      }
    }
    connection = publishConnections_[(publishConnectionOfStream_.size() - 1) % kMaxPublishConnections];
  }
  return connection;
}

}  // namespace nuvesta::distributed::runtime::client
