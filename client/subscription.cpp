#include <condition_variable>
#include <cstdio>
#include <exception>
#include <locale>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "client/loop_threads.h"
#include "client/nuvesta_client.h"
#include "client/remote_text.h"
#include "client/request_target.h"
#include "contracts/json_helpers.h"
#include "contracts/stream_envelope_codec.h"
#include "web/client/client_support.h"

namespace nuvesta::distributed::runtime::client {
namespace {

// Lets the message callback run only while the subscription is open. Shutting takes the same lock as a
// running callback, so it returns once no callback runs and none can start; the lock is recursive
// because a handler may close its own subscription.
class HandlerGate {
 public:
  template <typename Callback>
  void RunIfOpen(Callback&& callback) {
    std::lock_guard lock(mutex_);
    if (open_) {
      callback();
    }
  }

  void Shut() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  std::recursive_mutex mutex_;
  bool open_ = true;
};

// Shared by the waiting subscriber and the connect callback, which may arrive after the wait gave up.
struct ConnectWaitState {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  web::RequestResult result = web::RequestResult::NetworkFailure;
};

// A message that fails to decode or to be handled is reported and skipped; the subscription goes on.
template <typename Callback>
void DeliverReportingFailures(const Callback& callback, const std::string& message, web::WebSocketMessageType type) {
  try {
    callback(message, type);
  } catch (const std::exception& error) {
    // The text may quote what the peer sent.
    const std::string line = "NuvestaClient WebSocket message handler failed: " + CapRemoteText(error.what()) + "\n";
    std::fputs(line.c_str(), stderr);
  } catch (...) {
    std::fputs("NuvestaClient WebSocket message handler failed with a non-standard exception.\n", stderr);
  }
}

// The server ended the subscription: its caller hears of it, or standard error when the caller gave no handler.
void ReportServerClose(const NuvestaClient::StreamClosedHandler& onClosed, const std::string& streamName,
                       const web::WebSocketCloseStatus& status) {
  if (!onClosed) {
    const std::string line = "NuvestaClient stream subscription '" + CapRemoteText(streamName) +
                             "' was closed by the server: " + DescribeCloseStatus(status) + "\n";
    std::fputs(line.c_str(), stderr);
    return;
  }
  try {
    onClosed(status);
  } catch (const std::exception& error) {
    const std::string line = "NuvestaClient WebSocket close handler failed: " + CapRemoteText(error.what()) + "\n";
    std::fputs(line.c_str(), stderr);
  } catch (...) {
    std::fputs("NuvestaClient WebSocket close handler failed with a non-standard exception.\n", stderr);
  }
}

std::string FormatRate(double maxRateHz) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << maxRateHz;
  return text.str();
}

// Stops the client and joins the loop thread; on an event-loop thread both move to a detached helper, so
// that no loop thread ever waits for a loop thread.
void CleanupWebSocketClientAndLoop(std::unique_ptr<web::WebSocketClient> webSocketClient,
                                   std::unique_ptr<web::EventLoopThread> loopThread) {
  if (!webSocketClient && !loopThread) {
    return;
  }
  auto cleanup = [client = std::move(webSocketClient), thread = std::move(loopThread)]() mutable {
    client.reset();
    StopEventLoopThread(std::move(thread));
  };
  if (web::IsOnEventLoopThread()) {
    std::thread(std::move(cleanup)).detach();
    return;
  }
  cleanup();
}

}  // namespace

class SubscriptionHandle::Impl {
 public:
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { Close(); }

  void Close() {
    gate->Shut();
    std::unique_ptr<web::WebSocketClient> client;
    std::unique_ptr<web::EventLoopThread> thread;
    {
      std::lock_guard lock(mutex);
      if (closed) {
        return;
      }
      closed = true;
      client = std::move(webSocketClient);
      thread = std::move(loopThread);
    }
    CleanupWebSocketClientAndLoop(std::move(client), std::move(thread));
  }

  std::unique_ptr<web::WebSocketClient> webSocketClient;
  std::unique_ptr<web::EventLoopThread> loopThread;
  const std::shared_ptr<HandlerGate> gate = std::make_shared<HandlerGate>();
  std::mutex mutex;
  bool closed = false;
};

SubscriptionHandle::SubscriptionHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SubscriptionHandle::~SubscriptionHandle() = default;

void SubscriptionHandle::Close() {
  if (impl_) {
    impl_->Close();
  }
}

contracts::StreamEnvelope DecodeStreamWebSocketMessage(web::WebSocketMessageType type, const std::string& message) {
  if (type == web::WebSocketMessageType::Binary) {
    contracts::StreamEnvelope envelope = contracts::DecodeStreamFrame(message.data(), message.size());
    if (envelope.payloadKind != contracts::StreamPayloadKind::Binary) {
      throw GenericClientException(1, "JSON stream envelopes must use JSON transport");
    }
    return envelope;
  }
  contracts::StreamEnvelope envelope = contracts::ParseStreamEnvelope(contracts::ParseJsonObject(message));
  if (envelope.payloadKind != contracts::StreamPayloadKind::Json) {
    throw GenericClientException(1, "binary stream envelopes must use NVSF transport");
  }
  return envelope;
}

std::unique_ptr<SubscriptionHandle> NuvestaClient::SubscribeStream(const std::string& streamName,
                                                                   StreamHandler handler,
                                                                   std::optional<double> maxRateHz,
                                                                   StreamClosedHandler onClosed) const {
  if (!handler) {
    throw std::invalid_argument("handler is required");
  }
  if (streamName.empty()) {
    throw std::invalid_argument("identifier is required");
  }
  std::string path = "/ws/" + PercentEncodePathSegment(streamName);
  if (maxRateHz) {
    // Written so that NaN passes: it goes out as "nan", like +inf as "inf", and the server takes both as no limit.
    if (0 >= *maxRateHz) {
      throw std::invalid_argument("maxRateHz must be > 0");
    }
    path += "?maxRateHz=" + FormatRate(*maxRateHz);
  }
  auto deliver = [streamName, handler = std::move(handler)](const std::string& message,
                                                            web::WebSocketMessageType type) {
    const contracts::StreamEnvelope envelope = DecodeStreamWebSocketMessage(type, message);
    if (envelope.streamName != streamName) {
      throw GenericClientException(1, "Stream websocket response streamName does not match subscription streamName");
    }
    handler(envelope);
  };
  auto closed = [streamName, onClosed = std::move(onClosed)](const web::WebSocketCloseStatus& status) {
    ReportServerClose(onClosed, streamName, status);
  };
  return ConnectWebSocket(path, std::move(deliver), std::move(closed));
}

std::unique_ptr<SubscriptionHandle> NuvestaClient::ConnectWebSocket(const std::string& pathWithQuery,
                                                                    MessageCallback callback,
                                                                    StreamClosedHandler onClosed) const {
  auto impl = std::make_unique<SubscriptionHandle::Impl>();
  impl->loopThread = StartLoopThread("NuvestaClientSubscription", "WebSocket subscription event loop did not start");
  impl->webSocketClient = std::make_unique<web::WebSocketClient>(impl->loopThread->Loop(), ToWebSocketUrl(baseUrl_));

  auto wait = std::make_shared<ConnectWaitState>();
  web::WebSocketCallbacks callbacks;
  callbacks.onConnect = [wait](web::RequestResult result) {
    {
      std::lock_guard lock(wait->mutex);
      wait->done = true;
      wait->result = result;
    }
    wait->changed.notify_all();
  };
  callbacks.onMessage = [gate = impl->gate, callback = std::move(callback)](std::string message,
                                                                           web::WebSocketMessageType type) {
    gate->RunIfOpen([&] { DeliverReportingFailures(callback, message, type); });
  };
  callbacks.onClose = [gate = impl->gate, onClosed = std::move(onClosed)](const web::WebSocketCloseStatus& status) {
    gate->RunIfOpen([&] { onClosed(status); });
  };
  web::WebSocketConnectOptions options;
  options.target = pathWithQuery;
  options.timeout = timeout_;
  options.addressRule = addressRule_;
  impl->webSocketClient->Connect(std::move(options), std::move(callbacks));

  std::unique_lock lock(wait->mutex);
  const bool done = wait->changed.wait_until(lock, web::DeadlineAfter(timeout_), [&] { return wait->done; });
  const web::RequestResult result = wait->result;
  lock.unlock();
  if (!done || result == web::RequestResult::Timeout) {
    impl->Close();
    throw GenericClientException(0, "WebSocket subscription timed out during connect");
  }
  if (result != web::RequestResult::Ok) {
    impl->Close();
    throw GenericClientException(0, "WebSocket subscription failed during connect");
  }
  return std::unique_ptr<SubscriptionHandle>(new SubscriptionHandle(std::move(impl)));
}

}  // namespace nuvesta::distributed::runtime::client
