#include "publisher_infrastructure/first_failure.h"

#include <gtest/gtest.h>

namespace nuvesta::distributed::publisher_infrastructure {
namespace {

TEST(FirstFailure, KeepsTheFirstTextOfTwoFailures) {
  FirstFailure failure;
  EXPECT_FALSE(failure.HasFailed());
  EXPECT_EQ(failure.Text(), "");

  failure.Record("DTrack network gone");
  failure.Record("a consequence of it");

  EXPECT_TRUE(failure.HasFailed());
  EXPECT_EQ(failure.Text(), "DTrack network gone");
}

// An exception without a text is still a failure: the main loop must not go on waiting as if all were well.
TEST(FirstFailure, AnEmptyTextStillCountsAsAFailureAndStaysFirst) {
  FirstFailure failure;
  failure.Record("");
  failure.Record("later");

  EXPECT_TRUE(failure.HasFailed());
  EXPECT_EQ(failure.Text(), "");
}

}  // namespace
}  // namespace nuvesta::distributed::publisher_infrastructure
