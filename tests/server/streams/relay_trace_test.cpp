/*
 * Tests MayRelayTo, which decides from an envelope's RelayTrace and the hop where this server
 * publishes it whether a relay reader may receive it.
 */
#include "server/streams/relay_trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvesta::distributed::runtime::server {
namespace {

// An envelope goes on to a relay reader unless it has been where the reader publishes, here included, and only while
// its trace has room for this server.
TEST(RelayTraceTest, AnEnvelopeGoesOnlyWhereItHasNotBeenAndOnlyWhileItsTraceHasRoom) {
  const RelayHop here{"this", "pose"};
  // A hop matches on server and stream together, so 'b' with 'pose' is allowed though 'b' with
  // 'copy' is in the trace.
  const RelayTrace twoHops = {{"a", "pose"}, {"b", "copy"}};
  // Builds a trace of distinct servers on 'pose' to probe the length limit: kMaxRelayHops - 1 hops
  // leave room, kMaxRelayHops do not.
  const auto full = [](std::size_t hops) {
    RelayTrace trace;
    for (std::size_t i = 0; i < hops; ++i) {
      trace.push_back({"server-" + std::to_string(i), "pose"});
    }
    return trace;
  };
  const struct {
    const char* what;
    RelayTrace trace;
    RelayHop reader;
    bool relayed;
  } cases[] = {
      {"published here, to another server", {}, {"other", "pose"}, true},
      {"published here, to another stream of this server", {}, {"this", "copy"}, true},
      {"published here, back to its own stream", {}, {"this", "pose"}, false},
      {"to a stream it came through", twoHops, {"b", "copy"}, false},
      {"to the first stream it was published on", twoHops, {"a", "pose"}, false},
      {"to another stream of a server it came through", twoHops, {"b", "pose"}, true},
      {"to a stream of that name on another server", twoHops, {"c", "copy"}, true},
      {"with room for this server", full(kMaxRelayHops - 1), {"other", "pose"}, true},
      {"with a full trace", full(kMaxRelayHops), {"other", "pose"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MayRelayTo(c.trace, here.serverId, here.streamName, c.reader), c.relayed) << c.what;
  }
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::server
