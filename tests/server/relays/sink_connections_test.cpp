#include "server/relays/sink_connections.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "contracts/exceptions.h"
#include "contracts/json_helpers.h"
#include "server/published/published_sources.h"
#include "tests/server/published_test_support.h"
#include "tests/support/fake_http_server.h"

namespace nuvesta::distributed::runtime::server {
namespace {

using client::SinkConnectionRequest;
using client::SinkConnectionState;
using client::SinkConnectionStatus;
using published_testing::MakeSinkBinding;
using published_testing::MakeSourceBinding;
using published_testing::MessageOf;
using published_testing::ServerFailureOf;
using test_support::CannedResponse;
using test_support::FakeHttpServer;

constexpr std::uint16_t kServerPort = 7311;
constexpr const char* kSinkId = "left";
constexpr const char* kSinkStream = "vive-left-haptic";
constexpr const char* kHaptic = "HapticCommandValue";
const std::string kRelayName = "__nuvesta.published-sink.6C656674";

std::string LocalAttachUrl(const std::string& sourceId, const std::string& host = "127.0.0.1") {
  return "http://" + host + ":" + std::to_string(kServerPort) + "/__nuvesta/publishers/" + sourceId + "/attach";
}

// Whether another thread can take the mutex right now: a thread must not try_lock a mutex that it holds itself.
bool IsFree(std::mutex& mutex) {
  return std::async(std::launch::async,
                    [&] {
                      if (!mutex.try_lock()) {
                        return false;
                      }
                      mutex.unlock();
                      return true;
                    })
      .get();
}

// The relay manager's side of sink connections, in memory. Records whether the registry mutex was held across an
// upsert or a deletion, which may join a worker.
class FakeSinkRelays final : public ISinkRelays {
 public:
  explicit FakeSinkRelays(PublishedRegistry& registry) : registry_(registry) {}

  StreamRelayInfo GetRelay(const std::string& relayName) override {
    std::lock_guard lock(mutex_);
    if (getFailure_) {
      throw *getFailure_;
    }
    const auto found = relays_.find(relayName);
    if (found == relays_.end()) {
      throw NotFound(relayName);
    }
    return found->second;
  }

  StreamRelayInfo UpsertRelay(const contracts::StreamRelayUpsertRequest& request) override {
    NoteRegistryLock();
    StreamRelayInfo info;
    info.relayName = request.relayName;
    info.sourceBaseUri = request.sourceBaseUri;
    info.sourceStreamName = request.sourceStreamName;
    info.destinationStreamName = request.destinationStreamName;
    info.origin = request.mode == contracts::StreamRelayMode::Ephemeral ? StreamRelayOrigin::Ephemeral
                                                                        : StreamRelayOrigin::Persistent;
    {
      std::lock_guard lock(mutex_);
      relays_[request.relayName] = info;
      ++upserts_;
    }
    if (afterUpsert) {
      afterUpsert();
    }
    return info;
  }

  void DeleteRelay(const std::string& relayName) override {
    NoteRegistryLock();
    std::lock_guard lock(mutex_);
    if (deleteFailure_) {
      throw *deleteFailure_;
    }
    if (relays_.erase(relayName) == 0) {
      throw NotFound(relayName);
    }
  }

  std::optional<StreamRelayInfo> Find(const std::string& relayName) {
    std::lock_guard lock(mutex_);
    const auto found = relays_.find(relayName);
    return found == relays_.end() ? std::nullopt : std::optional(found->second);
  }
  void Set(const StreamRelayInfo& info) {
    std::lock_guard lock(mutex_);
    relays_[info.relayName] = info;
  }
  void Remove(const std::string& relayName) {
    std::lock_guard lock(mutex_);
    relays_.erase(relayName);
  }
  int Upserts() {
    std::lock_guard lock(mutex_);
    return upserts_;
  }
  void FailGets(std::optional<GenericServerException> failure) {
    std::lock_guard lock(mutex_);
    getFailure_ = std::move(failure);
  }
  void FailDeletes(std::optional<GenericServerException> failure) {
    std::lock_guard lock(mutex_);
    deleteFailure_ = std::move(failure);
  }
  bool RegistryLockWasHeld() const { return registryLockHeld_; }

  // Runs after each upsert, outside every lock.
  std::function<void()> afterUpsert;
  // Off where other threads take the registry mutex at the same time on purpose.
  std::atomic<bool> checkRegistryLock{true};

 private:
  static GenericServerException NotFound(const std::string& relayName) {
    return GenericServerException(ServerErrorCode::RelayNotFound, "Relay '" + relayName + "' does not exist");
  }

  void NoteRegistryLock() {
    if (checkRegistryLock && !IsFree(registry_.publishedMutex)) {
      registryLockHeld_ = true;
    }
  }

  PublishedRegistry& registry_;
  std::mutex mutex_;
  std::map<std::string, StreamRelayInfo> relays_;
  int upserts_ = 0;
  std::optional<GenericServerException> getFailure_;
  std::optional<GenericServerException> deleteFailure_;
  std::atomic<bool> registryLockHeld_{false};
};

class SinkConnectionsTest : public ::testing::Test {
 protected:
  SinkConnectionsTest() : relays_(registry_), connections_(registry_, relays_, Host()) {
    PublishSourceBindings(registry_,
                          {MakeSourceBinding("tracker", "Glove", "/glove", "/glove/buzz", "glove-buzz", kHaptic),
                           MakeSourceBinding("tracker", "Glove", "/glove", "/glove/pose", "glove-pose"),
                           MakeSourceBinding("feedback", "Pad", "/pad", "/pad/buzz", kSinkStream, kHaptic)},
                          "");
    connections_.PublishSink(MakeSinkBinding(kSinkId, kSinkStream));
  }

  // onAddressLookup runs each time a change asks for the server's address, which a connect does before its attach.
  static SinkConnectionHost Host(int attachTimeoutMs = 500, std::function<void()> onAddressLookup = [] {}) {
    SinkConnectionHost host;
    host.configuredHost = "127.0.0.1";
    host.nodeName = "test-node";
    host.currentAddress = [onAddressLookup] {
      onAddressLookup();
      return ServerAddress{"127.0.0.1", kServerPort};
    };
    host.localNetworks = [] { return std::vector<platform::LocalIpv4Network>{}; };
    host.attachTimeoutMs = attachTimeoutMs;
    return host;
  }

  SinkConnectionState Connect(const std::string& attachUrl, const std::string& path) {
    std::optional<SinkConnectionState> state = connections_.ConnectSink(kSinkId, {attachUrl, path});
    EXPECT_TRUE(state.has_value());
    return state.value_or(SinkConnectionState{});
  }

  std::string ConnectFailure(const std::string& attachUrl, const std::string& path) {
    return ServerFailureOf([&] { connections_.ConnectSink(kSinkId, {attachUrl, path}); });
  }

  SinkConnectionState Current() { return connections_.GetSinkConnection(kSinkId).value(); }

  PublishedRegistry registry_;
  FakeSinkRelays relays_;
  SinkConnections connections_;
};

TEST_F(SinkConnectionsTest, ANewSinkIsUnboundAndUnknownIdsAnswerNothing) {
  const SinkConnectionState state = Current();
  EXPECT_EQ(state.status, SinkConnectionStatus::Unbound);
  EXPECT_EQ(state.payloadType, kHaptic);
  EXPECT_EQ(state.sourceAttachUrl, "");
  EXPECT_EQ(state.streamName, "");

  std::vector<contracts::SinkDeviceDescriptor> devices;
  ASSERT_TRUE(connections_.FindPublishedSink(kSinkId, devices));
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].values.at(0).payloadType, kHaptic);

  EXPECT_FALSE(connections_.FindPublishedSink("right", devices));
  EXPECT_FALSE(connections_.GetSinkConnection("right"));
  EXPECT_FALSE(connections_.ConnectSink("right", {LocalAttachUrl("tracker"), "/glove/buzz"}));
  EXPECT_FALSE(connections_.DisconnectSink("right"));
  EXPECT_EQ(relays_.Upserts(), 0);
}

TEST_F(SinkConnectionsTest, ALocalAttachMakesAnEphemeralRelayIntoTheSinkStream) {
  const SinkConnectionState state = Connect(LocalAttachUrl("tracker", "localhost"), "/glove/buzz");
  EXPECT_EQ(state.status, SinkConnectionStatus::Connecting);
  EXPECT_EQ(state.sourceAttachUrl, LocalAttachUrl("tracker", "localhost"));
  EXPECT_EQ(state.path, "/glove/buzz");
  EXPECT_EQ(state.serverUrl, "http://127.0.0.1:7311") << "a local source is served at this server's own address";
  EXPECT_EQ(state.streamName, "glove-buzz");
  EXPECT_EQ(state.payloadType, kHaptic);

  const std::optional<StreamRelayInfo> relay = relays_.Find(kRelayName);
  ASSERT_TRUE(relay.has_value());
  EXPECT_EQ(relay->sourceBaseUri, "http://127.0.0.1:7311");
  EXPECT_EQ(relay->sourceStreamName, "glove-buzz");
  EXPECT_EQ(relay->destinationStreamName, kSinkStream);
  EXPECT_EQ(relay->origin, StreamRelayOrigin::Ephemeral);
  EXPECT_FALSE(relays_.RegistryLockWasHeld());
}

TEST_F(SinkConnectionsTest, TheStateFollowsTheRelayAndAMissingRelayIsAFault) {
  Connect(LocalAttachUrl("tracker"), "/glove/buzz");
  StreamRelayInfo running = relays_.Find(kRelayName).value();
  running.status = StreamRelayStatus::Running;
  running.connectedAtUtc = "2026-01-02T03:04:05Z";
  running.lastMessageAtUtc = "2026-01-02T03:04:06Z";
  relays_.Set(running);
  SinkConnectionState state = Current();
  EXPECT_EQ(state.status, SinkConnectionStatus::Running);
  EXPECT_EQ(state.connectedAtUtc, "2026-01-02T03:04:05Z");
  EXPECT_EQ(state.lastMessageAtUtc, "2026-01-02T03:04:06Z");

  running.status = StreamRelayStatus::Faulted;
  running.lastError = "source closed";
  relays_.Set(running);
  EXPECT_EQ(Current().status, SinkConnectionStatus::Faulted);
  EXPECT_EQ(Current().lastError, "source closed");

  relays_.Remove(kRelayName);
  state = Current();
  EXPECT_EQ(state.status, SinkConnectionStatus::Faulted);
  EXPECT_EQ(state.lastError, "Published sink relay is missing.");
  EXPECT_EQ(state.streamName, "glove-buzz");
  EXPECT_EQ(state.connectedAtUtc, "");

  relays_.FailGets(GenericServerException(ServerErrorCode::Conflict, "relays stopped"));
  EXPECT_EQ(ServerFailureOf([&] { connections_.GetSinkConnection(kSinkId); }), "3: relays stopped");
}

TEST_F(SinkConnectionsTest, RefusedLocalAttachesLeaveThePreviousConnectionAsItWas) {
  Connect(LocalAttachUrl("tracker"), "/glove/buzz");
  const int upsertsBefore = relays_.Upserts();
  struct Row {
    std::string attachUrl;
    std::string path;
    std::string failure;
  };
  const std::string base = "http://127.0.0.1:7311";
  for (const Row& row : {
           Row{LocalAttachUrl("tracker"), "/glove/none",
               "2: Source attach URL '" + LocalAttachUrl("tracker") + "' does not expose path '/glove/none'."},
           Row{LocalAttachUrl("tracker"), "/glove/pose",
               "3: Sink 'left' expects payload type 'HapticCommandValue', but source path '/glove/pose' exposes "
               "'TrackedPoseFrame'."},
           Row{base + "/__nuvesta/sinks/left", "/glove/buzz",
               "2: Local sourceAttachUrl must target /__nuvesta/publishers/{sourceId}/attach."},
           Row{base + "/__nuvesta/publishers//attach", "/glove/buzz",
               "2: Local sourceAttachUrl must target /__nuvesta/publishers/{sourceId}/attach."},
           Row{LocalAttachUrl("gone"), "/glove/buzz",
               "3: Source attach URL '" + LocalAttachUrl("gone") + "' does not expose a published source."},
           Row{LocalAttachUrl("feedback"), "/pad/buzz",
               "3: Sink 'left' cannot be connected to its own stream 'vive-left-haptic'."},
       }) {
    EXPECT_EQ(ConnectFailure(row.attachUrl, row.path), row.failure) << row.attachUrl << " " << row.path;
  }
  EXPECT_EQ(relays_.Upserts(), upsertsBefore);
  const SinkConnectionState state = Current();
  EXPECT_EQ(state.path, "/glove/buzz");
  EXPECT_EQ(state.streamName, "glove-buzz");
}

TEST_F(SinkConnectionsTest, OnlyHttpAttachUrlsWithExplicitHostAndPortAreUsed) {
  for (const auto& [url, message] : std::vector<std::pair<std::string, std::string>>{
           {"ftp://127.0.0.1:7311/__nuvesta/publishers/tracker/attach", "sourceAttachUrl must be an http or https URL"},
           {"file://127.0.0.1:1/etc/passwd", "sourceAttachUrl must be an http or https URL"},
           {"http://127.0.0.1/__nuvesta/publishers/tracker/attach", "baseUri must include an explicit port"},
           {"http://user:secret@127.0.0.1:7311/__nuvesta/publishers/tracker/attach",
            "URL must not include user information"},
       }) {
    EXPECT_EQ(MessageOf([&] { connections_.ConnectSink(kSinkId, {url, "/glove/buzz"}); }), message) << url;
  }
  EXPECT_EQ(relays_.Upserts(), 0);
}

TEST_F(SinkConnectionsTest, DisconnectDeletesTheRelayAndKeepsThePayloadType) {
  Connect(LocalAttachUrl("tracker"), "/glove/buzz");
  const SinkConnectionState unbound = connections_.DisconnectSink(kSinkId).value();
  EXPECT_EQ(unbound.status, SinkConnectionStatus::Unbound);
  EXPECT_EQ(unbound.payloadType, kHaptic);
  EXPECT_EQ(unbound.streamName, "");
  EXPECT_FALSE(relays_.Find(kRelayName));
  EXPECT_EQ(Current().status, SinkConnectionStatus::Unbound);

  EXPECT_EQ(connections_.DisconnectSink(kSinkId).value().status, SinkConnectionStatus::Unbound);

  Connect(LocalAttachUrl("tracker"), "/glove/buzz");
  relays_.Remove(kRelayName);
  EXPECT_EQ(connections_.DisconnectSink(kSinkId).value().status, SinkConnectionStatus::Unbound)
      << "a relay that is already gone is no error";

  Connect(LocalAttachUrl("tracker"), "/glove/buzz");
  relays_.FailDeletes(GenericServerException(ServerErrorCode::Conflict, "relays stopped"));
  EXPECT_EQ(ServerFailureOf([&] { connections_.DisconnectSink(kSinkId); }), "3: relays stopped");
  EXPECT_EQ(Current().streamName, "glove-buzz") << "a failed disconnect keeps the connection, so it can be retried";
  EXPECT_TRUE(relays_.Find(kRelayName));
  relays_.FailDeletes(std::nullopt);
  EXPECT_EQ(connections_.DisconnectSink(kSinkId).value().status, SinkConnectionStatus::Unbound);
  EXPECT_FALSE(relays_.Find(kRelayName));
  EXPECT_FALSE(relays_.RegistryLockWasHeld());
}

TEST_F(SinkConnectionsTest, RepublishingOrUnpublishingASinkDeletesItsRelay) {
  Connect(LocalAttachUrl("tracker"), "/glove/buzz");
  connections_.PublishSink(MakeSinkBinding(kSinkId, kSinkStream));
  EXPECT_FALSE(relays_.Find(kRelayName));
  EXPECT_EQ(Current().status, SinkConnectionStatus::Unbound);

  Connect(LocalAttachUrl("tracker"), "/glove/buzz");
  connections_.UnpublishSink(kSinkId);
  EXPECT_FALSE(relays_.Find(kRelayName));
  EXPECT_FALSE(connections_.GetSinkConnection(kSinkId));
  EXPECT_NO_THROW(connections_.UnpublishSink(kSinkId));

  connections_.PublishSink(MakeSinkBinding(kSinkId, kSinkStream));
  Connect(LocalAttachUrl("tracker"), "/glove/buzz");
  relays_.FailDeletes(GenericServerException(ServerErrorCode::Conflict, "relays stopped"));
  EXPECT_NO_THROW(connections_.PublishSink(MakeSinkBinding(kSinkId, kSinkStream)));
  relays_.FailDeletes(GenericServerException(ServerErrorCode::PersistenceError, "disk full"));
  Connect(LocalAttachUrl("tracker"), "/glove/buzz");
  EXPECT_EQ(ServerFailureOf([&] { connections_.UnpublishSink(kSinkId); }), "5: disk full");
  EXPECT_FALSE(relays_.RegistryLockWasHeld());

  EXPECT_THROW(connections_.PublishSink(MakeSinkBinding("a b", kSinkStream)), std::invalid_argument);
  EXPECT_THROW(connections_.UnpublishSink(".."), std::invalid_argument);
}

TEST_F(SinkConnectionsTest, ASinkWithdrawnWhileConnectingLosesTheNewRelayOutsideTheRegistryLock) {
  relays_.afterUpsert = [&] { connections_.UnpublishSink(kSinkId); };
  EXPECT_FALSE(connections_.ConnectSink(kSinkId, {LocalAttachUrl("tracker"), "/glove/buzz"}));
  EXPECT_FALSE(relays_.Find(kRelayName));
  EXPECT_EQ(relays_.Upserts(), 1);
  EXPECT_FALSE(relays_.RegistryLockWasHeld());
}

// Each round runs two connection changes of one sink at once; afterwards the recorded connection must name the
// stream that the relay reads, or the sink must be unbound with no relay left.
void ExpectConsistentAfterRaces(PublishedRegistry& registry, FakeSinkRelays& relays, const std::function<void()>& first,
                                const std::function<void()>& second) {
  relays.checkRegistryLock = false;
  relays.afterUpsert = [] {
    for (int i = 0; i < 50; ++i) {
      std::this_thread::yield();
    }
  };
  for (int round = 0; round < 200; ++round) {
    std::latch start(2);
    std::thread racer([&] {
      start.arrive_and_wait();
      first();
    });
    start.arrive_and_wait();
    second();
    racer.join();
    std::optional<PublishedSink> sink;
    {
      std::lock_guard lock(registry.publishedMutex);
      sink = registry.publishedSinks.at(kSinkId);
    }
    const std::optional<StreamRelayInfo> relay = relays.Find(kRelayName);
    if (sink->request) {
      ASSERT_TRUE(relay.has_value()) << "round " << round << ": connected to " << sink->sourceStreamName;
      ASSERT_EQ(relay->sourceStreamName, sink->sourceStreamName) << "round " << round;
    } else {
      ASSERT_FALSE(relay.has_value()) << "round " << round << ": unbound sink keeps relay of "
                                      << relay->sourceStreamName;
    }
  }
}

// A connect that a later change of the same sink superseded is refused; the later change holds.
void ConnectUnlessSuperseded(SinkConnections& connections, const std::string& attachUrl) {
  try {
    connections.ConnectSink(kSinkId, {attachUrl, "/glove/buzz"});
  } catch (const GenericServerException& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "Sink 'left' was changed again while this connection was being made; the later change holds.");
  }
}

TEST_F(SinkConnectionsTest, ConcurrentConnectsOfOneSinkLeaveTheRecordAndTheRelayInAgreement) {
  PublishSourceBindings(registry_,
                        {MakeSourceBinding("other", "Glove", "/glove", "/glove/buzz", "other-buzz", kHaptic)}, "");
  ExpectConsistentAfterRaces(
      registry_, relays_,
      [&] { ConnectUnlessSuperseded(connections_, LocalAttachUrl("tracker")); },
      [&] { ConnectUnlessSuperseded(connections_, LocalAttachUrl("other")); });
}

TEST_F(SinkConnectionsTest, AConnectRacingADisconnectLeavesTheRecordAndTheRelayInAgreement) {
  ExpectConsistentAfterRaces(
      registry_, relays_,
      [&] { ConnectUnlessSuperseded(connections_, LocalAttachUrl("tracker")); },
      [&] { connections_.DisconnectSink(kSinkId); });
}

// The user connects, then disconnects before the connect has committed: the disconnect holds, and the connect leaves
// neither a relay nor a recorded connection behind.
TEST_F(SinkConnectionsTest, AConnectOvertakenByADisconnectCommitsNothing) {
  SinkConnections* overtaken = nullptr;
  bool disconnected = false;
  SinkConnections connections(registry_, relays_, Host(500, [&] {
                                if (!std::exchange(disconnected, true)) {
                                  const std::optional<SinkConnectionState> state = overtaken->DisconnectSink(kSinkId);
                                  ASSERT_TRUE(state.has_value());
                                  EXPECT_EQ(state->status, SinkConnectionStatus::Unbound);
                                }
                              }));
  overtaken = &connections;
  EXPECT_EQ(ServerFailureOf([&] { connections.ConnectSink(kSinkId, {LocalAttachUrl("tracker"), "/glove/buzz"}); }),
            "3: Sink 'left' was changed again while this connection was being made; the later change holds.");
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(connections.GetSinkConnection(kSinkId).value().status, SinkConnectionStatus::Unbound);
  EXPECT_FALSE(relays_.Find(kRelayName).has_value());
  EXPECT_EQ(relays_.Upserts(), 0);
}

// A source on another server, reached through the fake peer.
class RemoteSinkConnectionsTest : public SinkConnectionsTest {
 protected:
  std::string RemoteAttachUrl() const { return peer_.BaseUrl() + "/__nuvesta/publishers/remote%20glove/attach"; }

  void AnswerDescriptor(const std::string& serverUrl, const std::string& streamName, const std::string& payloadType) {
    Json::Value value(Json::objectValue);
    value["path"] = "/glove/buzz";
    value["shape"] = "vibration";
    value["semantic"] = "haptic";
    value["streamName"] = streamName;
    value["payloadType"] = payloadType;
    Json::Value device(Json::objectValue);
    device["displayName"] = "Glove";
    device["deviceClass"] = "glove";
    device["devicePath"] = "/glove";
    device["values"].append(value);
    Json::Value descriptor(Json::objectValue);
    descriptor["serverUrl"] = serverUrl;
    descriptor["devices"].append(device);
    peer_.EnqueueResponse({200, {{"Content-Type", "application/json"}}, contracts::WriteJson(descriptor)});
  }

  FakeHttpServer peer_;
};

TEST_F(RemoteSinkConnectionsTest, AttachesThroughAClientAndRelaysFromTheNamedServer) {
  AnswerDescriptor("http://127.0.0.1:9999/any", "remote-buzz", kHaptic);
  const SinkConnectionState state = Connect(RemoteAttachUrl(), "/glove/buzz");
  EXPECT_EQ(state.status, SinkConnectionStatus::Connecting);
  EXPECT_EQ(state.serverUrl, "http://127.0.0.1:9999");
  EXPECT_EQ(state.streamName, "remote-buzz");

  const std::vector<test_support::RecordedRequest> requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/__nuvesta/publishers/remote%20glove/attach");
  EXPECT_EQ(contracts::ParseJson(requests[0].body), contracts::ParseJson(R"({"paths":["/glove/buzz"]})"));

  const StreamRelayInfo relay = relays_.Find(kRelayName).value();
  EXPECT_EQ(relay.sourceBaseUri, "http://127.0.0.1:9999");
  EXPECT_EQ(relay.sourceStreamName, "remote-buzz");
  EXPECT_EQ(relay.destinationStreamName, kSinkStream);
}

TEST_F(RemoteSinkConnectionsTest, AFailedAttachIsAConflictThatQuotesAtMostACappedBody) {
  const std::string longBody = std::string(5000, 'x') + "\r\nX-Forged: 1";
  peer_.EnqueueResponse({500, {{"Content-Type", "text/plain"}}, longBody});
  const std::string failure = ConnectFailure(RemoteAttachUrl(), "/glove/buzz");
  EXPECT_EQ(failure.rfind("3: Source attach failed with HTTP 500: xxxx", 0), 0u) << failure;
  EXPECT_LT(failure.size(), 600u);
  EXPECT_NE(failure.find("(" + std::to_string(longBody.size()) + " bytes)"), std::string::npos) << failure;
  EXPECT_EQ(failure.find('\n'), std::string::npos);
  EXPECT_EQ(relays_.Upserts(), 0);
}

TEST_F(RemoteSinkConnectionsTest, ARemoteValueOfAnotherPayloadTypeIsAConflict) {
  AnswerDescriptor("http://127.0.0.1:9999", "remote-pose", "TrackedPoseFrame");
  EXPECT_EQ(ConnectFailure(RemoteAttachUrl(), "/glove/buzz"),
            "3: Sink 'left' expects payload type 'HapticCommandValue', but source path '/glove/buzz' exposes "
            "'TrackedPoseFrame'.");
  EXPECT_EQ(relays_.Upserts(), 0);
}

TEST_F(RemoteSinkConnectionsTest, APeerThatNeverAnswersIsAConflictAfterTheTimeOut) {
  peer_.EnqueueResponse({.action = CannedResponse::Action::NeverAnswer});
  EXPECT_EQ(ConnectFailure(RemoteAttachUrl(), "/glove/buzz"), "3: raw HTTP request timed out");
  EXPECT_EQ(relays_.Upserts(), 0);
}

// A later change of the sink cancels an attach still under way for an earlier connect, which would otherwise wait out
// the attach time-out on a peer that never answers, holding one of the few remote-work threads.
TEST_F(RemoteSinkConnectionsTest, ADisconnectCancelsAnAttachStillUnderWay) {
  SinkConnections connections(registry_, relays_, Host(30'000));
  peer_.EnqueueResponse({.action = CannedResponse::Action::NeverAnswer});
  std::future<std::string> connecting = std::async(std::launch::async, [&] {
    return ServerFailureOf([&] { connections.ConnectSink(kSinkId, {RemoteAttachUrl(), "/glove/buzz"}); });
  });
  ASSERT_TRUE(peer_.WaitForRequestCount(1, std::chrono::seconds(10)));
  const std::optional<SinkConnectionState> state = connections.DisconnectSink(kSinkId);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->status, SinkConnectionStatus::Unbound);
  ASSERT_EQ(connecting.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the attach waits for its time-out";
  EXPECT_EQ(connecting.get(),
            "3: Sink 'left' was changed again while this connection was being made; the later change holds.");
  EXPECT_EQ(relays_.Upserts(), 0);
}

TEST_F(RemoteSinkConnectionsTest, ADescriptorNamingAnUnusableStreamServerIsRefused) {
  AnswerDescriptor("ftp://127.0.0.1:21", "remote-buzz", kHaptic);
  EXPECT_EQ(ConnectFailure(RemoteAttachUrl(), "/glove/buzz"),
            "3: Source attach URL '" + RemoteAttachUrl() +
                "' names an unusable stream server: stream relay sourceBaseUri must use http, https, ws or wss");

  AnswerDescriptor("http://user:pw@127.0.0.1:9999", "remote-buzz", kHaptic);
  EXPECT_EQ(ConnectFailure(RemoteAttachUrl(), "/glove/buzz"), "3: URL must not include user information");

  // A peer that points the relay back at this server's copy of the sink stream would feed the sink to itself.
  AnswerDescriptor("http://localhost:7311", kSinkStream, kHaptic);
  EXPECT_EQ(ConnectFailure(RemoteAttachUrl(), "/glove/buzz"),
            "3: Sink 'left' cannot be connected to its own stream 'vive-left-haptic'.");
  EXPECT_EQ(relays_.Upserts(), 0);
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::server
