#include "server/state/state_frame_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "contracts/json_helpers.h"

namespace nuvesta::distributed::runtime::server {
namespace {

contracts::StateSnapshot Version(const std::string& stateName, std::int64_t version) {
  Json::Value payload(Json::objectValue);
  payload["version"] = Json::Int64(version);
  return contracts::StateSnapshot(stateName, "Counter", payload, version, "", "2026-01-01T00:00:00Z");
}

TEST(StateFrameCache, OneVersionIsWrittenOnceWhileSomeSocketHoldsItsText) {
  StateFrameCache cache("node");
  std::shared_ptr<const std::string> first = cache.Encode(Version("a", 1));
  EXPECT_EQ(contracts::ParseJson(*first)["source"].asString(), "node");
  EXPECT_EQ(contracts::ParseJson(*first)["stateVersion"].asInt64(), 1);

  // The same version of the same state: the same bytes, not a copy.
  EXPECT_EQ(cache.Encode(Version("a", 1)).get(), first.get());
  // Another version or another state: text of its own.
  std::shared_ptr<const std::string> second = cache.Encode(Version("a", 2));
  EXPECT_EQ(contracts::ParseJson(*second)["stateVersion"].asInt64(), 2);
  const std::shared_ptr<const std::string> other = cache.Encode(Version("b", 2));
  EXPECT_EQ(contracts::ParseJson(*other)["stateName"].asString(), "b");
  EXPECT_EQ(cache.Encode(Version("b", 2)).get(), other.get());

  // Once no socket holds a text, the cache does not keep it alive: the next ask writes it again.
  const std::string expected = *second;
  const std::weak_ptr<const std::string> released = second;
  second.reset();
  EXPECT_TRUE(released.expired());
  EXPECT_EQ(*cache.Encode(Version("a", 2)), expected);
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::server
