/*
 * Keeps one relay running: a worker thread repeatedly connects a WebSocket client to the source
 * server's stream path, decodes each frame, renames it to the destination stream and hands it to
 * the publish callback. All changing state (status, last error, times, the connect and close
 * flags, the current client and its event-loop thread) sits under mutex_. The client's callbacks,
 * run on the event-loop thread, set flags and notify wakeup_, and the worker thread waits on it.
 * An attempt runs BeginAttempt, Connect, AwaitConnectResult and StayConnected; every failure
 * passes through Fault into WaitBeforeRetry, whose delay doubles up to a cap. Stop must come from
 * a thread other than the worker's.
 */
#include "server/relays/stream_relay_worker.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "client/remote_text.h"
#include "contracts/json_helpers.h"
#include "contracts/stream_envelope_codec.h"
#include "server/published/published_registry.h"
#include "server/relays/relay_base_uri.h"
#include "server/relays/relay_reader.h"
#include "web/client/client_websocket.h"
#include "web/event_loop.h"

namespace nuvesta::distributed::runtime::server {
namespace {

constexpr const char* kEventLoopThreadName = "NuvestaServerRelay";
// 1008 is the WebSocket close code for a policy violation.
constexpr std::uint16_t kPolicyViolation = 1008;

}  // namespace

// The frame type decides the decoding. Binary frames are split into metadata and payload, text
// frames are parsed as one JSON object. An envelope whose payload kind does not match its
// transport is refused with std::runtime_error.
RelayedEnvelope DecodeRelayFrame(bool binary, const std::string& bytes) {
  if (binary) {
    contracts::StreamFrameParts frame = contracts::SplitStreamFrame(bytes.data(), bytes.size());
    // The relay history is read before the metadata is moved into the envelope. After the move it
    // would no longer be available.
    RelayHistory history = ReadRelayHistory(frame.metadata);
    contracts::StreamEnvelope envelope =
        contracts::ParseStreamEnvelope(std::move(frame.metadata), frame.payloadKind, std::move(frame.payload));
    if (envelope.payloadKind != contracts::StreamPayloadKind::Binary) {
      throw std::runtime_error("JSON stream envelopes must use JSON transport");
    }
    return {std::move(envelope), std::move(history)};
  }
  Json::Value json = contracts::ParseJsonObject(bytes);
  RelayHistory history = ReadRelayHistory(json);
  contracts::StreamEnvelope envelope =
      contracts::ParseStreamEnvelope(std::move(json), contracts::StreamPayloadKind::Json);
  if (envelope.payloadKind != contracts::StreamPayloadKind::Json) {
    throw std::runtime_error("binary stream envelopes must use NVSF transport");
  }
  return {std::move(envelope), std::move(history)};
}

// Rebuilds the envelope under the new name, keeping its payload type, payload, source and
// timestamp. A Binary envelope without a binary payload throws.
contracts::StreamEnvelope RenameStreamEnvelope(contracts::StreamEnvelope envelope, std::string streamName) {
  if (envelope.payloadKind == contracts::StreamPayloadKind::Binary) {
    if (!envelope.binaryPayload.has_value()) {
      throw std::invalid_argument("stream payload is not binary");
    }
    return contracts::MakeBinaryStreamEnvelope(std::move(streamName), std::move(envelope.payloadType),
                                               std::move(*envelope.binaryPayload), std::move(envelope.source),
                                               std::move(envelope.timestamp));
  }
  return contracts::MakeJsonStreamEnvelope(std::move(streamName), std::move(envelope.payloadType),
                                           std::move(envelope.payload), std::move(envelope.source),
                                           std::move(envelope.timestamp));
}

StreamRelayWorker::StreamRelayWorker(StreamRelayOptions options, std::string serverId, PublishCallback publish,
                                     StreamRelayWorkerTimings timings)
    : options_(std::move(options)),
      serverId_(std::move(serverId)),
      publish_(std::move(publish)),
      timings_(timings),
      retryDelay_(timings.firstRetryDelay) {}

StreamRelayWorker::~StreamRelayWorker() { Stop(); }

// Stop moves thread_ away, so a stopped worker can be started again. stopRequested_ is reset so
// that the new thread does not end at once.
void StreamRelayWorker::Start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) {
    return;
  }
  stopRequested_ = false;
  thread_ = std::thread([this] { Run(); });
}

// The client is copied under the lock but stopped outside it, because the client's callbacks take
// the same mutex.
void StreamRelayWorker::RequestStop() {
  std::shared_ptr<web::WebSocketClient> client;
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
      return;
    }
    stopRequested_ = true;
    client = client_;
  }
  wakeup_.notify_all();
  if (client) {
    client->Stop();
  }
}

void StreamRelayWorker::Stop() {
  RequestStop();
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
      return;
    }
    // Stop called from inside the worker thread would join itself, so it throws
    // resource_deadlock_would_occur instead.
    if (thread_.get_id() == std::this_thread::get_id()) {
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    thread = std::move(thread_);
  }
  // Both this call and the worker's own stop path may run Disconnect. Whichever runs first takes
  // the client and loop thread, and the other finds them empty.
  Disconnect();
  thread.join();
}

// Only records a fault and its reason; the thread and the connection are left as they are.
void StreamRelayWorker::MarkRefused(const std::string& reason) {
  std::lock_guard lock(mutex_);
  status_ = StreamRelayStatus::Faulted;
  lastError_ = reason;
}

// options_ is not changed after construction in this file, so it is copied before taking the lock.
StreamRelayInfo StreamRelayWorker::Describe(StreamRelayOrigin origin) const {
  StreamRelayInfo info;
  info.relayName = options_.relayName;
  info.sourceBaseUri = options_.sourceBaseUri;
  info.sourceStreamName = options_.sourceStreamName;
  info.destinationStreamName = options_.destinationStreamName;
  info.origin = origin;
  std::lock_guard lock(mutex_);
  info.status = status_;
  info.lastError = lastError_;
  info.connectedAtUtc = connectedAtUtc_;
  info.lastMessageAtUtc = lastMessageAtUtc_;
  return info;
}

std::chrono::milliseconds StreamRelayWorker::NextRetryDelay() const {
  std::lock_guard lock(mutex_);
  return retryDelay_;
}

// A normalized source path of "/" gives "/ws/" followed by the percent-encoded stream name. A path
// of "/edge" gives "/edge/ws/" followed by that name.
std::string StreamRelayWorker::SourcePath() const {
  const NormalizedRelayUri source = NormalizeRelayBaseUri(options_.sourceBaseUri);
  const std::string prefix = source.path == "/" ? std::string() : source.path;
  return prefix + "/ws/" + PercentEncodePathSegment(options_.sourceStreamName);
}

// Only a stop ends the loop; every fault returns Retry after its wait.
void StreamRelayWorker::Run() {
  while (RunAttempt() == AttemptEnd::Retry) {
  }
}

StreamRelayWorker::AttemptEnd StreamRelayWorker::RunAttempt() {
  {
    std::lock_guard lock(mutex_);
    // The stop is checked under the lock before any state is reset, so a stop that came between
    // attempts opens no new connection.
    if (stopRequested_) {
      return AttemptEnd::Stopped;
    }
    BeginAttempt();
  }
  try {
    Connect();
  } catch (const std::exception& error) {
    return Fault(error.what());
  }
  return AwaitConnectResult();
}

// Under the mutex. The time of the last message stays across attempts.
void StreamRelayWorker::BeginAttempt() {
  status_ = StreamRelayStatus::Connecting;
  lastError_.clear();
  connectedAtUtc_.clear();
  // The flags are cleared so that a connect result or close left over from an earlier connection
  // cannot end this attempt.
  connectResultReceived_ = false;
  sourceClosed_ = false;
  deliveredSinceConnect_ = false;
  // Preset to Timeout, so a result read without any callback having run reads as a timeout.
  connectResult_ = static_cast<int>(web::RequestResult::Timeout);
}

// Each attempt gets a new event-loop thread and client; none are reused across attempts.
void StreamRelayWorker::Connect() {
  auto loopThread = std::make_unique<web::EventLoopThread>(kEventLoopThreadName);
  loopThread->Run();
  const NormalizedRelayUri source = NormalizeRelayBaseUri(options_.sourceBaseUri);
  auto client = std::make_shared<web::WebSocketClient>(loopThread->Loop(), source.webSocketBaseUri);

  web::WebSocketConnectOptions connectOptions;
  connectOptions.target = SourcePath();
  connectOptions.headers = RelayReaderHeaders({serverId_, options_.destinationStreamName});
  // The attempt ends at the worker's own deadline; the client's, later, only backs it up and bounds a closing
  // handshake.
  connectOptions.timeout = 2 * timings_.connectTimeout;
  connectOptions.idleTimeout = timings_.idleTimeout;
  connectOptions.addressRule = web::TargetAddressRule::NoSpecialPurpose;
  web::WebSocketCallbacks callbacks;
  // The callbacks capture the raw this pointer. Disconnect quits and joins the loop thread, and
  // the destructor stops the worker, so the callbacks can no longer run once the worker is gone.
  callbacks.onConnect = [this](web::RequestResult result) { OnConnectResult(static_cast<int>(result)); };
  callbacks.onMessage = [this](std::string message, web::WebSocketMessageType type) { OnMessage(message, type); };
  callbacks.onClose = [this](const web::WebSocketCloseStatus& status) { OnSourceClosed(status); };

  // Stored before connecting, so that a rejected message finds the client to close and a stop finds it to drop.
  std::unique_ptr<web::EventLoopThread> previousLoopThread;
  std::shared_ptr<web::WebSocketClient> previousClient;
  {
    std::lock_guard lock(mutex_);
    // Whatever was held before is released when Connect returns, outside the lock.
    previousLoopThread = std::exchange(eventLoopThread_, std::move(loopThread));
    previousClient = std::exchange(client_, client);
  }
  // This runs outside the lock because onConnect takes the mutex, possibly before Connect returns.
  client->Connect(std::move(connectOptions), std::move(callbacks));
}

// Waits at most connectTimeout. A stop is checked first, so it wins even when a connect result
// arrived at the same time. A result of 0 is success.
StreamRelayWorker::AttemptEnd StreamRelayWorker::AwaitConnectResult() {
  std::unique_lock lock(mutex_);
  const bool answered = wakeup_.wait_for(lock, timings_.connectTimeout,
                                         [this] { return stopRequested_ || connectResultReceived_; });
  if (stopRequested_) {
    lock.unlock();
    Disconnect();
    return AttemptEnd::Stopped;
  }
  if (!answered) {
    lock.unlock();
    return Fault("relay websocket connect timed out");
  }
  if (connectResult_ != 0) {
    const int result = connectResult_;
    lock.unlock();
    return Fault("relay websocket connect failed with result " + std::to_string(result) + " (" +
                 std::string(web::ToString(static_cast<web::RequestResult>(result))) + ")");
  }
  status_ = StreamRelayStatus::Running;
  lastError_.clear();
  connectedAtUtc_ = contracts::CurrentUtcTimestamp();
  lock.unlock();
  return StayConnected();
}

// Waits with no time limit for a stop or the source's close. The retry delay goes back to its
// first value only if this connection delivered a message, so a source that accepts and then
// closes at once keeps backing off.
StreamRelayWorker::AttemptEnd StreamRelayWorker::StayConnected() {
  bool stopped = false;
  {
    std::unique_lock lock(mutex_);
    wakeup_.wait(lock, [this] { return stopRequested_ || sourceClosed_; });
    stopped = stopRequested_;
    if (deliveredSinceConnect_) {
      retryDelay_ = timings_.firstRetryDelay;
    }
  }
  if (stopped) {
    Disconnect();
    return AttemptEnd::Stopped;
  }
  return Fault("source websocket closed: " + sourceCloseStatus_);
}

// The flags are cleared after the client is taken, and the loop thread is joined, so no later
// callback from this connection can set them again.
void StreamRelayWorker::Disconnect() {
  std::shared_ptr<web::WebSocketClient> client;
  std::unique_ptr<web::EventLoopThread> loopThread;
  {
    std::lock_guard lock(mutex_);
    client = std::move(client_);
    loopThread = std::move(eventLoopThread_);
    connectResultReceived_ = false;
    sourceClosed_ = false;
  }
  if (client) {
    client->Stop();
  }
  if (loopThread) {
    loopThread->QuitAndJoin();
  }
}

// Ends the attempt's connection, records why, and waits before the next attempt.
StreamRelayWorker::AttemptEnd StreamRelayWorker::Fault(const std::string& error) {
  Disconnect();
  {
    std::lock_guard lock(mutex_);
    status_ = StreamRelayStatus::Faulted;
    lastError_ = error;
  }
  return WaitBeforeRetry();
}

StreamRelayWorker::AttemptEnd StreamRelayWorker::WaitBeforeRetry() {
  std::unique_lock lock(mutex_);
  const bool stopped = wakeup_.wait_for(lock, retryDelay_, [this] { return stopRequested_; });
  // With a first delay of 1 s and a longest of 8 s, repeated faults wait 1, 2, 4, 8 and then 8 s.
  // The delay doubles after each wait, even a wait cut short by a stop.
  retryDelay_ = std::min(2 * retryDelay_, timings_.longestRetryDelay);
  return stopped ? AttemptEnd::Stopped : AttemptEnd::Retry;
}

// Runs on the event-loop thread. The result is stored under the lock before AwaitConnectResult is
// woken.
void StreamRelayWorker::OnConnectResult(int result) {
  {
    std::lock_guard lock(mutex_);
    connectResultReceived_ = true;
    connectResult_ = result;
  }
  wakeup_.notify_all();
}

// The close status is described before the lock is taken, so the lock is held only for the store.
void StreamRelayWorker::OnSourceClosed(const web::WebSocketCloseStatus& status) {
  std::string described = client::DescribeCloseStatus(status);
  {
    std::lock_guard lock(mutex_);
    sourceClosed_ = true;
    sourceCloseStatus_ = std::move(described);
  }
  wakeup_.notify_all();
}

// A rejected message ends the connection: the close reaches the worker as a closed source, which reconnects.
void StreamRelayWorker::OnMessage(const std::string& message, web::WebSocketMessageType type) {
  // Exceptions are caught here so they do not propagate into the event loop. The connection is
  // closed with 1008 instead.
  try {
    HandleMessage(message, type);
  } catch (const std::exception& error) {
    std::shared_ptr<web::WebSocketClient> client;
    {
      std::lock_guard lock(mutex_);
      status_ = StreamRelayStatus::Faulted;
      lastError_ = error.what();
      client = client_;
    }
    if (client) {
      client->Close(kPolicyViolation, "relay error");
    }
  }
}

void StreamRelayWorker::HandleMessage(const std::string& message, web::WebSocketMessageType type) {
  auto [envelope, history] = DecodeRelayFrame(type == web::WebSocketMessageType::Binary, message);
  // A frame for any other stream is refused, which ends the connection through OnMessage.
  if (envelope.streamName != options_.sourceStreamName) {
    throw std::runtime_error("relay received stream '" + envelope.streamName + "' for expected stream '" +
                             options_.sourceStreamName + "'");
  }
  if (envelope.streamName != options_.destinationStreamName) {
    envelope = RenameStreamEnvelope(std::move(envelope), options_.destinationStreamName);
  }
  // If publish_ throws, the message time and deliveredSinceConnect_ are not updated, so the retry
  // delay is not reset by this connection.
  publish_(std::move(envelope), std::move(history));
  std::lock_guard lock(mutex_);
  lastMessageAtUtc_ = contracts::CurrentUtcTimestamp();
  deliveredSinceConnect_ = true;
}

}  // namespace nuvesta::distributed::runtime::server
