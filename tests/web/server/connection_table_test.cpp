#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "web/limits.h"
#include "web/server/server_context.h"

namespace nuvesta::distributed::web {
namespace {

constexpr std::size_t kGone = limits::kConnectionsGoneBeforeMemoryRelease;

// A table without limits that counts how often it reports a crowd gone.
struct CountingTable {
  CountingTable() {
    table.SetLimits(100000, 100000);
    table.SetOnCrowdLeft([this] { ++crowdsLeft; });
  }
  void Open(std::size_t count) {
    for (std::size_t index = 0; index < count; ++index) {
      ASSERT_EQ(table.Admit("10.0.0." + std::to_string(index % 8)), ConnectionTable::Admission::Admitted);
    }
    open += count;
  }
  void Close(std::size_t count) {
    for (std::size_t index = 0; index < count; ++index) {
      --open;
      table.Leave(ConnectionTable::Admission::Admitted, "10.0.0." + std::to_string(open % 8));
    }
  }
  ConnectionTable table;
  std::size_t open = 0;
  int crowdsLeft = 0;
};

TEST(ConnectionTableTest, ACrowdHasLeftOnceHalfOfTheHighestNumberAndAtLeastTheMinimumAreGone) {
  struct Case {
    std::size_t opened;
    std::size_t closed;
    int crowdsLeft;
  };
  const std::vector<Case> cases{
      {4 * kGone, 2 * kGone - 1, 0},  // not yet half
      {4 * kGone, 2 * kGone, 1},      // half
      {4 * kGone, 4 * kGone, 3},      // half, half of the rest, then the rest
      {kGone, kGone - 1, 0},          // all but one of a small number: too few
      {kGone, kGone, 1},              // all of the minimum
  };
  for (const Case& test : cases) {
    CountingTable counting;
    counting.Open(test.opened);
    counting.Close(test.closed);
    EXPECT_EQ(counting.crowdsLeft, test.crowdsLeft) << test.opened << " opened, " << test.closed << " closed";
  }
}

TEST(ConnectionTableTest, TheHighestNumberCountsFromTheLastCrowdThatLeft) {
  CountingTable counting;
  counting.Open(4 * kGone);
  counting.Close(2 * kGone);
  ASSERT_EQ(counting.crowdsLeft, 1);
  // Back up to the old highest number: a crowd is gone again only at half of it.
  counting.Open(2 * kGone);
  counting.Close(2 * kGone - 1);
  EXPECT_EQ(counting.crowdsLeft, 1);
  counting.Close(1);
  EXPECT_EQ(counting.crowdsLeft, 2);
}

}  // namespace
}  // namespace nuvesta::distributed::web
