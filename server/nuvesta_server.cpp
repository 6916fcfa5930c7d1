#include "server/nuvesta_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <stdexcept>
#include <utility>

#include "contracts/url_helpers.h"
#include "server/server_registry.h"
#include "web/logger.h"
#include "web/server/server_application.h"

namespace nuvesta::distributed::runtime::server {
namespace {

constexpr std::int32_t kHeartbeatIntervalMs = 2000;
constexpr std::int32_t kHeartbeatTtlMs = 6000;
constexpr std::uint16_t kServerStoppingCloseCode = 1001;
constexpr const char* kListenerUnavailable = "server listener did not become available";

// The address the listener binds: the HTTP host takes IP literals only, so the other wildcard spellings bind the
// IPv4 wildcard and "localhost" binds 127.0.0.1.
std::string ListenerBindHost(const std::string& configuredHost) {
  const std::string host = contracts::NormalizeHost(configuredHost);
  if (host.empty() || host == "*" || host == "+") {
    return "0.0.0.0";
  }
  return host == "localhost" ? "127.0.0.1" : configuredHost;
}

}  // namespace

void SetTcpNoDelay(int socket) {
  if (socket < 0) {
    return;
  }
  const int enabled = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &enabled, sizeof(enabled));
}

NuvestaServer::NuvestaServer(NuvestaServerOptions options, platform::LocalNetworkLister localNetworks)
    : options_(std::move(options)),
      localNetworks_(std::move(localNetworks)),
      stateRuntime_(options_.runtime),
      streamRuntime_(options_.runtime, platform::SystemSteadyClock(),
                     [this](const std::string& streamName) { return IsAnnouncedStream(published_, streamName); }),
      relays_(std::make_unique<StreamRelayManager>(options_.runtime, stateRuntime_, streamRuntime_, options_.relays,
                                                  localNetworks_)),
      streamFrames_(options_.nodeName),
      stateFrames_(options_.nodeName),
      urlHost_(ListenerHostToUrlHost(options_.host, options_.host)),
      actualPort_(options_.port),
      sinkRelays_(*relays_),
      sinkConnections_(published_, sinkRelays_,
                       SinkConnectionHost{options_.host, options_.nodeName, [this] { return CurrentAddress(); },
                                          localNetworks_}) {}

NuvestaServer::~NuvestaServer() { Stop(); }

bool NuvestaServer::Start() {
  bool initialized = false;
  {
    std::lock_guard lock(serverMutex_);
    if (running_) {
      return false;
    }
    initialized = initialized_;
  }
  if (!initialized) {
    stateRuntime_.EnsureLoaded();
    std::lock_guard lock(serverMutex_);
    initialized_ = true;
  }
  ClaimActiveServer(this);
  bool listenerAdded = false;
  try {
    RegisterHandlers();
    web::ServerApplication& host = ProcessHttpHost();
    host.SetThreadCount(options_.threadCount);
    host.SetCapacity(options_.capacity);
    if (options_.tcpNoDelay) {
      host.SetSocketOptionCallback(SetTcpNoDelay);
    }
    AddListener();
    listenerAdded = true;
    {
      std::lock_guard lock(serverMutex_);
      running_ = true;
    }
    runThread_ = std::thread([this] { RunEventLoop(); });
    StartRelaysAndHeartbeats();
    return true;
  } catch (...) {
    RollBackStart(listenerAdded);
    throw;
  }
}

ListenerUnavailableError::ListenerUnavailableError(std::error_code cause)
    : std::runtime_error(kListenerUnavailable), cause_(cause) {}

void NuvestaServer::AddListener() {
  try {
    ProcessHttpHost().AddListener(ListenerBindHost(options_.host), options_.port);
  } catch (const std::system_error& bindFailure) {
    web::Log(web::LogLevel::Error, bindFailure.what());
    throw ListenerUnavailableError(bindFailure.code());
  } catch (const std::runtime_error& bindFailure) {
    web::Log(web::LogLevel::Error, bindFailure.what());
    throw ListenerUnavailableError({});
  }
}

void NuvestaServer::StartRelaysAndHeartbeats() {
  const std::vector<web::ListenerAddress> listeners = ProcessHttpHost().Listeners();
  if (listeners.empty()) {
    throw ListenerUnavailableError({});
  }
  std::string baseUrl;
  {
    std::lock_guard lock(serverMutex_);
    listenerIp_ = listeners.front().ip;
    urlHost_ = ListenerHostToUrlHost(options_.host, listenerIp_);
    actualPort_ = listeners.front().port;
    baseUrl = BaseUrlLocked();
  }
  relays_->Start(baseUrl, listeners.front().ip);
  heartbeats::HeartbeatAdvertiserOptions advertiserOptions;
  advertiserOptions.advertisementProvider = [this] { return BuildHeartbeatAdvertisement(); };
  advertiserOptions.multicastAddress = std::string(heartbeats::kDefaultHeartbeatMulticastAddress);
  advertiserOptions.port = options_.heartbeatPort;
  advertiserOptions.intervalMs = kHeartbeatIntervalMs;
  advertiserOptions.ttlMs = kHeartbeatTtlMs;
  advertiserOptions.transport = options_.heartbeatTransport;
  heartbeatAdvertiser_ = std::make_unique<heartbeats::HeartbeatAdvertiser>(std::move(advertiserOptions));
}

// Once the listener was added the HTTP host may have begun to run, and it runs only once: the process's server
// lifetime is spent. Before that the slot is simply given back.
void NuvestaServer::RollBackStart(bool listenerAdded) {
  if (listenerAdded) {
    ProcessHttpHost().Quit();
    if (runThread_.joinable()) {
      runThread_.join();
    }
    EndServerLifetime(this);
  } else {
    ReleaseActiveServer(this);
  }
  std::lock_guard lock(serverMutex_);
  running_ = false;
}

void NuvestaServer::RunEventLoop() {
  try {
    ProcessHttpHost().Run();
  } catch (const std::exception& failure) {
    web::Log(web::LogLevel::Error, std::string("HTTP host failed: ") + failure.what());
  }
  {
    std::lock_guard lock(serverMutex_);
    running_ = false;
  }
  EndServerLifetime(this);
}

void NuvestaServer::Stop() {
  RefuseOwnThreads();
  {
    std::lock_guard lock(serverMutex_);
    if (!running_ && !runThread_.joinable()) {
      return;
    }
  }
  if (heartbeatAdvertiser_) {
    heartbeatAdvertiser_->Stop();
    heartbeatAdvertiser_.reset();
  }
  sinkConnections_.StopChanges();
  remoteWork_.Stop();
  relays_->Stop();
  web::ServerApplication& host = ProcessHttpHost();
  host.CloseAllWebSockets(kServerStoppingCloseCode, "server stopping");
  host.Quit();
  if (runThread_.joinable()) {
    runThread_.join();
  }
  EndServerLifetime(this);
  CloseSubscriptions();
  std::lock_guard lock(serverMutex_);
  running_ = false;
}

// Joining the run thread from one of the host's threads would wait for the caller itself.
void NuvestaServer::RefuseOwnThreads() const {
  if (IsInServerCallback() || std::this_thread::get_id() == runThread_.get_id()) {
    throw std::logic_error("NuvestaServer::Stop cannot run on the server's own threads");
  }
}

void NuvestaServer::CloseSubscriptions() {
  std::lock_guard lock(subscriptionMutex_);
  stateSubscriptions_.clear();
  stateSocketCount_ = 0;
  streamSubscriptions_.clear();
}

std::string NuvestaServer::BaseUrl() const {
  std::lock_guard lock(serverMutex_);
  return BaseUrlLocked();
}

std::string NuvestaServer::BaseUrlLocked() const {
  return "http://" + FormatUrlHost(urlHost_) + ":" + std::to_string(actualPort_);
}

void NuvestaServer::PublishStream(const contracts::StreamEnvelope& envelope) { streamRuntime_.Publish(envelope); }

void NuvestaServer::PublishStream(contracts::StreamEnvelope&& envelope) { streamRuntime_.Publish(std::move(envelope)); }

std::unique_ptr<RuntimeSubscriptionHandle> NuvestaServer::SubscribeStream(
    const std::string& streamName, std::function<void(const contracts::StreamEnvelope&)> handler,
    StreamSubscriptionOptions options) {
  StreamHandler deliver;
  if (handler) {
    deliver = [handler = std::move(handler)](const PublishedEnvelopePtr& published) { handler(published->envelope); };
  }
  return streamRuntime_.Subscribe(streamName, std::move(deliver), std::move(options));
}

std::size_t NuvestaServer::StreamSubscriptionCount(const std::string& streamName) const {
  return streamRuntime_.SubscriptionCount(streamName);
}

std::size_t NuvestaServer::StateSocketCount() const { return stateSocketCount_.load(); }

}  // namespace nuvesta::distributed::runtime::server
