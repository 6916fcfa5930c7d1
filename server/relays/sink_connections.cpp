/*
 * Connects published sinks to sources through ephemeral stream relays and records the connections
 * in the shared published registry. ConnectSink takes a Change for the sink, copies the entry and
 * checks the attach URL. It then gets a descriptor locally or over HTTP, matches path and payload
 * type, checks the stream server, commits, upserts the relay and stores the result. ChangeLocks
 * orders concurrent changes of one sink by generation. Each new Change supersedes earlier ones and
 * cancels their attach in progress, and only the latest may commit. Relays are always deleted
 * outside the registry mutex.
 */
#include "server/relays/sink_connections.h"

#include <utility>

#include "client/generic_client_exception.h"
#include "client/nuvesta_client.h"
#include "contracts/exceptions.h"
#include "server/published/published_sinks.h"
#include "server/published/published_sources.h"
#include "server/published/server_heartbeat_capabilities.h"
#include "server/relays/relay_base_uri.h"

namespace nuvesta::distributed::runtime::server {
namespace {

using client::SinkConnectionState;
using client::SinkConnectionStatus;

constexpr const char* kRelayMissing = "Published sink relay is missing.";

GenericServerException InvalidConnection(const std::string& message) {
  return GenericServerException(ServerErrorCode::InvalidEnvelope, message);
}

GenericServerException ConnectionConflict(const std::string& message) {
  return GenericServerException(ServerErrorCode::Conflict, message);
}

GenericServerException SupersededChange(const std::string& sinkId) {
  return ConnectionConflict("Sink '" + sinkId + "' was changed again while this connection was being made; the " +
                            "later change holds.");
}

bool HasCode(const GenericServerException& failure, ServerErrorCode code) {
  return failure.code == static_cast<std::int32_t>(code);
}

// This server sends requests to the attach URL, so it must be plain web traffic to an ordinary host, without
// credentials (user information is refused when the URL is parsed).
contracts::AbsoluteUri ParseAttachUrl(const std::string& sourceAttachUrl) {
  contracts::AbsoluteUri url = contracts::ParseAbsoluteUri(sourceAttachUrl);
  const std::string scheme = contracts::LowerCaseUrlScheme(sourceAttachUrl);
  if (scheme != "http" && scheme != "https") {
    throw std::invalid_argument("sourceAttachUrl must be an http or https URL");
  }
  // The brackets are stripped so that an IPv6 literal is checked in address form.
  RequireOrdinaryTargetHost("sourceAttachUrl", contracts::StripIpv6Brackets(url.base.host));
  return url;
}

// The first value whose path matches, in device order, is returned. The reference points into the
// descriptor, which the caller keeps alive.
const contracts::SourceValueDescriptor& FindSourceValue(const contracts::SourceAttachDescriptor& descriptor,
                                                        const client::SinkConnectionRequest& request) {
  for (const contracts::SourceDeviceDescriptor& device : descriptor.devices) {
    for (const contracts::SourceValueDescriptor& value : device.values) {
      if (value.path == request.path) {
        return value;
      }
    }
  }
  throw InvalidConnection("Source attach URL '" + request.sourceAttachUrl + "' does not expose path '" + request.path +
                          "'.");
}

// Every status other than Connecting and Running reports Faulted.
SinkConnectionStatus ToSinkStatus(StreamRelayStatus status) {
  switch (status) {
    case StreamRelayStatus::Connecting:
      return SinkConnectionStatus::Connecting;
    case StreamRelayStatus::Running:
      return SinkConnectionStatus::Running;
    default:
      return SinkConnectionStatus::Faulted;
  }
}

// Unbound keeps the sink's payload type. DescribeSinkConnection starts from this state.
SinkConnectionState UnboundState(const PublishedSink& sink) {
  SinkConnectionState state;
  state.status = SinkConnectionStatus::Unbound;
  state.payloadType = sink.payloadType;
  return state;
}

}  // namespace

// Under the mutex, the new Change takes a fresh global generation and becomes the slot's latest,
// which supersedes every earlier Change of the sink. The earlier attach is cancelled so it ends
// early. slot.changes counts the live Changes sharing the slot.
SinkConnections::ChangeLocks::Change::Change(ChangeLocks& locks, const std::string& sinkId)
    : locks_(locks), sinkId_(sinkId) {
  std::lock_guard lock(locks_.mutex_);
  if (locks_.stopped_) {
    throw SinkChangesStopped();
  }
  Slot& slot = locks_.slots_[sinkId_];
  ++slot.changes;
  generation_ = ++locks_.nextGeneration_;
  slot.latest = generation_;
  if (slot.attaching != nullptr) {
    slot.attaching->CancelRequests();
    slot.attaching = nullptr;
  }
}

// This releases the commit flag if this Change holds it. The slot is erased only when its last
// Change leaves, so the at() calls of the others stay valid. The notify comes after unlocking and
// wakes any Commit that is waiting.
SinkConnections::ChangeLocks::Change::~Change() {
  {
    std::lock_guard lock(locks_.mutex_);
    const auto slot = locks_.slots_.find(sinkId_);
    if (committing_) {
      slot->second.committing = false;
    }
    if (--slot->second.changes == 0) {
      locks_.slots_.erase(slot);
    }
  }
  locks_.committed_.notify_all();
}

// If this Change was superseded or stopped before the client was registered, the cancel is done
// here. Otherwise the constructor's or Stop's cancel would miss this client.
void SinkConnections::ChangeLocks::Change::Attaching(const client::NuvestaClient& client) {
  std::lock_guard lock(locks_.mutex_);
  Slot& slot = locks_.slots_.at(sinkId_);
  if (locks_.stopped_ || slot.latest != generation_) {
    client.CancelRequests();
  } else {
    slot.attaching = &client;
  }
}

void SinkConnections::ChangeLocks::Change::AttachEnded() {
  std::lock_guard lock(locks_.mutex_);
  Slot& slot = locks_.slots_.at(sinkId_);
  // A newer Change has already cleared or replaced `attaching`, so only the latest Change clears
  // it.
  if (slot.latest == generation_) {
    slot.attaching = nullptr;
  }
}

// Commit waits while another Change of the same sink holds the commit, then requires being latest.
// A Change superseded while waiting returns false. The flag stays held until the destructor, so
// the relay upsert and store finish before the next commit. Stop wakes the waiters, which then
// throw.
bool SinkConnections::ChangeLocks::Change::Commit() {
  std::unique_lock lock(locks_.mutex_);
  Slot& slot = locks_.slots_.at(sinkId_);
  locks_.committed_.wait(lock, [&] { return !slot.committing || locks_.stopped_; });
  if (locks_.stopped_) {
    throw SinkChangesStopped();
  }
  if (slot.latest != generation_) {
    return false;
  }
  slot.committing = true;
  committing_ = true;
  return true;
}

bool SinkConnections::ChangeLocks::Change::Superseded() const {
  std::lock_guard lock(locks_.mutex_);
  return locks_.slots_.at(sinkId_).latest != generation_;
}

// Once stopped, new Changes throw SinkChangesStopped, every attach in progress is cancelled, and
// waiting Commits are woken to throw.
void SinkConnections::ChangeLocks::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (auto& [sinkId, slot] : slots_) {
      if (slot.attaching != nullptr) {
        slot.attaching->CancelRequests();
        slot.attaching = nullptr;
      }
    }
  }
  committed_.notify_all();
}

bool SinkConnections::ChangeLocks::Stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

SinkConnections::SinkConnections(PublishedRegistry& registry, ISinkRelays& relays, SinkConnectionHost host)
    : registry_(registry), relays_(relays), host_(std::move(host)) {}

// Republishing an id replaces its entry and drops its connection. The old relay name is taken
// under the lock and deleted after it is released.
void SinkConnections::PublishSink(const contracts::SinkBinding& sink) {
  RequireIdentifier(sink.sinkId, "sinkId");
  PublishedSink entry;
  entry.device = ToPublishedSink(sink);
  entry.metadata = BuildSinkCapabilityMetadata({entry.device});
  entry.streamName = sink.streamName;
  entry.payloadType = sink.payloadType;
  std::string replacedRelay;
  {
    std::lock_guard lock(registry_.publishedMutex);
    if (const auto found = registry_.publishedSinks.find(sink.sinkId); found != registry_.publishedSinks.end()) {
      replacedRelay = found->second.relayName;
    }
    registry_.publishedSinks.insert_or_assign(sink.sinkId, std::move(entry));
  }
  DeleteReplacedRelay(replacedRelay);
}

void SinkConnections::UnpublishSink(const std::string& sinkId) {
  RequireIdentifier(sinkId, "sinkId");
  std::string removedRelay;
  {
    std::lock_guard lock(registry_.publishedMutex);
    const auto found = registry_.publishedSinks.find(sinkId);
    if (found == registry_.publishedSinks.end()) {
      // Unpublishing an unknown id does nothing.
      return;
    }
    removedRelay = found->second.relayName;
    registry_.publishedSinks.erase(found);
  }
  DeleteReplacedRelay(removedRelay);
}

bool SinkConnections::FindPublishedSink(const std::string& id,
                                        std::vector<contracts::SinkDeviceDescriptor>& out) const {
  std::lock_guard lock(registry_.publishedMutex);
  const auto found = registry_.publishedSinks.find(id);
  if (found == registry_.publishedSinks.end()) {
    return false;
  }
  // `out` is replaced by a single descriptor.
  out = {found->second.device};
  return true;
}

std::optional<SinkConnectionState> SinkConnections::GetSinkConnection(const std::string& id) {
  std::lock_guard lock(registry_.publishedMutex);
  const auto found = registry_.publishedSinks.find(id);
  if (found == registry_.publishedSinks.end()) {
    return std::nullopt;
  }
  // DescribeSinkConnection asks relays_ for the relay while the registry mutex is held.
  return DescribeSinkConnection(found->second);
}

std::optional<SinkConnectionState> SinkConnections::ConnectSink(const std::string& sinkId,
                                                                const client::SinkConnectionRequest& request) {
  // The Change is built first so this connect supersedes any change in progress before any work.
  // Its destructor releases the slot on every exit, including throws.
  ChangeLocks::Change change(changeLocks_, sinkId);
  // The copy lets the attach run without holding the registry mutex.
  const std::optional<PublishedSink> sink = CopySink(sinkId);
  if (!sink) {
    return std::nullopt;
  }
  const contracts::AbsoluteUri attachUrl = ParseAttachUrl(request.sourceAttachUrl);
  const contracts::SourceAttachDescriptor descriptor =
      IsThisServer(attachUrl.base) ? AttachLocal(attachUrl, request) : AttachRemote(attachUrl, request, change);
  const contracts::SourceValueDescriptor& value = FindSourceValue(descriptor, request);
  if (value.payloadType != sink->payloadType) {
    throw ConnectionConflict("Sink '" + sinkId + "' expects payload type '" + sink->payloadType +
                             "', but source path '" + request.path + "' exposes '" + value.payloadType + "'.");
  }
  RequireUsableStreamServer(sinkId, *sink, request, descriptor.serverUrl, value);
  // Commit happens only after every check. A connect superseded during the attach fails here with
  // Conflict instead of overwriting the later change.
  if (!change.Commit()) {
    throw SupersededChange(sinkId);
  }
  // The relay name is derived from the sink id, so a reconnect upserts the same relay. The relay
  // reads value.streamName at the source's server and writes into the sink's stream.
  const StreamRelayInfo relay = relays_.UpsertRelay(
      contracts::StreamRelayUpsertRequest(PublishedSinkRelayName(sinkId), descriptor.serverUrl, value.streamName,
                                          sink->streamName, contracts::StreamRelayMode::Ephemeral));
  // The sink may have been unpublished since CopySink; StoreConnection handles that case.
  return StoreConnection(sinkId, request, descriptor.serverUrl, value, relay.relayName);
}

// The relay goes first: a disconnect that fails leaves the connection recorded as it was, so that it shows and can
// be retried, and a sink is never reported unbound while its relay still feeds it. A disconnect that a later
// change superseded before it could record anything leaves the sink to that change and answers its state.
std::optional<SinkConnectionState> SinkConnections::DisconnectSink(const std::string& id) {
  ChangeLocks::Change change(changeLocks_, id);
  if (!change.Commit()) {
    // A superseded disconnect answers the current state, which is nullopt if the sink is gone.
    return GetSinkConnection(id);
  }
  const std::optional<PublishedSink> sink = CopySink(id);
  if (!sink) {
    return std::nullopt;
  }
  if (!sink->relayName.empty()) {
    try {
      relays_.DeleteRelay(sink->relayName);
    } catch (const GenericServerException& failure) {
      // RelayNotFound counts as already disconnected. Any other failure propagates and leaves the
      // record untouched.
      if (!HasCode(failure, ServerErrorCode::RelayNotFound)) {
        throw;
      }
    }
  }
  // The entry is looked up again because it may have been unpublished while the relay was deleted.
  std::lock_guard lock(registry_.publishedMutex);
  const auto found = registry_.publishedSinks.find(id);
  if (found == registry_.publishedSinks.end()) {
    return std::nullopt;
  }
  PublishedSink& entry = found->second;
  entry.relayName.clear();
  entry.request.reset();
  entry.serverUrl.clear();
  entry.sourceStreamName.clear();
  return UnboundState(entry);
}

std::optional<PublishedSink> SinkConnections::CopySink(const std::string& id) const {
  std::lock_guard lock(registry_.publishedMutex);
  const auto found = registry_.publishedSinks.find(id);
  if (found == registry_.publishedSinks.end()) {
    return std::nullopt;
  }
  return found->second;
}

bool SinkConnections::IsThisServer(const contracts::BaseUriParts& url) const {
  const ServerAddress address = host_.currentAddress();
  // Whether a URL names this server is judged from the current listening address, the configured
  // host and the local networks.
  return IsThisServerUrl(url, address.urlHost, address.actualPort, host_.configuredHost, host_.localNetworks);
}

contracts::SourceAttachDescriptor SinkConnections::AttachLocal(const contracts::AbsoluteUri& attachUrl,
                                                               const client::SinkConnectionRequest& request) const {
  // The path must be the local attach route; anything else yields no source id.
  const std::optional<std::string> sourceId = ParseLocalAttachPath(attachUrl.pathAndQuery);
  if (!sourceId) {
    throw InvalidConnection("Local sourceAttachUrl must target /__nuvesta/publishers/{sourceId}/attach.");
  }
  // A source without a server URL of its own is served here, at this server's own address: the attach URL may
  // name this server by an address that the listener does not serve (::1 for a server on 127.0.0.1).
  const ServerAddress address = host_.currentAddress();
  const std::string ownBaseUrl = "http://" + FormatUrlHost(address.urlHost) + ":" + std::to_string(address.actualPort);
  contracts::SourceAttachDescriptor source;
  if (!FindPublishedSource(registry_, *sourceId, ownBaseUrl, source)) {
    throw ConnectionConflict("Source attach URL '" + request.sourceAttachUrl + "' does not expose a published source.");
  }
  // The descriptor covers only the requested path.
  return BuildSourceAttachDescriptor(source, {request.path});
}

// The client caps and escapes whatever text of the peer it quotes. A later change of the sink or a stop cancels
// the attach; it then fails as superseded or stopped rather than with the cancelled request's text.
contracts::SourceAttachDescriptor SinkConnections::AttachRemote(const contracts::AbsoluteUri& attachUrl,
                                                                const client::SinkConnectionRequest& request,
                                                                ChangeLocks::Change& change) const {
  // The client refuses special-purpose target addresses, times out after attachTimeoutMs, and
  // talks to the attach URL's origin.
  const std::unique_ptr<client::NuvestaClient> client =
      client::NuvestaClient::Create(attachUrl.origin, host_.nodeName, host_.attachTimeoutMs,
                                    web::TargetAddressRule::NoSpecialPurpose);
  // The guard registers the client for cancellation and calls AttachEnded whether AttachSource
  // returns or throws. That happens before the catch block runs.
  struct AttachUnderWay {
    AttachUnderWay(ChangeLocks::Change& change, const client::NuvestaClient& client) : change(change) {
      change.Attaching(client);
    }
    ~AttachUnderWay() { change.AttachEnded(); }
    ChangeLocks::Change& change;
  };
  try {
    const AttachUnderWay underWay(change, *client);
    return client->AttachSource(request.sourceAttachUrl, {request.path});
  } catch (const client::GenericClientException& failure) {
    // A stop is reported ahead of supersession. Only client exceptions are translated, and any
    // other exception propagates as it is.
    if (changeLocks_.Stopped()) {
      throw SinkChangesStopped();
    }
    if (change.Superseded()) {
      throw SupersededChange(change.SinkId());
    }
    throw ConnectionConflict(failure.what());
  }
}

// The relay will connect to the server that the descriptor names, which a remote peer chose; and a relay from
// this server's copy of the sink's own stream back into it would feed the sink its own commands.
void SinkConnections::RequireUsableStreamServer(const std::string& sinkId, const PublishedSink& sink,
                                                const client::SinkConnectionRequest& request,
                                                const std::string& serverUrl,
                                                const contracts::SourceValueDescriptor& value) const {
  NormalizedRelayUri streams;
  try {
    // The descriptor's serverUrl may have been chosen by a remote peer. Parse failures and a
    // refused host as written both become Conflict, while resolved addresses are checked when the
    // relay connects.
    streams = NormalizeRelayBaseUri(serverUrl);
    RequireOrdinaryTargetHost("its serverUrl", streams.host);
  } catch (const GenericServerException& failure) {
    throw ConnectionConflict("Source attach URL '" + request.sourceAttachUrl +
                             "' names an unusable stream server: " + failure.what());
  }
  if (value.streamName == sink.streamName && IsThisServer({"", streams.host, std::to_string(streams.port)})) {
    throw ConnectionConflict("Sink '" + sinkId + "' cannot be connected to its own stream '" + sink.streamName + "'.");
  }
}

std::optional<SinkConnectionState> SinkConnections::StoreConnection(const std::string& sinkId,
                                                                    const client::SinkConnectionRequest& request,
                                                                    const std::string& serverUrl,
                                                                    const contracts::SourceValueDescriptor& value,
                                                                    const std::string& relayName) {
  {
    std::lock_guard lock(registry_.publishedMutex);
    const auto found = registry_.publishedSinks.find(sinkId);
    if (found != registry_.publishedSinks.end()) {
      PublishedSink& sink = found->second;
      // The record is filled in place, and the payload type comes from the source value, which was
      // checked equal.
      sink.request.emplace();
      sink.request->sourceAttachUrl = request.sourceAttachUrl;
      sink.request->path = request.path;
      sink.serverUrl = serverUrl;
      sink.sourceStreamName = value.streamName;
      sink.payloadType = value.payloadType;
      sink.relayName = relayName;
      return DescribeSinkConnection(sink);
    }
  }
  // The sink was withdrawn while it was being connected. Deleting the relay joins its worker, which must not
  // happen under the registry mutex.
  try {
    // Any GenericServerException from this delete is swallowed.
    relays_.DeleteRelay(relayName);
  } catch (const GenericServerException&) {
    // Already gone, or the relays have stopped: either way nothing feeds the withdrawn sink.
  }
  return std::nullopt;
}

void SinkConnections::StopChanges() { changeLocks_.Stop(); }

SinkConnectionState SinkConnections::DescribeSinkConnection(const PublishedSink& sink) {
  SinkConnectionState state = UnboundState(sink);
  // A sink with no recorded request is reported unbound.
  if (!sink.request) {
    return state;
  }
  state.sourceAttachUrl = sink.request->sourceAttachUrl;
  state.path = sink.request->path;
  state.serverUrl = sink.serverUrl;
  state.streamName = sink.sourceStreamName;
  try {
    const StreamRelayInfo relay = relays_.GetRelay(sink.relayName);
    state.status = ToSinkStatus(relay.status);
    state.lastError = relay.lastError;
    state.connectedAtUtc = relay.connectedAtUtc;
    state.lastMessageAtUtc = relay.lastMessageAtUtc;
  } catch (const GenericServerException& failure) {
    // A missing relay shows as Faulted with kRelayMissing. Other relay failures propagate.
    if (!HasCode(failure, ServerErrorCode::RelayNotFound)) {
      throw;
    }
    state.status = SinkConnectionStatus::Faulted;
    state.lastError = kRelayMissing;
  }
  return state;
}

void SinkConnections::DeleteReplacedRelay(const std::string& relayName) {
  // An empty name means the sink had no connection.
  if (relayName.empty()) {
    return;
  }
  try {
    relays_.DeleteRelay(relayName);
  } catch (const GenericServerException& failure) {
    // A relay that is already gone, or a Conflict from the relays, is tolerated. Anything else
    // propagates to the publish or unpublish caller after the registry has already changed.
    if (!HasCode(failure, ServerErrorCode::RelayNotFound) && !HasCode(failure, ServerErrorCode::Conflict)) {
      throw;
    }
  }
}

}  // namespace nuvesta::distributed::runtime::server
