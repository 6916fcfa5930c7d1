#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/generic_client_exception.h"
#include "client/sink_connection.h"
#include "contracts/descriptors.h"
#include "contracts/stream_envelope.h"
#include "web/client/client_http.h"
#include "web/client/client_websocket.h"
#include "web/event_loop.h"
#include "web/target_address.h"

namespace nuvesta::distributed::runtime::client {

struct NuvestaHttpRequest {
  // Any case: "get" and "GET" are the same.
  std::string method;
  // Relative to the client's base URL, or an absolute "http://", "https://", "ws://" or "wss://" URL.
  std::string path;
  // Sent as JSON unless a Content-Type header says otherwise.
  std::optional<std::string> body;
  // A Content-Type header, in any case, is sent once as the request's content type.
  std::unordered_map<std::string, std::string> headers;
};

struct NuvestaHttpResponse {
  int statusCode = 0;
  std::string reasonPhrase;
  std::string body;
  // Names in lower case; a repeated field keeps its last value.
  std::unordered_map<std::string, std::string> headers;
};

class SubscriptionHandle;

// Stream POSTs encoded and not yet sent (NuvestaClient::PreparePublishes).
class PreparedPublishes {
 private:
  friend class NuvestaClient;

  std::vector<std::string> streamNames_;
  std::vector<web::HttpClientRequest> requests_;
};

// The answers of stream POSTs on their way (NuvestaClient::SendPublishes). Dropped without a wait, the POSTs still
// end on their own.
class PendingPublishes {
 public:
  // Blocks until every POST is answered, at most until the client's time-out after the sending (and a short margin
  // for the loop thread's turn and a last look at the answers that have arrived); then the first failure in the batch's
  // order throws as PublishStream would, a POST left without an answer counting as HTTP 0.
  void Wait() const;

 private:
  friend class NuvestaClient;
  struct Answers;

  PendingPublishes() = default;

  std::vector<std::string> streamNames_;
  std::shared_ptr<Answers> answers_;
  std::chrono::steady_clock::time_point waitDeadline_;
  // The connections that carry the POSTs, asked for their answers once the batch is waited for.
  std::vector<std::weak_ptr<web::HttpClient>> connections_;
};

// The client of one state and stream server. Every operation blocks its caller for at most the time-out
// and may run on several threads at once, but never on an event-loop thread of this client: the answer
// it waits for arrives there.
class NuvestaClient {
 public:
  using StreamHandler = std::function<void(const contracts::StreamEnvelope&)>;
  // How the server ended a subscription: its close code and reason ("overload", "server stopping", ...), or 1006
  // and what ended the connection when it dropped without a close frame.
  using StreamClosedHandler = std::function<void(const web::WebSocketCloseStatus&)>;

  static std::unique_ptr<NuvestaClient> Create(const std::string& baseUrl, const std::string& clientName,
                                               std::int64_t timeoutMs,
                                               web::TargetAddressRule addressRule = web::TargetAddressRule::Any);

  // baseUrl is reduced to its origin; an empty clientName becomes "nuvesta-client". The rule decides which
  // addresses of a host every request and subscription may connect to.
  NuvestaClient(const std::string& baseUrl, const std::string& clientName, std::int64_t timeoutMs,
                web::TargetAddressRule addressRule = web::TargetAddressRule::Any);
  // May run on any thread, an event-loop thread included: the loop thread is then joined elsewhere.
  ~NuvestaClient();
  NuvestaClient(const NuvestaClient&) = delete;
  NuvestaClient& operator=(const NuvestaClient&) = delete;

  // Ends every request under way and every later one with a transport failure (subscriptions are left alone):
  // for an owner that stops while a request waits for a peer that does not answer. Any thread may call it.
  void CancelRequests() const;

  // Answers with any status; judging it is the caller's business.
  NuvestaHttpResponse SendHttp(const NuvestaHttpRequest& request) const;

  // POSTs the envelope to "/stream/" and its name: binary envelopes as one stream frame, the others as JSON,
  // with the client name as the default source. Anything but a 200 throws GenericClientException code 0.
  void PublishStream(const contracts::StreamEnvelope& envelope) const;

  // POSTs the envelopes as PublishStream does, several at once: each stream keeps to one kept-alive connection
  // (streams share the connections beyond kMaxPublishConnections), and a connection's POSTs go out pipelined, written
  // together without waiting for the answers of those before them, which come back in order. So a stream's envelopes
  // arrive in order, and a batch costs a write or two rather than a round trip per envelope. Returns once every POST
  // is answered; the first failure in the vector's order throws as PublishStream would (the POSTs behind a failed one
  // on its connection fail with HTTP 0 when the server closed the connection). The same as
  // SendPublishes(PreparePublishes(envelopes)).Wait().
  void PublishStreams(const std::vector<contracts::StreamEnvelope>& envelopes) const;
  static constexpr std::size_t kMaxPublishConnections = 2;

  // PublishStreams in steps, so that a caller can encode its next batch while the answers of the last one are on
  // their way. PreparePublishes encodes every POST before any is sent (an envelope without a stream name throws
  // std::invalid_argument). SendPublishes sends them and returns at once; a stream's POSTs of a later batch go out
  // behind those of the earlier ones on the same connection, so its envelopes still arrive in order.
  PreparedPublishes PreparePublishes(const std::vector<contracts::StreamEnvelope>& envelopes) const;
  PendingPublishes SendPublishes(PreparedPublishes batch) const;

  // Subscribes to the stream's WebSocket. The handler runs on the subscription's own loop thread, one
  // envelope at a time; failures while decoding or handling a message are written to standard error and
  // the message is skipped. The subscription lasts until the handle is closed or destroyed; when the server ends
  // it first, onClosed runs once on the same thread with the server's close (without onClosed, a line on standard
  // error says so). Nothing reconnects. A maxRateHz of 0 or below throws std::invalid_argument; NaN and +inf go
  // out as "nan" and "inf", which the server takes as no limit.
  std::unique_ptr<SubscriptionHandle> SubscribeStream(const std::string& streamName, StreamHandler handler,
                                                      std::optional<double> maxRateHz = std::nullopt,
                                                      StreamClosedHandler onClosed = {}) const;

  // GET the attach URL without paths, else POST {"paths": [...]}.
  contracts::SourceAttachDescriptor AttachSource(const std::string& attachUrl,
                                                 const std::vector<std::string>& paths) const;
  SinkConnectionState BindSink(const std::string& sinkUrl, const SinkConnectionRequest& request) const;
  SinkConnectionState ClearSink(const std::string& sinkUrl) const;
  SinkConnectionState ReadSinkConnection(const std::string& sinkUrl) const;
  std::vector<contracts::SinkDeviceDescriptor> ReadSinkDescriptor(const std::string& sinkUrl) const;

 private:
  using MessageCallback = std::function<void(const std::string& message, web::WebSocketMessageType type)>;

  std::unique_ptr<SubscriptionHandle> ConnectWebSocket(const std::string& pathWithQuery, MessageCallback callback,
                                                       StreamClosedHandler onClosed) const;
  std::shared_ptr<web::HttpClient> PublishConnectionFor(const std::string& streamName) const;

  std::string baseUrl_;
  std::string clientName_;
  std::unique_ptr<web::EventLoopThread> loopThread_;
  std::unique_ptr<web::HttpClient> httpClient_;
  std::chrono::milliseconds timeout_;
  web::TargetAddressRule addressRule_;
  // PublishStreams' connections, and the one each stream keeps to, made as streams come.
  mutable std::mutex publishConnectionsMutex_;
  mutable std::vector<std::shared_ptr<web::HttpClient>> publishConnections_;
  mutable std::unordered_map<std::string, std::shared_ptr<web::HttpClient>> publishConnectionOfStream_;
  mutable bool requestsCancelled_ = false;
};

// The owning handle of one stream subscription. Close may be called from any thread, from inside the
// handler too, several times and by several threads at once. Called on any thread but the subscription's
// own, it returns only once the handler can no longer run; from inside the handler it returns at once and
// the subscription's thread is joined elsewhere.
class SubscriptionHandle {
 public:
  ~SubscriptionHandle();
  SubscriptionHandle(const SubscriptionHandle&) = delete;
  SubscriptionHandle& operator=(const SubscriptionHandle&) = delete;

  void Close();

 private:
  friend class NuvestaClient;
  class Impl;

  explicit SubscriptionHandle(std::unique_ptr<Impl> impl);

  // Kept until destruction, so that closes racing each other never race on the pointer.
  std::unique_ptr<Impl> impl_;
};

// Reads one message of a stream WebSocket: text carries the JSON form of a JSON envelope, binary one
// stream frame of a binary envelope. A kind that does not match its transport throws GenericClientException
// code 1; parser and frame errors pass through unchanged.
contracts::StreamEnvelope DecodeStreamWebSocketMessage(web::WebSocketMessageType type, const std::string& message);

// Turns a method name in any case into the request method; std::invalid_argument for any other.
web::HttpMethod ParseHttpMethod(const std::string& method);

}  // namespace nuvesta::distributed::runtime::client
