#include "server/relays/relay_origin_window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace nuvesta::distributed::runtime::server {
namespace {

// An envelope that started its way through relays on `streamName` of `serverId`, with its number there.
RelayHistory From(const std::string& serverId, const std::string& streamName, std::uint64_t sequence) {
  return {{{serverId, streamName}, {"hop", "copy"}}, sequence};
}

// Each step in turn on one window: whether the envelope is published.
TEST(RelayOriginWindowTest, EachOriginAndSequenceIsPublishedOnceAndOnlyWithinTheWindow) {
  constexpr std::uint64_t kWindow = RelayOriginWindow::kSequencesPerOrigin;
  const struct {
    const char* what;
    RelayHistory history;
    bool published;
  } steps[] = {
      {"the first of an origin", From("a", "m", 10), true},
      {"the same again, by another path", From("a", "m", 10), false},
      {"the same number from another stream of that server", From("a", "other", 10), true},
      {"the same number from another server", From("b", "m", 10), true},
      {"a later one", From("a", "m", 12), true},
      {"the first again, after it", From("a", "m", 10), false},
      {"one that was skipped, late", From("a", "m", 11), true},
      {"that one again", From("a", "m", 11), false},
      {"one before the first", From("a", "m", 9), true},
      {"far ahead", From("a", "m", 10 + 2 * kWindow), true},
      {"the last in the window behind it", From("a", "m", 10 + kWindow + 1), true},
      {"that one again", From("a", "m", 10 + kWindow + 1), false},
      {"just older than the window, never seen", From("a", "m", 10 + kWindow), false},
      {"much older", From("a", "m", 12), false},
      {"no number: a source that numbers nothing", RelayHistory{{{"a", "m"}}, std::nullopt}, true},
      {"the same again", RelayHistory{{{"a", "m"}}, std::nullopt}, true},
      {"no trace: published by a program", RelayHistory{{}, 10}, true},
      {"the same again", RelayHistory{{}, 10}, true},
  };
  RelayOriginWindow window;
  for (const auto& step : steps) {
    EXPECT_EQ(window.Admit(step.history), step.published) << step.what;
  }
}

// Past kMaxOrigins the origin heard from longest ago is forgotten: its next envelope counts as new. The others keep
// their windows.
TEST(RelayOriginWindowTest, PastTheBoundTheOriginHeardFromLongestAgoIsForgotten) {
  RelayOriginWindow window;
  const auto origin = [](std::size_t i) { return "server-" + std::to_string(i); };
  for (std::size_t i = 0; i < RelayOriginWindow::kMaxOrigins; ++i) {
    ASSERT_TRUE(window.Admit(From(origin(i), "m", 1)));
  }
  ASSERT_TRUE(window.Admit(From(origin(0), "m", 2)));  // server-1 is now the one heard from longest ago
  ASSERT_TRUE(window.Admit(From("newcomer", "m", 1)));
  EXPECT_TRUE(window.Admit(From(origin(1), "m", 1))) << "forgotten";
  EXPECT_FALSE(window.Admit(From(origin(0), "m", 2)));
  EXPECT_FALSE(window.Admit(From("newcomer", "m", 1)));
  // server-1 came back in the place of server-2, the next heard from longest ago.
  EXPECT_FALSE(window.Admit(From(origin(3), "m", 1)));
  EXPECT_TRUE(window.Admit(From(origin(2), "m", 1))) << "forgotten in turn";
}

// Relays into one stream share its window while any of them lives; a stream's window goes with its last relay.
TEST(RelayOriginWindowTest, RelaysIntoOneStreamShareItsWindow) {
  RelayOriginWindows windows;
  std::shared_ptr<RelayOriginWindow> first = windows.For("m");
  const std::shared_ptr<RelayOriginWindow> second = windows.For("m");
  EXPECT_EQ(first, second);
  EXPECT_NE(windows.For("other"), first);
  ASSERT_TRUE(first->Admit(From("a", "m", 1)));
  EXPECT_FALSE(second->Admit(From("a", "m", 1)));
  first.reset();
  EXPECT_EQ(windows.For("m"), second) << "one relay into m still runs";
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::server
