// Relays across real servers: rings and meshes of two and three servers, each in a process of its own on its own
// loopback address at one port, inside a network namespace of the test's own. An envelope goes once round a ring,
// whatever the order in which its relays were made and whatever names its hosts and streams carry, reaches each
// stream of a mesh once, and the servers fall idle; a chain delivers every envelope, identical ones too.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "contracts/json_helpers.h"
#include "server/nuvesta_server.h"
#include "tests/support/network_namespace.h"
#include "tests/support/plain_http_client.h"
#include "tests/support/subprocess_runner.h"
#include "tests/support/wait_until.h"

namespace nuvesta::distributed::runtime::server {
namespace {

using namespace std::chrono_literals;
using test_support::PlainHttpClient;
using test_support::PlainHttpResponse;
using test_support::Subprocess;
using test_support::WaitUntil;
using test_support::WebSocketTestPeer;

// The namespace is the test's own, so every server can take the same port on its own address.
constexpr std::uint16_t kPort = 18080;
constexpr std::uint16_t kHeartbeatPort = 18081;
constexpr int kServerLifetimeMs = 120'000;
// What an envelope that goes round for ever shows within the window: each server relays it many times a second.
constexpr auto kQuietWindow = 3s;
// CPU time that a server may spend in the window, in clock ticks (10 ms each): heartbeats and pings take next to
// none, a ring of relays a good part of a core.
constexpr long kIdleTicks = 30;

// A NuvestaServer in a child process (a process hosts one server lifetime) on host:kPort, until the object goes.
class ServerProcess {
 public:
  explicit ServerProcess(std::string host) : host_(std::move(host)), process_(Start(host_)) {
    if (!process_->WaitForStandardOutput("listening", 30s)) {
      throw std::runtime_error("the server on " + host_ + " did not start: " + process_->StandardError());
    }
  }

  const std::string& Host() const { return host_; }
  std::string BaseUrl(const std::string& spelling) const { return "http://" + spelling + ":" + std::to_string(kPort); }
  std::string BaseUrl() const { return BaseUrl(host_); }

  PlainHttpResponse Request(const std::string& method, const std::string& target, const std::string& body = {}) const {
    return PlainHttpClient(host_, kPort).Request(method, target, {{"Content-Type", "application/json"}}, body);
  }

  // User and system CPU time of the whole process so far, in clock ticks.
  long CpuTicks() const {
    std::ifstream file("/proc/" + std::to_string(process_->Pid()) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The fields after the command name, which ends with the last ")": state is the 3rd, utime the 14th.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skipped;
    for (int field = 3; field < 14; ++field) {
      fields >> skipped;
    }
    long user = 0;
    long system = 0;
    fields >> user >> system;
    return user + system;
  }

 private:
  static std::unique_ptr<Subprocess> Start(const std::string& host) {
    test_support::SubprocessOptions options;
    options.keepStandardInputOpen = true;
    return Subprocess::StartFunction(
        [host] {
          NuvestaServerOptions serverOptions;
          serverOptions.host = host;
          serverOptions.port = kPort;
          serverOptions.nodeName = "server-" + host;
          serverOptions.heartbeatTransport = heartbeats::HeartbeatTransport::Loopback;
          serverOptions.heartbeatPort = kHeartbeatPort;
          NuvestaServer server(serverOptions);
          server.Start();
          std::cout << "listening" << std::endl;
          // Until the test ends (it closes standard input, or kills the process), two minutes at most.
          pollfd input{STDIN_FILENO, POLLIN, 0};
          ::poll(&input, 1, kServerLifetimeMs);
          server.Stop();
          return 0;
        },
        options);
  }

  std::string host_;
  std::unique_ptr<Subprocess> process_;
};

struct Relay {
  const ServerProcess* on;
  std::string name;
  std::string sourceBaseUri;
  std::string sourceStream;
  std::string destinationStream;
};

void PutRelay(const Relay& relay) {
  Json::Value body(Json::objectValue);
  body["sourceBaseUri"] = relay.sourceBaseUri;
  body["sourceStreamName"] = relay.sourceStream;
  body["destinationStreamName"] = relay.destinationStream;
  body["mode"] = "ephemeral";
  const PlainHttpResponse answer =
      relay.on->Request("PUT", "/__nuvesta/relays/" + relay.name, contracts::WriteJson(body));
  EXPECT_EQ(answer.status, 200) << relay.name << ": " << answer.body;
}

bool IsRunning(const Relay& relay) {
  const PlainHttpResponse answer = relay.on->Request("GET", "/__nuvesta/relays/" + relay.name);
  return answer.status == 200 && contracts::ParseJsonObject(answer.body)["status"].asString() == "running";
}

// Makes the relays one after the other in the order given, or all at the same moment, and waits until they run.
void MakeRelays(const std::vector<Relay>& relays, bool atOnce) {
  if (atOnce) {
    std::vector<std::thread> putting;
    for (const Relay& relay : relays) {
      putting.emplace_back([&relay] { PutRelay(relay); });
    }
    for (std::thread& thread : putting) {
      thread.join();
    }
  } else {
    for (const Relay& relay : relays) {
      PutRelay(relay);
    }
  }
  for (const Relay& relay : relays) {
    EXPECT_TRUE(WaitUntil([&] { return IsRunning(relay); })) << relay.name;
  }
}

std::string Envelope(const std::string& streamName, const Json::Value& payload, const std::string& timestamp = {}) {
  Json::Value envelope(Json::objectValue);
  envelope["streamName"] = streamName;
  envelope["payloadType"] = "RingProbe";
  envelope["payload"] = payload;
  envelope["source"] = "ring-test";
  if (!timestamp.empty()) {
    envelope["timestamp"] = timestamp;
  }
  return contracts::WriteJson(envelope);
}

void Publish(const ServerProcess& server, const std::string& streamName, const std::string& envelope) {
  EXPECT_EQ(server.Request("POST", "/stream/" + streamName, envelope).status, 200) << server.Host();
}

// A reader of one stream of one server, as any client reads it.
class StreamReader {
 public:
  StreamReader(const ServerProcess& server, const std::string& streamName)
      : name_(server.Host() + "/" + streamName), peer_(server.Host(), kPort, "/ws/" + streamName) {}

  const std::string& Name() const { return name_; }

  // The next `count` messages; fewer when they do not come.
  std::vector<std::string> Read(std::size_t count) {
    std::vector<std::string> messages;
    while (messages.size() < count) {
      std::optional<test_support::WebSocketTestMessage> message = peer_.Read(20s);
      if (!message) {
        break;
      }
      messages.push_back(std::move(message->data));
    }
    return messages;
  }

  // A message that arrives within the time, if any.
  std::optional<std::string> ReadAnother(std::chrono::milliseconds within) {
    std::optional<test_support::WebSocketTestMessage> message = peer_.Read(within);
    return message ? std::optional(message->data) : std::nullopt;
  }

 private:
  std::string name_;
  WebSocketTestPeer peer_;
};

// A stream of one server.
using StreamAt = std::pair<const ServerProcess*, std::string>;

std::deque<StreamReader> ReadersOf(const std::vector<StreamAt>& streams) {
  std::deque<StreamReader> readers;
  for (const auto& [server, streamName] : streams) {
    readers.emplace_back(*server, streamName);
  }
  return readers;
}

// Three servers, on 127.0.0.1, 127.0.0.2 and 127.0.0.3.
struct ThreeServers {
  const ServerProcess a{"127.0.0.1"};
  const ServerProcess b{"127.0.0.2"};
  const ServerProcess c{"127.0.0.3"};
};

// The "n" of each probe, in the order of arrival.
std::vector<int> ProbeNumbers(const std::vector<std::string>& messages) {
  std::vector<int> numbers;
  for (const std::string& message : messages) {
    numbers.push_back(contracts::ParseJsonObject(message)["payload"]["n"].asInt());
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// After each reader has had what it expects, nothing more arrives in the quiet window, and the servers spend almost
// no CPU time in it. The window always lasts its full time, so that the servers' CPU time is measured over it.
void ExpectQuietAndIdle(std::deque<StreamReader>& readers, const std::vector<const ServerProcess*>& servers) {
  std::vector<long> ticksBefore;
  for (const ServerProcess* server : servers) {
    ticksBefore.push_back(server->CpuTicks());
  }
  const auto windowEnd = std::chrono::steady_clock::now() + kQuietWindow;
  std::size_t lateArrivals = 0;
  for (auto now = std::chrono::steady_clock::now(); now < windowEnd; now = std::chrono::steady_clock::now()) {
    if (readers.front().ReadAnother(std::chrono::duration_cast<std::chrono::milliseconds>(windowEnd - now))) {
      ++lateArrivals;
    }
  }
  EXPECT_EQ(lateArrivals, 0u) << readers.front().Name();
  for (std::size_t i = 0; i < servers.size(); ++i) {
    EXPECT_LT(servers[i]->CpuTicks() - ticksBefore[i], kIdleTicks) << servers[i]->Host() << " stayed busy";
  }
  // Each reader receives on a thread of its own: the window has passed for the others too.
  for (StreamReader& reader : readers) {
    const std::optional<std::string> more = reader.ReadAnother(10ms);
    EXPECT_FALSE(more.has_value()) << reader.Name() << " received " << more.value_or("");
  }
}

// Publishes probes 0 to 9 in turn on the streams given, and expects every reader to receive each probe once.
void ExpectEachProbeOnceAtEveryReader(const std::vector<StreamAt>& publishers,
                                      std::deque<StreamReader>& readers) {
  constexpr int kProbes = 10;
  for (int n = 0; n < kProbes; ++n) {
    const auto& [server, streamName] = publishers[static_cast<std::size_t>(n) % publishers.size()];
    Json::Value payload(Json::objectValue);
    payload["n"] = n;
    Publish(*server, streamName, Envelope(streamName, payload));
  }
  const std::vector<int> each = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (StreamReader& reader : readers) {
    EXPECT_EQ(ProbeNumbers(reader.Read(kProbes)), each) << reader.Name();
  }
}

// The servers run in processes forked from the test, which has threads of its own by then; ThreadSanitizer cannot
// start threads in such a process, so it sees relays across servers only through the tests of one server.
class RelayRingTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start the servers' threads in a process forked from a threaded one";
#endif
  }
};

struct TwoServerRing {
  std::string what;
  bool atOnce;
  bool aFirst;
  // A's stream and B's stream: B relays A's into its own, A relays B's into its own.
  std::string aStream;
  std::string bStream;
  // How each server names the other.
  std::string aAsNamedByB;
  std::string bAsNamedByA;
};

// The simplest ring: two servers that each relay the other's stream. Probes published at either end reach
// each end once.
void ExpectTwoServerRingsCarryEachEnvelopeOnce(const std::vector<TwoServerRing>& rings) {
  NUVESTA_RUN_IN_NETWORK_NAMESPACE(
      [&] {
        const ServerProcess a("127.0.0.1");
        const ServerProcess b("127.0.0.2");
        int made = 0;
        for (const TwoServerRing& ring : rings) {
          SCOPED_TRACE(ring.what);
          const std::string suffix = std::to_string(made++);
          const Relay onB{&b, "from-a-" + suffix, a.BaseUrl(ring.aAsNamedByB), ring.aStream, ring.bStream};
          const Relay onA{&a, "from-b-" + suffix, b.BaseUrl(ring.bAsNamedByA), ring.bStream, ring.aStream};
          MakeRelays(ring.aFirst ? std::vector<Relay>{onA, onB} : std::vector<Relay>{onB, onA}, ring.atOnce);
          std::deque<StreamReader> readers = ReadersOf({{&a, ring.aStream}, {&b, ring.bStream}});
          ExpectEachProbeOnceAtEveryReader({{&a, ring.aStream}, {&b, ring.bStream}}, readers);
          ExpectQuietAndIdle(readers, {&a, &b});
        }
      },
      100s);
}

TEST_F(RelayRingTest, TwoServersRelayingEachOthersStreamPassEachEnvelopeOnceWhicheverRelayCameFirst) {
  ExpectTwoServerRingsCarryEachEnvelopeOnce({
      {"B's relay first", false, false, "ring", "ring", "127.0.0.1", "127.0.0.2"},
      {"A's relay first", false, true, "ring-2", "ring-2", "127.0.0.1", "127.0.0.2"},
  });
}

TEST_F(RelayRingTest, TwoServersRelayingEachOthersStreamPassEachEnvelopeOnceWhenBothRelaysAreMadeAtOnce) {
  ExpectTwoServerRingsCarryEachEnvelopeOnce({
      {"both at once", true, true, "ring", "ring", "127.0.0.1", "127.0.0.2"},
      {"renamed streams, other spellings of the hosts", true, true, "s2", "s1", "localhost", "2130706434"},
  });
}

// A ring of three servers, each stream with a name of its own: A.a -> B.b -> C.c -> A.a.
TEST_F(RelayRingTest, ARingOfThreeServersPassesEachEnvelopeOnceRound) {
  NUVESTA_RUN_IN_NETWORK_NAMESPACE(
      [&] {
        const ThreeServers servers;
        const auto& [a, b, c] = servers;
        MakeRelays({{&b, "from-a", a.BaseUrl(), "a", "b"},
                    {&c, "from-b", b.BaseUrl("0x7f000002"), "b", "c"},
                    {&a, "from-c", c.BaseUrl(), "c", "a"}},
                   true);
        const std::vector<StreamAt> streams = {{&a, "a"}, {&b, "b"}, {&c, "c"}};
        std::deque<StreamReader> readers = ReadersOf(streams);
        ExpectEachProbeOnceAtEveryReader(streams, readers);
        ExpectQuietAndIdle(readers, {&a, &b, &c});
      },
      100s);
}

// A mesh: each of three servers mirrors both others' stream "m" into its own (six relays), so each "m" can be reached
// by several paths. Each envelope reaches each server once, and none comes back to where it was published.
TEST_F(RelayRingTest, ThreeServersMirroringEachOthersStreamReceiveEachEnvelopeOnce) {
  NUVESTA_RUN_IN_NETWORK_NAMESPACE(
      [&] {
        const ThreeServers servers;
        const std::vector<const ServerProcess*> all = {&servers.a, &servers.b, &servers.c};
        std::vector<Relay> relays;
        for (const ServerProcess* on : all) {
          for (const ServerProcess* from : all) {
            if (from != on) {
              relays.push_back({on, "from-" + from->Host(), from->BaseUrl(), "m", "m"});
            }
          }
        }
        MakeRelays(relays, true);
        std::deque<StreamReader> readers = ReadersOf({{&servers.b, "m"}, {&servers.c, "m"}, {&servers.a, "m"}});
        ExpectEachProbeOnceAtEveryReader({{&servers.a, "m"}}, readers);
        ExpectQuietAndIdle(readers, all);
      },
      100s);
}

// A mesh of streams between two servers: every a<i> of A is relayed into every b<j> of B and back (18 relays).
// Probes published on A's a0 reach every stream of both servers once.
TEST_F(RelayRingTest, TwoServersRelayingEveryStreamIntoEveryOtherStreamDeliverEachEnvelopeOncePerStream) {
  constexpr int kStreamsPerServer = 3;
  NUVESTA_RUN_IN_NETWORK_NAMESPACE(
      [&] {
        const ServerProcess a("127.0.0.1");
        const ServerProcess b("127.0.0.2");
        std::vector<Relay> relays;
        std::vector<StreamAt> streams;
        for (int i = 0; i < kStreamsPerServer; ++i) {
          const std::string ai = "a" + std::to_string(i);
          streams.push_back({&a, ai});
          streams.push_back({&b, "b" + std::to_string(i)});
          for (int j = 0; j < kStreamsPerServer; ++j) {
            const std::string bj = "b" + std::to_string(j);
            relays.push_back({&b, ai + "-to-" + bj, a.BaseUrl(), ai, bj});
            relays.push_back({&a, bj + "-to-" + ai, b.BaseUrl(), bj, ai});
          }
        }
        MakeRelays(relays, true);
        std::deque<StreamReader> readers = ReadersOf(streams);
        ExpectEachProbeOnceAtEveryReader({{&a, "a0"}}, readers);
        ExpectQuietAndIdle(readers, {&a, &b});
      },
      100s);
}

// No ring: A.pose -> B.pose -> C.pose, and B.pose -> A.back, which passes through A a second time on another
// stream. A steady value gives byte-identical envelopes many times a second; every one of them arrives.
TEST_F(RelayRingTest, AChainDeliversEveryEnvelopeIdenticalOnesToo) {
  NUVESTA_RUN_IN_NETWORK_NAMESPACE(
      [&] {
        const ThreeServers servers;
        const auto& [a, b, c] = servers;
        MakeRelays({{&b, "from-a", a.BaseUrl(), "pose", "pose"},
                    {&c, "from-b", b.BaseUrl(), "pose", "pose"},
                    {&a, "back", b.BaseUrl(), "pose", "back"}},
                   false);
        std::deque<StreamReader> readers = ReadersOf({{&b, "pose"}, {&c, "pose"}, {&a, "back"}});
        Json::Value steady(Json::objectValue);
        steady["x"] = 1.5;
        const std::string envelope = Envelope("pose", steady, "2026-01-01T00:00:00Z");
        constexpr std::size_t kCopies = 10;
        for (std::size_t i = 0; i < kCopies; ++i) {
          Publish(a, "pose", envelope);
        }
        for (StreamReader& reader : readers) {
          const std::vector<std::string> received = reader.Read(kCopies);
          EXPECT_EQ(received.size(), kCopies) << reader.Name();
          for (const std::string& message : received) {
            EXPECT_EQ(contracts::ParseJsonObject(message)["payload"], steady) << reader.Name();
          }
        }
        ExpectQuietAndIdle(readers, {&a, &b, &c});
      },
      100s);
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::server
