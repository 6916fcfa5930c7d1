#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "contracts/stream_envelope.h"
#include "server/relays/stream_relay_records.h"
#include "server/streams/relay_trace.h"

namespace nuvesta::distributed::web {
class EventLoopThread;
class WebSocketClient;
struct WebSocketCloseStatus;
enum class WebSocketMessageType;
}  // namespace nuvesta::distributed::web

namespace nuvesta::distributed::runtime::server {

struct StreamRelayWorkerTimings {
  // How long an attempt may take to open the source WebSocket.
  std::chrono::milliseconds connectTimeout{5000};
  // The wait after a failure doubles from the first delay up to the longest, so that a source that stays away is
  // not hammered; a connection that carried a message starts the doubling afresh.
  std::chrono::milliseconds firstRetryDelay{250};
  std::chrono::milliseconds longestRetryDelay{4000};
  // A source that sends nothing for half of this is pinged; one that stays silent for all of it (no pong either)
  // counts as gone, so a half-open connection ends and the relay reconnects.
  std::chrono::milliseconds idleTimeout{30000};
};

// Runs one relay on a thread of its own: connects to the source's stream WebSocket, checks each envelope, renames
// it to the destination and hands it to the publish callback; reconnects after every failure until stopped.
// Failures on the source side never leave the worker: they show in its status and last error.
// It announces itself to the source as a relay reader of its server, so that the source sends each envelope with
// its trace and none that has been to the destination stream already.
class StreamRelayWorker {
 public:
  // Called on the connection's event-loop thread, one envelope at a time, with where it was published before and
  // its number (none from a source that sends neither); both are the callback's own.
  using PublishCallback = std::function<void(contracts::StreamEnvelope, RelayHistory)>;

  // The options are normalised: their destination is never empty. serverId is this server's relay id. Starts
  // nothing.
  StreamRelayWorker(StreamRelayOptions options, std::string serverId, PublishCallback publish,
                    StreamRelayWorkerTimings timings = {});
  // Stops the worker.
  ~StreamRelayWorker();
  StreamRelayWorker(const StreamRelayWorker&) = delete;
  StreamRelayWorker& operator=(const StreamRelayWorker&) = delete;

  // Starts the thread unless it runs already; std::system_error when no thread can be made.
  void Start();
  // Asks the thread to end and drops the current connection at once, without waiting for either.
  void RequestStop();
  // Stops the thread and waits for it; every wait of the thread ends at once on a stop.
  void Stop();

  // For a worker that is never started, a relay that a check refused: shows it as faulted with the reason.
  void MarkRefused(const std::string& reason);

  StreamRelayInfo Describe(StreamRelayOrigin origin) const;
  // The wait after the next failure: it doubles with each failure and starts afresh once a connection delivered.
  std::chrono::milliseconds NextRetryDelay() const;
  // The request path of the source WebSocket: the source's path prefix, "/ws/" and the encoded stream name.
  std::string SourcePath() const;

 private:
  enum class AttemptEnd { Retry, Stopped };

  void Run();
  AttemptEnd RunAttempt();
  void BeginAttempt();
  void Connect();
  AttemptEnd AwaitConnectResult();
  AttemptEnd StayConnected();
  void Disconnect();
  AttemptEnd Fault(const std::string& error);
  AttemptEnd WaitBeforeRetry();
  void OnConnectResult(int result);
  void OnSourceClosed(const web::WebSocketCloseStatus& status);
  void OnMessage(const std::string& message, web::WebSocketMessageType type);
  void HandleMessage(const std::string& message, web::WebSocketMessageType type);

  const StreamRelayOptions options_;
  const std::string serverId_;
  const PublishCallback publish_;
  const StreamRelayWorkerTimings timings_;

  mutable std::mutex mutex_;
  // Notified by every change that the thread waits for.
  std::condition_variable wakeup_;
  std::thread thread_;
  std::unique_ptr<web::EventLoopThread> eventLoopThread_;
  std::shared_ptr<web::WebSocketClient> client_;
  bool stopRequested_ = false;
  bool connectResultReceived_ = false;
  bool sourceClosed_ = false;
  // The source's close code and reason, once it closed.
  std::string sourceCloseStatus_;
  int connectResult_ = 0;
  // Set when the current connection publishes; ends the growth of the retry delay.
  bool deliveredSinceConnect_ = false;
  std::chrono::milliseconds retryDelay_;
  StreamRelayStatus status_ = StreamRelayStatus::Connecting;
  std::string lastError_;
  std::string connectedAtUtc_;
  std::string lastMessageAtUtc_;
};

struct RelayedEnvelope {
  contracts::StreamEnvelope envelope;
  RelayHistory history;
};

// A text frame holds the JSON form of a JSON envelope, a binary frame the "NVSF" frame of a binary one; either may
// carry the envelope's trace and sequence.
RelayedEnvelope DecodeRelayFrame(bool binary, const std::string& bytes);
// The envelope under another stream name, rebuilt through the validating factories; it takes the payload over.
contracts::StreamEnvelope RenameStreamEnvelope(contracts::StreamEnvelope envelope, std::string streamName);

}  // namespace nuvesta::distributed::runtime::server
