#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "contracts/stream_envelope_codec.h"
#include "server/relays/stream_relay_manager.h"
#include "tests/server/relays/relay_test_support.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/network_namespace.h"
#include "web/server/server_application.h"

namespace nuvesta::distributed::runtime::server {
namespace {

using namespace std::chrono_literals;
using contracts::StreamRelayMode;
using contracts::StreamRelayUpsertRequest;
using relay_testing::ExpectServerError;
using relay_testing::LoopbackUrl;
using relay_testing::WaitUntil;
using test_support::FakeHttpServer;
using test_support::FakeWebSocketPeer;

constexpr const char* kNotRunning = "stream relay management requires a running server instance";
constexpr const char* kLanAddress = "192.0.2.7";
// What a running relay whose source port is closed shows.
constexpr const char* kConnectFailed = "relay websocket connect failed with result 2 (network failure)";

StreamRelayUpsertRequest Upsert(const std::string& name, const std::string& base, const std::string& source = "a",
                                const std::string& destination = "",
                                StreamRelayMode mode = StreamRelayMode::Ephemeral) {
  return StreamRelayUpsertRequest(name, base, source, destination, mode);
}

std::vector<std::string> Names(const std::vector<StreamRelayInfo>& infos) {
  std::vector<std::string> names;
  for (const StreamRelayInfo& info : infos) {
    names.push_back(info.relayName);
  }
  return names;
}

std::vector<platform::LocalIpv4Network> FixedNetworks() {
  return {{"lo", "127.0.0.1", 8, true, true}, {"eth0", kLanAddress, 24, false, true}};
}

// Collects what a stream of the stream runtime delivers.
class StreamCollector {
 public:
  StreamCollector(ServerStreamRuntime& streams, const std::string& streamName)
      : handle_(streams.Subscribe(
            streamName,
            [collect = collector_.Handler()](const PublishedEnvelopePtr& published) { collect(published->envelope); },
            {})) {}

  std::vector<contracts::StreamEnvelope> WaitFor(std::size_t count) { return collector_.WaitFor(count); }

 private:
  relay_testing::EnvelopeCollector collector_;
  std::unique_ptr<RuntimeSubscriptionHandle> handle_;
};

// A relay manager over its own runtimes, started as if by a server at serverBaseUrl_ (a loopback port on which
// nothing listens) listening at listenerIp_. Durable tests keep their states in a fresh directory.
class RelayManagerTest : public ::testing::Test {
 protected:
  ~RelayManagerTest() override {
    DestroyManager();
    if (!snapshotDir_.empty()) {
      std::filesystem::remove_all(snapshotDir_);
    }
  }

  void UseDurableStorage() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nuvesta-relays-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    snapshotDir_ = pattern;
    options_.stateStorageMode = StateStorageMode::Durable;
    options_.stateSnapshotDir = snapshotDir_;
  }

  void MakeManager(std::vector<StreamRelayOptions> startupRelays = {}) {
    DestroyManager();
    states_ = std::make_unique<ServerStateRuntime>(options_);
    streams_ = std::make_unique<ServerStreamRuntime>(options_);
    manager_ = std::make_unique<StreamRelayManager>(options_, *states_, *streams_, std::move(startupRelays),
                                                    FixedNetworks);
  }

  void StartManager(std::vector<StreamRelayOptions> startupRelays = {}) {
    MakeManager(std::move(startupRelays));
    manager_->Start(serverBaseUrl_, listenerIp_);
  }

  void DestroyManager() {
    manager_.reset();
    streams_.reset();
    states_.reset();
  }

  contracts::StateSnapshot RelaySet() { return states_->Get(kRelaySetStateName); }

  const std::uint16_t serverPort_ = relay_testing::ClosedLoopbackPort();
  const std::string serverBaseUrl_ = LoopbackUrl(serverPort_);
  // Where the server listens: all interfaces, as the programs' servers do by default.
  std::string listenerIp_ = "0.0.0.0";
  // Another loopback port on which nothing listens, for relays that never connect.
  const std::string nowhere_ = LoopbackUrl(relay_testing::ClosedLoopbackPort());
  std::string snapshotDir_;
  ServerRuntimeOptions options_;
  std::unique_ptr<ServerStateRuntime> states_;
  std::unique_ptr<ServerStreamRuntime> streams_;
  std::unique_ptr<StreamRelayManager> manager_;
};

TEST_F(RelayManagerTest, OperationsNeedAStartedManager) {
  MakeManager();
  const auto expectRefused = [&] {
    ExpectServerError([&] { manager_->ListRelays(); }, ServerErrorCode::Conflict, kNotRunning);
    ExpectServerError([&] { manager_->GetRelay("r"); }, ServerErrorCode::Conflict, kNotRunning);
    ExpectServerError([&] { manager_->UpsertRelay(Upsert("r", nowhere_)); }, ServerErrorCode::Conflict, kNotRunning);
    ExpectServerError([&] { manager_->DeleteRelay("r"); }, ServerErrorCode::Conflict, kNotRunning);
  };
  expectRefused();
  manager_->Start(serverBaseUrl_, listenerIp_);
  manager_->UpsertRelay(Upsert("r", nowhere_));
  manager_->Stop();
  expectRefused();
  EXPECT_THROW(manager_->GetRelay(""), std::invalid_argument);
  EXPECT_THROW(manager_->DeleteRelay(""), std::invalid_argument);

  manager_->Start(serverBaseUrl_, listenerIp_);
  EXPECT_TRUE(manager_->ListRelays().empty()) << "an ephemeral relay does not outlive a stop";
}

struct RefusedUpsert {
  StreamRelayUpsertRequest request;
  ServerErrorCode code;
  std::string message;
};

TEST_F(RelayManagerTest, RefusedUpsertsChangeNothing) {
  StartManager({{"cfg", nowhere_, "a", ""}});
  const std::string port = std::to_string(serverPort_);
  const std::string selfLoop = "relay 'r' would create an exact self-loop";
  const std::vector<RefusedUpsert> cases = {
      {Upsert("", nowhere_), ServerErrorCode::InvalidEnvelope, "stream relay relayName must be a non-empty string"},
      {Upsert("r", ""), ServerErrorCode::InvalidEnvelope,
       "stream relay sourceBaseUri must be a non-empty absolute URI"},
      {Upsert("r", nowhere_, ""), ServerErrorCode::InvalidEnvelope,
       "stream relay sourceStreamName must be a non-empty string"},
      {Upsert("r", "ftp:/x"), ServerErrorCode::InvalidEnvelope, "stream relay sourceBaseUri must be an absolute URI"},
      {Upsert("r", "http:///x"), ServerErrorCode::InvalidEnvelope,
       "stream relay sourceBaseUri must include an authority"},
      {Upsert("r", "ftp://127.0.0.1:21"), ServerErrorCode::InvalidEnvelope,
       "stream relay sourceBaseUri must use http, https, ws or wss"},
      {Upsert("r", "http://admin:secret@127.0.0.1:" + port), ServerErrorCode::InvalidEnvelope,
       "stream relay sourceBaseUri must not include user information"},
      {Upsert("r", "HTTP://127.0.0.1:" + port + "/"), ServerErrorCode::Conflict, selfLoop},
      {Upsert("r", serverBaseUrl_, "a", "a"), ServerErrorCode::Conflict, selfLoop},
      {Upsert("r", "http://LocalHost:" + port), ServerErrorCode::Conflict, selfLoop},
      {Upsert("r", "ws://127.0.0.1:" + port), ServerErrorCode::Conflict, selfLoop},
      {Upsert("r", "http://127.0.0.2:" + port), ServerErrorCode::Conflict, selfLoop},
      {Upsert("r", "http://0.0.0.0:" + port), ServerErrorCode::InvalidEnvelope,
       "stream relay sourceBaseUri names the unspecified address 0.0.0.0, which this server does not connect to"},
      {Upsert("r", "http://" + std::string(kLanAddress) + ":" + port), ServerErrorCode::Conflict, selfLoop},
      {Upsert("cfg", nowhere_), ServerErrorCode::Conflict,
       "Relay 'cfg' is managed by startup configuration and cannot be modified at runtime"},
      {Upsert("r", nowhere_, "a", "", StreamRelayMode::Persistent), ServerErrorCode::Conflict,
       "Persistent stream relays require stateStorageMode=durable"},
  };
  for (const RefusedUpsert& c : cases) {
    SCOPED_TRACE(c.request.relayName + " " + c.request.sourceBaseUri);
    ExpectServerError([&] { manager_->UpsertRelay(c.request); }, c.code, c.message);
  }
  EXPECT_EQ(Names(manager_->ListRelays()), std::vector<std::string>{"cfg"});
}

// Only a relay that would feed a stream into itself is refused: another stream, port, path or server passes.
TEST_F(RelayManagerTest, SelfLoopGuardLetsOtherStreamsAndServersThrough) {
  StartManager();
  const std::string port = std::to_string(serverPort_);
  const std::vector<StreamRelayUpsertRequest> accepted = {
      Upsert("other-stream", serverBaseUrl_, "a", "b"),
      Upsert("other-port", nowhere_, "a", "a"),
      Upsert("path-prefix", serverBaseUrl_ + "/prefix", "a"),
      Upsert("tls", "https://127.0.0.1:" + port, "a"),
  };
  for (const StreamRelayUpsertRequest& request : accepted) {
    EXPECT_NO_THROW(manager_->UpsertRelay(request)) << request.relayName;
  }
  EXPECT_EQ(manager_->ListRelays().size(), accepted.size());

  // A server bound to one LAN address is not reached through the loopback names.
  manager_->Stop();
  manager_->Start("http://" + std::string(kLanAddress) + ":" + port, kLanAddress);
  EXPECT_NO_THROW(manager_->UpsertRelay(Upsert("loopback", "http://localhost:" + port)));
  ExpectServerError([&] { manager_->UpsertRelay(Upsert("r", "ws://" + std::string(kLanAddress) + ":" + port)); },
                    ServerErrorCode::Conflict, "relay 'r' would create an exact self-loop");
}

TEST_F(RelayManagerTest, ConfigRelaysAreReadOnlyAndMissingRelaysAreNotFound) {
  StartManager({{"cfg", nowhere_, "a", ""}});
  ExpectServerError([&] { manager_->DeleteRelay("cfg"); }, ServerErrorCode::Conflict,
                    "Relay 'cfg' is managed by startup configuration and cannot be deleted at runtime");
  ExpectServerError([&] { manager_->DeleteRelay("nope"); }, ServerErrorCode::RelayNotFound,
                    "Relay 'nope' does not exist");
  ExpectServerError([&] { manager_->GetRelay("nope"); }, ServerErrorCode::RelayNotFound, "Relay 'nope' does not exist");

  const StreamRelayInfo cfg = manager_->GetRelay("cfg");
  EXPECT_EQ(cfg.origin, StreamRelayOrigin::Config);
  EXPECT_EQ(cfg.sourceBaseUri, nowhere_);
  EXPECT_EQ(cfg.destinationStreamName, "a");
}

TEST_F(RelayManagerTest, ListsEveryOriginSortedByName) {
  UseDurableStorage();
  StartManager({{"m", nowhere_, "a", ""}, {"c", nowhere_, "a", ""}});
  manager_->UpsertRelay(Upsert("z", nowhere_));
  manager_->UpsertRelay(Upsert("p", nowhere_, "a", "", StreamRelayMode::Persistent));
  manager_->UpsertRelay(Upsert("B", nowhere_));
  const std::vector<StreamRelayInfo> relays = manager_->ListRelays();
  EXPECT_EQ(Names(relays), (std::vector<std::string>{"B", "c", "m", "p", "z"}));
  EXPECT_EQ(relays[1].origin, StreamRelayOrigin::Config);
  EXPECT_EQ(relays[3].origin, StreamRelayOrigin::Persistent);
  EXPECT_EQ(relays[4].origin, StreamRelayOrigin::Ephemeral);
}

TEST_F(RelayManagerTest, DuplicateOrRefusedStartupRelaysFailTheStart) {
  MakeManager({{"x", nowhere_, "a", ""}, {"x", nowhere_, "b", ""}});
  ExpectServerError([&] { manager_->Start(serverBaseUrl_, listenerIp_); }, ServerErrorCode::Conflict,
                    "Duplicate stream relay name 'x' in startup configuration");
  ExpectServerError([&] { manager_->ListRelays(); }, ServerErrorCode::Conflict, kNotRunning);

  MakeManager({{"loop", serverBaseUrl_, "a", ""}});
  ExpectServerError([&] { manager_->Start(serverBaseUrl_, listenerIp_); }, ServerErrorCode::Conflict,
                    "relay 'loop' would create an exact self-loop");
}

TEST_F(RelayManagerTest, AStoredSetThatDoesNotReadFailsTheStart) {
  UseDurableStorage();
  MakeManager();
  states_->GetOrInit(contracts::StateEnvelope(kRelaySetStateName, kRelaySetPayloadType,
                                              contracts::ParseJson(R"({"relays":5})"), "operator", ""));
  try {
    manager_->Start(serverBaseUrl_, listenerIp_);
    ADD_FAILURE() << "an unreadable relay set started";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "stream relay persistent state must contain a JSON array 'relays'");
  }
}

TEST_F(RelayManagerTest, PersistentRelaysSurviveARestartAndEphemeralOnesDoNot) {
  UseDurableStorage();
  StartManager();
  EXPECT_EQ(RelaySet().stateVersion, 0);
  EXPECT_EQ(contracts::WriteJson(RelaySet().payload), R"({"relays":[]})");

  manager_->UpsertRelay(Upsert("p", nowhere_, "a", "", StreamRelayMode::Persistent));
  const contracts::StateSnapshot written = RelaySet();
  EXPECT_EQ(written.stateVersion, 1);
  EXPECT_EQ(written.payloadType, "NuvestaStreamRelaySet");
  EXPECT_EQ(written.source, "server");
  EXPECT_EQ(ParseStreamRelaySet(written.payload), (std::vector<StreamRelayOptions>{{"p", nowhere_, "a", "a"}}));
  manager_->UpsertRelay(Upsert("e", nowhere_));
  EXPECT_EQ(RelaySet().stateVersion, 1) << "an ephemeral relay leaves the relay set alone";

  const auto expectOnlyPersistent = [&] {
    const std::vector<StreamRelayInfo> relays = manager_->ListRelays();
    ASSERT_EQ(Names(relays), std::vector<std::string>{"p"});
    EXPECT_EQ(relays[0].origin, StreamRelayOrigin::Persistent);
    EXPECT_EQ(relays[0].sourceBaseUri, nowhere_);
    EXPECT_EQ(relays[0].destinationStreamName, "a");
  };
  manager_->Stop();
  manager_->Start(serverBaseUrl_, listenerIp_);
  expectOnlyPersistent();

  StartManager();  // new runtimes reading the same snapshot directory
  expectOnlyPersistent();
  manager_->DeleteRelay("p");
  EXPECT_EQ(RelaySet().stateVersion, 2);
  EXPECT_TRUE(ParseStreamRelaySet(RelaySet().payload).empty());
}

TEST_F(RelayManagerTest, RelaySetChangedElsewhereFailsTheNextChangeAndKeepsTheRelays) {
  UseDurableStorage();
  StartManager();
  manager_->UpsertRelay(Upsert("p", nowhere_, "a", "", StreamRelayMode::Persistent));
  states_->Write(contracts::StateWriteRequest(kRelaySetStateName, kRelaySetPayloadType,
                                              StreamRelaySetToJson({}), 1, "operator", ""));

  const auto expectVersionConflict = [](const std::function<void()>& change) {
    try {
      change();
      ADD_FAILURE() << "no version conflict";
    } catch (const GenericServerException& error) {
      EXPECT_EQ(error.code, static_cast<std::int32_t>(ServerErrorCode::VersionConflict)) << error.what();
    }
  };
  expectVersionConflict([&] { manager_->UpsertRelay(Upsert("q", nowhere_, "a", "", StreamRelayMode::Persistent)); });
  expectVersionConflict([&] { manager_->UpsertRelay(Upsert("p", nowhere_, "b")); });
  expectVersionConflict([&] { manager_->DeleteRelay("p"); });
  const std::vector<StreamRelayInfo> relays = manager_->ListRelays();
  ASSERT_EQ(Names(relays), std::vector<std::string>{"p"});
  EXPECT_EQ(relays[0].origin, StreamRelayOrigin::Persistent);
  EXPECT_EQ(relays[0].sourceStreamName, "a");
}

// The self-loop check decides by the address a source resolves to, as the relay's client resolves it, against
// where the server listens: at one address, the spellings of that address alone at the server's port; on all
// interfaces, every loopback and local interface address of the families it listens on. The same spelling at
// another port (another server) is never refused.
TEST_F(RelayManagerTest, AServerIsReachedWhereItListensInEverySpellingOfThoseAddresses) {
  struct Listener {
    std::string ip;
    std::string baseHost;
    std::vector<std::string> refused;
    std::vector<std::string> accepted;
  };
  const std::vector<Listener> listeners = {
      {"127.0.0.1", "127.0.0.1",
       {"127.0.0.1", "localhost", "LocalHost", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]", "2130706433", "0x7f000001",
        "0177.0.0.1", "127.1", "0x7f.1"},
       {"127.0.0.2", "2130706434", "[::1]", "192.0.2.7", "3221225991"}},
      {"0.0.0.0", "127.0.0.1",
       {"127.0.0.1", "2130706433", "127.0.0.2", "2130706434", "192.0.2.7", "[::ffff:192.0.2.7]", "3221225991"},
       {"[::1]", "[0:0:0:0:0:0:0:1]", "192.0.2.8"}},
      {"::", "[::1]", {"[::1]", "[0:0:0:0:0:0:0:1]", "127.0.0.2", "192.0.2.7"}, {"192.0.2.8"}},
      {"192.0.2.7", "192.0.2.7", {"192.0.2.7", "[::ffff:192.0.2.7]", "3221225991", "0xc0000207"},
       {"127.0.0.1", "localhost", "2130706433", "[::1]"}},
  };
  const std::string port = std::to_string(serverPort_);
  const std::string otherPort = std::to_string(relay_testing::ClosedLoopbackPort());
  // The accepted relays connect: to the fixed LAN addresses too, which only the namespace keeps on this machine.
  NUVESTA_RUN_IN_NETWORK_NAMESPACE([&] {
  MakeManager();
  for (const Listener& listener : listeners) {
    SCOPED_TRACE("listening on " + listener.ip);
    manager_->Stop();
    manager_->Start("http://" + listener.baseHost + ":" + port, listener.ip);
    for (const std::string& host : listener.refused) {
      SCOPED_TRACE(host);
      ExpectServerError([&] { manager_->UpsertRelay(Upsert("r", "http://" + host + ":" + port)); },
                        ServerErrorCode::Conflict, "relay 'r' would create an exact self-loop");
      EXPECT_NO_THROW(manager_->UpsertRelay(Upsert("r", "http://" + host + ":" + otherPort)));
    }
    for (const std::string& host : listener.accepted) {
      SCOPED_TRACE(host);
      EXPECT_NO_THROW(manager_->UpsertRelay(Upsert("r", "http://" + host + ":" + port)));
    }
  }
  DestroyManager();
  });
}

// A source is judged by the address its host stands for, whatever its spelling: refused by a relay upsert and by a
// write of the stored set alike, before anything connects. A name with a trailing "." is an absolute name like any
// other: here it resolves to nothing, so it is neither this server nor a refused address, and the relay reports
// that it cannot connect. Run where nothing could leave the machine should a refusal fail.
TEST_F(RelayManagerTest, SourcesAreJudgedByTheAddressTheirHostStandsFor) {
  UseDurableStorage();
  const std::string port = std::to_string(serverPort_);
  const auto resolvesTo = [](const std::string& host, const std::string& kind, const std::string& address) {
    return "stream relay sourceBaseUri host " + host + " resolves to the " + kind + " address " + address +
           ", which this server does not connect to";
  };
  const auto namesLinkLocal = [](const std::string& host) {
    return "stream relay sourceBaseUri names the link-local address " + host +
           ", which this server does not connect to";
  };
  struct Row {
    std::string host;
    std::optional<std::string> refusal;  // none: accepted
  };
  const std::vector<Row> rows = {
      {"169.254.169.254", namesLinkLocal("169.254.169.254")},
      {"2852039166", resolvesTo("2852039166", "link-local", "169.254.169.254")},
      {"0xa9fea9fe", resolvesTo("0xa9fea9fe", "link-local", "169.254.169.254")},
      {"0251.0376.0251.0376", resolvesTo("0251.0376.0251.0376", "link-local", "169.254.169.254")},
      {"169.254.43518", resolvesTo("169.254.43518", "link-local", "169.254.169.254")},
      {"0", resolvesTo("0", "unspecified", "0.0.0.0")},
      {"4294967295", resolvesTo("4294967295", "broadcast", "255.255.255.255")},
      {"3758096385", resolvesTo("3758096385", "multicast", "224.0.0.1")},
      {"[::169.254.169.254]", namesLinkLocal("::169.254.169.254")},
      {"[64:ff9b::a9fe:a9fe]", namesLinkLocal("64:ff9b::a9fe:a9fe")},
      {"[64:FF9B::169.254.169.254]", namesLinkLocal("64:ff9b::169.254.169.254")},
      {"[64:ff9b:1::a9fe:a9fe]", namesLinkLocal("64:ff9b:1::a9fe:a9fe")},
      {"[64:ff9b:1:0:a9:fea9:fe00:0]", namesLinkLocal("64:ff9b:1:0:a9:fea9:fe00:0")},
      {"[64:ff9b:1:a9fe:a9:fe00:100:0]", namesLinkLocal("64:ff9b:1:a9fe:a9:fe00:100:0")},
      {"[2002:a9fe:a9fe::]", namesLinkLocal("2002:a9fe:a9fe::")},
      {"127.0.0.1.", std::nullopt},
      {"localhost.", std::nullopt},
      {"LocalHost.", std::nullopt},
  };
  const std::string unresolved = "relay websocket connect failed with result 3 (bad server address)";
  NUVESTA_RUN_IN_NETWORK_NAMESPACE([&] {
    StartManager();
    for (const Row& row : rows) {
      SCOPED_TRACE(row.host);
      const std::string source = "http://" + row.host + ":" + port;
      const Json::Value payload = StreamRelaySetToJson({{"r", source, "a", "b"}});
      bool written = false;
      const auto writeSet = [&] {
        manager_->WriteStoredRelaySet(payload, [&] {
          written = true;
          return RelaySet();
        });
      };
      if (row.refusal) {
        ExpectServerError([&] { manager_->UpsertRelay(Upsert("r", source, "a", "b")); },
                          ServerErrorCode::InvalidEnvelope, *row.refusal);
        ExpectServerError(writeSet, ServerErrorCode::InvalidEnvelope, *row.refusal);
        EXPECT_FALSE(written);
        continue;
      }
      manager_->UpsertRelay(Upsert("r", source, "a", "b"));
      EXPECT_TRUE(WaitUntil([&] { return manager_->GetRelay("r").lastError == unresolved; }))
          << manager_->GetRelay("r").lastError;
      manager_->DeleteRelay("r");
      writeSet();
      EXPECT_TRUE(written);
    }
    EXPECT_TRUE(manager_->ListRelays().empty());
    DestroyManager();
  });
}

// What a write of the stored relay set through the state routes does: the manager's check, then the write.
class StoredRelaySetTest : public RelayManagerTest {
 protected:
  void SetUp() override {
    UseDurableStorage();
    StartManager({{"cfg", nowhere_, "c", ""}});
  }

  contracts::StateSnapshot WriteSet(const std::vector<StreamRelayOptions>& relays) {
    return WritePayload(StreamRelaySetToJson(relays));
  }

  contracts::StateSnapshot WritePayload(const Json::Value& payload,
                                        const std::string& payloadType = kRelaySetPayloadType) {
    const std::int64_t version = RelaySet().stateVersion;
    return manager_->WriteStoredRelaySet(payload, [&] {
      return states_->Write(
          contracts::StateWriteRequest(kRelaySetStateName, payloadType, payload, version, "operator", ""));
    });
  }

  // Written as an older server or another tool would have, without the manager.
  void StoreSetBehindTheManager(const std::vector<StreamRelayOptions>& relays) {
    StorePayloadBehindTheManager(StreamRelaySetToJson(relays));
  }

  void StorePayloadBehindTheManager(const Json::Value& payload) {
    states_->Write(contracts::StateWriteRequest(kRelaySetStateName, kRelaySetPayloadType, payload,
                                                RelaySet().stateVersion, "operator", ""));
  }

  std::string OwnUrl(const std::string& host) const { return "http://" + host + ":" + std::to_string(serverPort_); }
};

struct RefusedRelaySet {
  std::string what;
  std::vector<StreamRelayOptions> relays;
  ServerErrorCode code;
  std::string message;
};

std::vector<StreamRelayOptions> ManyRelays(std::size_t count, const std::string& sourceBaseUri) {
  std::vector<StreamRelayOptions> relays;
  for (std::size_t i = 0; i < count; ++i) {
    relays.push_back({"r" + std::to_string(1000 + i), sourceBaseUri, "s" + std::to_string(i), ""});
  }
  return relays;
}

// Each set that a relay upsert would refuse: refused when written, with the upsert's error, and skipped with
// that reason at start when it was stored some other way, while the server starts and the rest runs.
TEST_F(StoredRelaySetTest, ASetThatAnUpsertWouldRefuseIsRefusedWhenWrittenAndSkippedAtStart) {
  const std::string sinkRelay = "__nuvesta.published-sink.6C";
  const std::vector<RefusedRelaySet> cases = {
      {"a cycle", {{"c1", OwnUrl("127.0.0.1"), "x", "y"}, {"c2", OwnUrl("localhost"), "y", "x"}},
       ServerErrorCode::Conflict, "relay 'c2' would close the relay cycle y -> x -> y on this server"},
      {"a self-loop", {{"loop", OwnUrl("2130706433"), "x", ""}}, ServerErrorCode::Conflict,
       "relay 'loop' would create an exact self-loop"},
      {"a cycle named in other spellings", {{"back", OwnUrl("0x7f000001"), "c", "d"}, {"forth", OwnUrl("[::ffff:127.0.0.2]"), "d", "c"}},
       ServerErrorCode::Conflict, "relay 'forth' would close the relay cycle d -> c -> d on this server"},
      {"a start-up relay's name", {{"cfg", nowhere_, "x", ""}}, ServerErrorCode::Conflict,
       "Relay 'cfg' is managed by startup configuration and cannot be modified at runtime"},
      {"a sink's relay", {{sinkRelay, nowhere_, "x", ""}}, ServerErrorCode::Conflict,
       "Relay '" + sinkRelay + "' is managed by a sink connection and cannot be modified through the relay routes"},
      {"a link-local source", {{"meta", "http://169.254.169.254:80", "x", ""}}, ServerErrorCode::InvalidEnvelope,
       "stream relay sourceBaseUri names the link-local address 169.254.169.254, which this server does not "
       "connect to"},
  };
  for (const RefusedRelaySet& c : cases) {
    SCOPED_TRACE(c.what);
    StartManager({{"cfg", nowhere_, "c", ""}});
    const std::int64_t version = RelaySet().stateVersion;
    ExpectServerError([&] { WriteSet(c.relays); }, c.code, c.message);
    EXPECT_EQ(RelaySet().stateVersion, version);

    StoreSetBehindTheManager(c.relays);
    StartManager({{"cfg", nowhere_, "c", ""}});
    const std::string refused = c.relays.back().relayName;
    if (refused != "cfg") {
      const StreamRelayInfo skipped = manager_->GetRelay(refused);
      EXPECT_EQ(skipped.status, StreamRelayStatus::Faulted);
      EXPECT_EQ(skipped.lastError, c.message);
      EXPECT_EQ(skipped.origin, StreamRelayOrigin::Persistent);
    }
    EXPECT_EQ(manager_->GetRelay("cfg").origin, StreamRelayOrigin::Config);
    StoreSetBehindTheManager({});
  }
}

TEST_F(StoredRelaySetTest, MoreRelaysThanTheServerRunsAreRefusedWhenWrittenAndBeyondTheCapAtStart) {
  ExpectServerError([&] { WriteSet(ManyRelays(StreamRelayManager::kMaxStreamRelays, nowhere_)); },
                    ServerErrorCode::Conflict,
                    "This server already runs 256 stream relays, the most it runs; delete one before adding relay "
                    "'r1255'");
  ExpectServerError([&] { WriteSet(ManyRelays(2000, nowhere_)); }, ServerErrorCode::Conflict,
                    "This server already runs 256 stream relays, the most it runs; delete one before adding relay "
                    "'r1256'");
  EXPECT_EQ(WriteSet(ManyRelays(StreamRelayManager::kMaxStreamRelays - 1, nowhere_)).stateVersion, 1);

  StoreSetBehindTheManager(ManyRelays(300, nowhere_));
  StartManager({{"cfg", nowhere_, "c", ""}});
  const std::string refusal = "This server already runs 256 stream relays, the most it runs; delete one before adding relay ";
  EXPECT_NE(manager_->GetRelay("r1254").lastError, refusal + "'r1254'");
  EXPECT_EQ(manager_->GetRelay("r1255").lastError, refusal + "'r1255'");
  EXPECT_EQ(manager_->GetRelay("r1299").status, StreamRelayStatus::Faulted);

  // Rewritten within the cap, the set's relays all run, those refused at start too: each tries its source.
  const std::vector<StreamRelayOptions> stored = ManyRelays(300, nowhere_);
  WriteSet({stored.end() - 10, stored.end()});
  EXPECT_EQ(Names(manager_->ListRelays()).size(), 11u);
  EXPECT_TRUE(WaitUntil([&] { return manager_->GetRelay("r1299").lastError == kConnectFailed; }))
      << manager_->GetRelay("r1299").lastError;
}

// Only an entry's four relay members count: whatever "mode" it also holds, and whatever payload type the write
// gives the state, the set is one that the next start loads, so it is stored and its relays run. The next change of
// a relay writes the set with its own payload type again.
TEST_F(StoredRelaySetTest, AStoredRelaysOtherMembersAndTheWritesPayloadTypeDoNotCount) {
  struct Row {
    std::optional<std::string> mode;  // none: no "mode" member
    std::string payloadType;
  };
  const std::vector<Row> rows = {
      {"weird", kRelaySetPayloadType},     {"Persistent", kRelaySetPayloadType}, {"", kRelaySetPayloadType},
      {"ephemeral", kRelaySetPayloadType}, {std::nullopt, "OtherType"},        {"persistent", "OtherType"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode.value_or("(no mode)") + ", " + row.payloadType);
    StartManager({{"cfg", nowhere_, "c", ""}});
    Json::Value payload = StreamRelaySetToJson({{"r", nowhere_, "s", ""}});
    if (row.mode) {
      payload["relays"][0]["mode"] = *row.mode;
    }
    const std::int64_t version = RelaySet().stateVersion;
    EXPECT_EQ(WritePayload(payload, row.payloadType).stateVersion, version + 1);
    EXPECT_EQ(RelaySet().payloadType, row.payloadType);
    EXPECT_EQ(manager_->GetRelay("r").origin, StreamRelayOrigin::Persistent);
    EXPECT_TRUE(WaitUntil([&] { return manager_->GetRelay("r").lastError == kConnectFailed; }))
        << manager_->GetRelay("r").lastError;

    StartManager({{"cfg", nowhere_, "c", ""}});
    EXPECT_EQ(manager_->GetRelay("r").origin, StreamRelayOrigin::Persistent);
    EXPECT_TRUE(WaitUntil([&] { return manager_->GetRelay("r").lastError == kConnectFailed; }))
        << "not started: " << manager_->GetRelay("r").lastError;
    manager_->UpsertRelay(Upsert("p", nowhere_, "p", "", StreamRelayMode::Persistent));
    EXPECT_EQ(RelaySet().payloadType, kRelaySetPayloadType);
    StoreSetBehindTheManager({});
  }
}

// Without durable storage the set is never read and none of its relays run: a write of it is stored as any state
// once it has passed the same checks.
TEST_F(RelayManagerTest, WithoutDurableStorageAStoredSetIsCheckedThenStoredAsAnyState) {
  StartManager();
  const Json::Value payload = StreamRelaySetToJson({{"r", nowhere_, "a", ""}});
  const contracts::StateSnapshot written = manager_->WriteStoredRelaySet(payload, [&] {
    return states_->GetOrInit(contracts::StateEnvelope(kRelaySetStateName, kRelaySetPayloadType, payload, "", ""));
  });
  EXPECT_EQ(written.payload, payload);
  EXPECT_TRUE(manager_->ListRelays().empty());

  ExpectServerError(
      [&] {
        manager_->WriteStoredRelaySet(StreamRelaySetToJson({{"loop", serverBaseUrl_, "a", ""}}),
                                      [&] {
                                        ADD_FAILURE() << "the set was written";
                                        return written;
                                      });
      },
      ServerErrorCode::Conflict, "relay 'loop' would create an exact self-loop");
}

// A relay that reads another server's port is fine until this server itself listens there.
TEST_F(StoredRelaySetTest, AStoredRelayThatNowReadsThisServerIsSkippedAndTheServerStarts) {
  const std::uint16_t laterPort = relay_testing::ClosedLoopbackPort();
  WriteSet({{"other", LoopbackUrl(laterPort), "x", ""}, {"fine", nowhere_, "x", "y"}});
  const std::string selfLoop = "relay 'other' would create an exact self-loop";
  EXPECT_NE(manager_->GetRelay("other").lastError, selfLoop);

  MakeManager();
  manager_->Start(LoopbackUrl(laterPort), listenerIp_);
  const StreamRelayInfo other = manager_->GetRelay("other");
  EXPECT_EQ(other.status, StreamRelayStatus::Faulted);
  EXPECT_EQ(other.lastError, selfLoop);
  EXPECT_NE(manager_->GetRelay("fine").lastError, "relay 'fine' would create an exact self-loop");
  manager_->DeleteRelay("other");
  EXPECT_EQ(ParseStreamRelaySet(RelaySet().payload), (std::vector<StreamRelayOptions>{{"fine", nowhere_, "x", "y"}}));
}

// After a write through the state routes the manager works on the set as written: relay changes go on, and the
// running persistent relays are the written ones.
TEST_F(StoredRelaySetTest, TheRunningRelaysFollowAWrittenSetAndLaterChangesGoOn) {
  manager_->UpsertRelay(Upsert("kept", nowhere_, "k", "", StreamRelayMode::Persistent));
  manager_->UpsertRelay(Upsert("dropped", nowhere_, "d", "", StreamRelayMode::Persistent));
  manager_->UpsertRelay(Upsert("changed", nowhere_, "c1", "", StreamRelayMode::Persistent));
  manager_->UpsertRelay(Upsert("eph", nowhere_, "e"));
  const std::string nowhereElse = LoopbackUrl(relay_testing::ClosedLoopbackPort());
  WriteSet({{"changed", nowhere_, "c2", ""}, {"eph", nowhereElse, "e", ""}, {"kept", nowhere_, "k", ""},
            {"new", nowhere_, "n", ""}});

  const std::vector<StreamRelayInfo> relays = manager_->ListRelays();
  EXPECT_EQ(Names(relays), (std::vector<std::string>{"cfg", "changed", "eph", "kept", "new"}));
  EXPECT_EQ(manager_->GetRelay("changed").sourceStreamName, "c2");
  EXPECT_EQ(manager_->GetRelay("eph").origin, StreamRelayOrigin::Persistent);
  EXPECT_EQ(manager_->GetRelay("eph").sourceBaseUri, nowhereElse);
  EXPECT_EQ(manager_->GetRelay("new").origin, StreamRelayOrigin::Persistent);
  // The new and changed relays run: each tries its source, on which nothing listens.
  for (const char* started : {"changed", "eph", "new"}) {
    EXPECT_TRUE(WaitUntil([&] { return manager_->GetRelay(started).lastError == kConnectFailed; }))
        << started << ": " << manager_->GetRelay(started).lastError;
  }

  EXPECT_NO_THROW(manager_->UpsertRelay(Upsert("more", nowhere_, "m", "", StreamRelayMode::Persistent)));
  EXPECT_NO_THROW(manager_->DeleteRelay("kept"));
  EXPECT_NO_THROW(manager_->DeleteRelay("new"));
  std::vector<std::string> stored;
  for (const StreamRelayOptions& relay : ParseStreamRelaySet(RelaySet().payload)) {
    stored.push_back(relay.relayName);
  }
  EXPECT_EQ(stored, (std::vector<std::string>{"changed", "eph", "more"}));

  WriteSet({});
  EXPECT_EQ(Names(manager_->ListRelays()), std::vector<std::string>{"cfg"});
}

// A relay on a fake source whose stream WebSocket is "/ws/a".
class RelayManagerSourceTest : public RelayManagerTest {
 protected:
  ~RelayManagerSourceTest() override { DestroyManager(); }

  FakeHttpServer source_;
  FakeWebSocketPeer& peer_ = source_.AcceptWebSockets("/ws/a");
};

TEST_F(RelayManagerSourceTest, DeliversRenamedEnvelopesIntoTheStreamRuntime) {
  StartManager();
  StreamCollector destination(*streams_, "b");
  const StreamRelayInfo created = manager_->UpsertRelay(Upsert("r", source_.BaseUrl(), "a", "b"));
  EXPECT_EQ(created.destinationStreamName, "b");
  ASSERT_TRUE(peer_.WaitForConnectionCount(1, 20s));

  peer_.SendText(R"({"payload":{"x":1},"payloadType":"TrackedPoseFrame","source":"tracker","streamName":"a"})");
  peer_.SendBinary(contracts::EncodeStreamFrame(relay_testing::ImageEnvelope("a"), "default-source"));
  const std::vector<contracts::StreamEnvelope> received = destination.WaitFor(2);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].streamName, "b");
  EXPECT_EQ(received[0].payloadType, "TrackedPoseFrame");
  EXPECT_EQ(received[0].payload["x"].asInt(), 1);
  EXPECT_EQ(received[0].source, "tracker");
  EXPECT_EQ(received[0].timestamp.size(), 20u) << "stamped by the stream runtime";
  EXPECT_EQ(received[1].streamName, "b");
  EXPECT_EQ(received[1].binaryPayload->bytes, relay_testing::ImageEnvelope("a").binaryPayload->bytes);

  EXPECT_TRUE(WaitUntil([&] { return manager_->GetRelay("r").status == StreamRelayStatus::Running; }));
  EXPECT_FALSE(manager_->GetRelay("r").lastMessageAtUtc.empty());
}

TEST_F(RelayManagerSourceTest, SecondUpsertReplacesTheConnection) {
  StartManager();
  manager_->UpsertRelay(Upsert("r", source_.BaseUrl()));
  ASSERT_TRUE(peer_.WaitForConnectionCount(1, 20s));
  ASSERT_TRUE(WaitUntil([&] { return manager_->GetRelay("r").status == StreamRelayStatus::Running; }));

  const StreamRelayInfo replaced = manager_->UpsertRelay(Upsert("r", source_.BaseUrl()));
  EXPECT_EQ(replaced.status, StreamRelayStatus::Connecting);
  EXPECT_TRUE(peer_.WaitForEndedConnectionCount(1, 20s));
  EXPECT_TRUE(peer_.WaitForConnectionCount(2, 20s));
  EXPECT_EQ(Names(manager_->ListRelays()), std::vector<std::string>{"r"});
}

TEST_F(RelayManagerSourceTest, RefusedPersistentUpsertLeavesTheRunningRelayAlone) {
  StartManager();
  StreamCollector destination(*streams_, "a");
  manager_->UpsertRelay(Upsert("r", source_.BaseUrl()));
  ASSERT_TRUE(peer_.WaitForConnectionCount(1, 20s));
  ExpectServerError([&] { manager_->UpsertRelay(Upsert("r", nowhere_, "a", "", StreamRelayMode::Persistent)); },
                    ServerErrorCode::Conflict, "Persistent stream relays require stateStorageMode=durable");

  peer_.SendText(relay_testing::EnvelopeText(relay_testing::PoseEnvelope("a")));
  EXPECT_EQ(destination.WaitFor(1).size(), 1u);
  EXPECT_EQ(peer_.ConnectionCount(), 1u);
  const StreamRelayInfo info = manager_->GetRelay("r");
  EXPECT_EQ(info.origin, StreamRelayOrigin::Ephemeral);
  EXPECT_EQ(info.sourceBaseUri, source_.BaseUrl());
}

// Sends one envelope of stream "a" to every connection it accepts.
class GreetingSource final : public web::IWebSocketController {
 public:
  void HandleNewConnection(const web::HttpServerRequestPtr&,
                           const web::ServerWebSocketConnectionPtr& connection) override {
    connection->SendText(relay_testing::EnvelopeText(relay_testing::PoseEnvelope("a")));
  }
  void HandleNewMessage(const web::ServerWebSocketConnectionPtr&, std::string, web::WebSocketMessageType) override {}
  void HandleConnectionClosed(const web::ServerWebSocketConnectionPtr&) override {}
};

TEST_F(RelayManagerTest, SourceOnAClosedPortFaultsAndRecoversOnceItComesUp) {
  StartManager();
  StreamCollector destination(*streams_, "a");
  const std::uint16_t sourcePort = relay_testing::ClosedLoopbackPort();
  manager_->UpsertRelay(Upsert("r", LoopbackUrl(sourcePort)));
  ASSERT_TRUE(WaitUntil([&] { return manager_->GetRelay("r").lastError == kConnectFailed; }));
  const StreamRelayInfo faulted = manager_->GetRelay("r");
  EXPECT_EQ(faulted.status, StreamRelayStatus::Faulted);
  EXPECT_EQ(faulted.connectedAtUtc, "");

  web::ServerApplication source;
  source.RegisterWebSocketController("/ws/a", std::make_shared<GreetingSource>());
  source.AddListener("127.0.0.1", sourcePort);
  std::thread sourceThread([&] { source.Run(); });
  EXPECT_EQ(destination.WaitFor(1).size(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return manager_->GetRelay("r").status == StreamRelayStatus::Running; }));
  const StreamRelayInfo recovered = manager_->GetRelay("r");
  EXPECT_EQ(recovered.lastError, "");
  EXPECT_FALSE(recovered.connectedAtUtc.empty());
  manager_->Stop();
  source.Quit();
  sourceThread.join();
}

// Upserts, deletes, reads and stops of one name race each other; every worker that ever started must end with
// the manager's stop, whoever replaced or removed it.
TEST_F(RelayManagerSourceTest, ConcurrentChangesOfOneNameLeaveNoWorkerBehind) {
  StartManager();
  std::atomic<bool> unexpected{false};
  const auto tolerate = [&](const std::function<void()>& operation) {
    try {
      operation();
    } catch (const GenericServerException& error) {
      const bool expected = error.code == static_cast<std::int32_t>(ServerErrorCode::RelayNotFound) ||
                            error.code == static_cast<std::int32_t>(ServerErrorCode::Conflict);
      if (!expected) {
        unexpected = true;
      }
    }
  };
  constexpr int kIterations = 60;
  std::vector<std::thread> threads;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    threads.emplace_back([&, seed] {
      std::mt19937 random(seed);
      for (int i = 0; i < kIterations; ++i) {
        switch (random() % 3) {
          case 0:
            tolerate([&] { manager_->UpsertRelay(Upsert("r", source_.BaseUrl())); });
            break;
          case 1:
            tolerate([&] { manager_->DeleteRelay("r"); });
            break;
          default:
            tolerate([&] { manager_->GetRelay("r"); });
            break;
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kIterations / 4; ++i) {
      manager_->Stop();
      manager_->Start(serverBaseUrl_, listenerIp_);
    }
  });
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_FALSE(unexpected);

  manager_->UpsertRelay(Upsert("r", source_.BaseUrl()));
  ASSERT_TRUE(WaitUntil([&] { return manager_->GetRelay("r").status == StreamRelayStatus::Running; }));
  manager_->Stop();
  const std::size_t opened = peer_.ConnectionCount();
  EXPECT_TRUE(peer_.WaitForEndedConnectionCount(opened, 20s)) << opened << " connections opened";
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::server
