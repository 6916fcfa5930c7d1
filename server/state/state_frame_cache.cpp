/*
 * Turns state snapshots into shared JSON text and reuses the text last written for a state name
 * while its version matches and some holder still keeps it alive. Encode looks up the table under
 * the mutex and writes the JSON outside it. It then records the new text and, from time to time,
 * sweeps out entries whose text has expired.
 */
#include "server/state/state_frame_cache.h"

#include <algorithm>
#include <utility>

#include "contracts/json_helpers.h"

namespace nuvesta::distributed::runtime::server {
namespace {

// The table is not swept below this size.
constexpr std::size_t kMinForgetSize = 64;

}  // namespace

StateFrameCache::StateFrameCache(std::string defaultSource)
    : defaultSource_(std::move(defaultSource)), forgetAtSize_(kMinForgetSize) {}

std::shared_ptr<const std::string> StateFrameCache::Encode(const contracts::StateSnapshot& snapshot) {
  {
    std::lock_guard lock(mutex_);
    const auto recent = recentByState_.find(snapshot.stateName);
    if (recent != recentByState_.end() && recent->second.stateVersion == snapshot.stateVersion) {
      if (std::shared_ptr<const std::string> text = recent->second.text.lock()) {
        return text;
      }
    }
  }
  // The lock is released for the write, so other states' lookups need not wait on a large payload.
  auto text = std::make_shared<const std::string>(
      contracts::WriteJson(contracts::StateSnapshotToJson(snapshot, defaultSource_)));
  std::lock_guard lock(mutex_);
  ForgetSentLocked();
  recentByState_.insert_or_assign(snapshot.stateName, Recent{snapshot.stateVersion, text});
  return text;
}

void StateFrameCache::ForgetSentLocked() {
  if (recentByState_.size() < forgetAtSize_) {
    return;
  }
  std::erase_if(recentByState_, [](const auto& entry) { return entry.second.text.expired(); });
  // For example, a sweep at 64 entries that leaves 40 live sets the next sweep at 80; one that
  // leaves 10 keeps it at 64.
  forgetAtSize_ = std::max(kMinForgetSize, 2 * recentByState_.size());
}

}  // namespace nuvesta::distributed::runtime::server
