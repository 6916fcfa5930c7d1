#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/fake_http_server.h"
#include "web/client/client_http.h"
#include "web/event_loop.h"
#include "web/target_address.h"

namespace nuvesta::distributed::web {
namespace {

using namespace std::chrono_literals;

TEST(TargetAddressTest, SpecialPurposeAddressesAreNamedAndOrdinaryOnesAreNot) {
  const struct {
    const char* host;
    std::optional<std::string> kind;
  } cases[] = {
      {"169.254.169.254", "link-local"},
      {"169.254.0.1", "link-local"},
      {"[fe80::1]", "link-local"},
      {"fe80::abcd%1", "link-local"},
      {"0.0.0.0", "unspecified"},
      {"0.1.2.3", "unspecified"},
      {"::", "unspecified"},
      {"[::]", "unspecified"},
      {"255.255.255.255", "broadcast"},
      {"224.0.0.1", "multicast"},
      {"239.255.71.13", "multicast"},
      {"ff02::1", "multicast"},
      {"::ffff:169.254.169.254", "link-local"},
      {"[::ffff:224.0.0.1]", "multicast"},
      // IPv6 forms that lead to the IPv4 address they carry: IPv4-compatible, NAT64 (the well-known prefix and the
      // local-use one), 6to4.
      {"::169.254.169.254", "link-local"},
      {"[::a9fe:a9fe]", "link-local"},
      {"::224.0.0.1", "multicast"},
      {"64:ff9b::a9fe:a9fe", "link-local"},
      {"64:ff9b::255.255.255.255", "broadcast"},
      {"64:ff9b:1::a9fe:a9fe", "link-local"},
      {"64:ff9b:1:abcd::e000:1", "multicast"},
      // The local-use prefix at each layout a translator may use: 169.254.169.254 at /48, /56 and /64, the
      // broadcast address at /48, a group at /64; only zero bits everywhere read as unspecified.
      {"64:ff9b:1:a9fe:a9:fe00:100:0", "link-local"},
      {"64:ff9b:1:a9:fe:a9fe::", "link-local"},
      {"64:ff9b:1:0:a9:fea9:fe00:0", "link-local"},
      {"64:ff9b:1:ffff:ff:ff00::", "broadcast"},
      {"64:ff9b:1:0:e0:0:100::", "multicast"},
      {"64:ff9b:1::", "unspecified"},
      {"64:ff9b:1::1", "unspecified"},
      {"2002:a9fe:a9fe::", "link-local"},
      {"2002:a9fe:a9fe:1::5", "link-local"},
      {"2002:0:1::", "unspecified"},
      // Loopback and LAN servers are what relays and attaches are for.
      {"127.0.0.1", std::nullopt},
      {"::1", std::nullopt},
      {"192.168.1.20", std::nullopt},
      {"10.0.0.5", std::nullopt},
      {"172.16.4.4", std::nullopt},
      {"169.253.255.255", std::nullopt},
      {"fd00::1", std::nullopt},
      {"::ffff:192.168.1.2", std::nullopt},
      {"::192.168.1.2", std::nullopt},
      {"64:ff9b::c000:201", std::nullopt},
      {"64:ff9b:1::c000:201", std::nullopt},
      {"64:ff9b:1:c000:2:100::", std::nullopt},
      {"2002:c000:201::1", std::nullopt},
      // Neither NAT64 prefix: 64:ff9b::/96 ends at bit 96, 64:ff9b:1::/48 at bit 48.
      {"64:ff9b:0:0:1::a9fe:a9fe", std::nullopt},
      {"64:ff9b:2::a9fe:a9fe", std::nullopt},
      {"2003:a9fe:a9fe::", std::nullopt},
      // Names are judged once resolved.
      {"localhost", std::nullopt},
      {"metadata.example", std::nullopt},
      {"2852039166", std::nullopt},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(SpecialPurposeAddressKind(row.host), row.kind) << row.host;
  }
}

// "0" is no address literal, but resolves to 0.0.0.0, which Linux connects to this machine: the rule holds for what a
// name resolves to, when the connection is made.
TEST(TargetAddressTest, AClientRefusesANameThatResolvesToASpecialPurposeAddress) {
  test_support::FakeHttpServer server;
  EventLoopThread loop("TargetAddressTest");
  loop.Run();
  const std::string url = "http://0:" + std::to_string(server.Port());
  HttpClientRequest request;
  request.target = "/probe";

  HttpClient refusing(loop.Loop(), url, TargetAddressRule::NoSpecialPurpose);
  EXPECT_EQ(refusing.SendRequestAndWait(request, 10s).result, RequestResult::RefusedAddress);
  EXPECT_TRUE(server.Requests().empty());

  HttpClient any(loop.Loop(), url);
  EXPECT_EQ(any.SendRequestAndWait(request, 10s).result, RequestResult::Ok);
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace nuvesta::distributed::web
