#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/client/client_result.h"
#include "web/event_loop.h"
#include "web/server_http.h"
#include "web/target_address.h"

namespace nuvesta::distributed::web {

struct HttpClientRequest {
  HttpMethod method = HttpMethod::Get;  // Other is refused
  std::string target = "/";             // path and query
  HttpHeaderList headers;               // a later field of the same name replaces an earlier one
  std::string contentType;   // when not empty, the Content-Type field, in place of any in headers
  std::string body;
};

struct HttpClientResponse {
  int statusCode = 0;
  std::string reason;
  HttpHeaderList headers;  // the header's fields as received; a chunked answer's trailer fields are left out
  std::string body;

  // The first field of that name, compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

struct HttpClientResult {
  RequestResult result = RequestResult::NetworkFailure;
  HttpClientResponse response;  // meaningful when result is Ok
};

// Runs on the client's loop thread with the outcome and, when it is Ok, the response.
using HttpClientCallback = std::function<void(RequestResult, HttpClientResponse)>;
// The same for one request of a batch (HttpClient::SendRequests), named by its index in the batch.
using HttpClientBatchCallback = std::function<void(std::size_t index, RequestResult, HttpClientResponse)>;

enum class RequestPipelining {
  // One request at a time: the next goes out once the last is answered.
  Off,
  // Requests go out on the kept-alive connection without waiting for the answers of those before them, all that
  // wait written at once, and their answers are read in order, as AwaitAnswers says. A request is never sent twice:
  // when the connection breaks, ends after an answer or a request on it times out, every request still unanswered on
  // it fails (NetworkFailure), and the next ones go out on a new connection.
  On,
};

// An HTTP/1.1 client of one origin ("http://host[:port]" or "https://..."; a path after the authority
// is ignored). It keeps one connection alive and sends its requests one after the other on it,
// opening a new connection when the last one closed or failed. https verifies the peer against the
// system's trust store and the host name, with TLS 1.2 or newer.
//
// A request that is not answered by its deadline fails with Timeout and its connection is closed, so
// the requests behind it go out on a fresh one. The deadline counts from the call, time spent waiting
// behind earlier requests included. An idempotent request that finds its kept-alive connection closed
// by the server before any answer arrived is sent once more on a new connection.
//
// Any thread may send. Destroying the client completes its requests with NetworkFailure on the loop
// thread, unless the loop has already stopped; it may be destroyed on any thread, its loop's included.
// With RequestPipelining::On the requests share the connection as that option says.
class HttpClient {
 public:
  // Throws std::invalid_argument for a URL of another scheme or without a valid host and port, and
  // std::runtime_error when TLS cannot be set up.
  // The rule decides which of the resolved addresses the client connects to; a host with none allowed fails its
  // requests with RefusedAddress.
  HttpClient(EventLoop loop, std::string_view url, TargetAddressRule addressRule = TargetAddressRule::Any,
             RequestPipelining pipelining = RequestPipelining::Off);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Queues the request; the callback runs once, on the loop thread. The method Other, a target with
  // spaces or control characters, or a header that could start a header of its own throws
  // std::invalid_argument here.
  void SendRequest(HttpClientRequest request, std::chrono::milliseconds timeout, HttpClientCallback callback);

  // Queues the requests in their order as one step of the loop thread, so that a pipelining client writes them in
  // one go; the callback runs once per request, on the loop thread. A request that SendRequest would refuse throws
  // here, before any is queued.
  void SendRequests(std::vector<HttpClientRequest> requests, std::chrono::milliseconds timeout,
                    HttpClientBatchCallback callback);

  // Sends and blocks until the outcome, at most the timeout (then Timeout). Throws std::logic_error on
  // the client's own loop thread, where the answer could never arrive while it waits.
  HttpClientResult SendRequestAndWait(HttpClientRequest request, std::chrono::milliseconds timeout);

  // For a pipelining client: from now on, the answers of the requests sent so far are read as they arrive, until
  // every one is answered. Without it, answers are read along with the next requests written (sparing the loop thread
  // a wake per answer), or at a request's deadline. A caller that waits for an answer calls it first. Any thread may
  // call it.
  void AwaitAnswers();

  // Ends every queued and in-flight request with NetworkFailure, and every later one at once, so that a
  // stopping owner is not held up by a peer that does not answer. Any thread may call it.
  void CancelAll();

 private:
  struct Impl;
  void Submit(HttpClientRequest request, std::chrono::steady_clock::time_point deadline, HttpClientCallback callback);

  EventLoop loop_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace nuvesta::distributed::web
