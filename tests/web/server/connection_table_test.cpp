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

// A crowded address makes room from its own idle connections, never from another address's; only the server's own
// limit takes the longest idle connection of any address.
TEST(ConnectionTableTest, RoomIsMadeFromTheCrowdedAddresssOwnIdleConnections) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::size_t perAddressLimit;
    std::string closed;
  };
  const std::vector<Case> cases{
      {"the address's share is used up", 100, 2, "10.0.0.2 first"},
      {"the server's limit is reached", 3, 100, "10.0.0.1"},
  };
  for (const Case& test : cases) {
    ConnectionTable table;
    table.SetLimits(test.limit, test.perAddressLimit);
    std::vector<std::string> closed;
    const auto idle = [&](const std::string& address, const std::string& name) {
      ASSERT_EQ(table.Admit(address), ConnectionTable::Admission::Admitted) << test.name;
      table.Idle(address, [&closed, name] { closed.push_back(name); });
    };
    idle("10.0.0.1", "10.0.0.1");  // the longest idle of all
    idle("10.0.0.2", "10.0.0.2 first");
    idle("10.0.0.2", "10.0.0.2 second");
    EXPECT_EQ(table.Admit("10.0.0.2"), ConnectionTable::Admission::Admitted) << test.name;
    EXPECT_EQ(closed, std::vector<std::string>{test.closed}) << test.name;
  }
}

// Refusals still being answered are bounded: past the bound a connection is dropped without an answer, and each
// refusal answered makes room for the next one.
TEST(ConnectionTableTest, RefusalsUnderWayAreBoundedAndEachOneAnsweredMakesRoom) {
  ConnectionTable table;
  table.SetLimits(1, 1);
  ASSERT_EQ(table.Admit("10.0.0.1"), ConnectionTable::Admission::Admitted);
  for (std::size_t refusal = 0; refusal < limits::kMaxRefusingConnections; ++refusal) {
    ASSERT_EQ(table.Admit("10.0.0.2"), ConnectionTable::Admission::Refused) << refusal;
  }
  EXPECT_EQ(table.Admit("10.0.0.2"), ConnectionTable::Admission::Dropped);
  table.Leave(ConnectionTable::Admission::Dropped, "10.0.0.2");
  EXPECT_EQ(table.Admit("10.0.0.2"), ConnectionTable::Admission::Dropped) << "a dropped one frees no refusal";

  table.Leave(ConnectionTable::Admission::Refused, "10.0.0.2");
  EXPECT_EQ(table.Admit("10.0.0.1"), ConnectionTable::Admission::RefusedForAddress);
  EXPECT_EQ(table.Admit("10.0.0.2"), ConnectionTable::Admission::Dropped);
  for (std::size_t refusal = 0; refusal < limits::kMaxRefusingConnections; ++refusal) {
    table.Leave(ConnectionTable::Admission::Refused, "10.0.0.2");
  }
  EXPECT_EQ(table.Admit("10.0.0.2"), ConnectionTable::Admission::Refused);
}

}  // namespace
}  // namespace nuvesta::distributed::web
