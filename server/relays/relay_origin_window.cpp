/*
 * Publishes each relayed envelope once per stream by tracking, for each origin hop, a sliding
 * bitset window of sequences. It also hands out one window per stream name, shared while any
 * holder keeps it.
 */
#include "server/relays/relay_origin_window.h"

#include <algorithm>

namespace nuvesta::distributed::runtime::server {

bool RelayOriginWindow::Admit(const RelayHistory& history) {
  // Envelopes without a trace or a sequence skip the window and take no lock.
  if (history.trace.empty() || !history.sequence) {
    return true;
  }
  std::lock_guard lock(mutex_);
  return AdmitSequence(Find(history.trace.front(), *history.sequence), *history.sequence);
}

// A new origin takes the place of the one heard from longest ago once kMaxOrigins are kept; it starts with no
// sequence seen, at the one that comes first.
RelayOriginWindow::Origin& RelayOriginWindow::Find(const RelayHop& hop, std::uint64_t sequence) {
  const auto found =
      std::find_if(origins_.begin(), origins_.end(), [&](const Origin& origin) { return origin.hop == hop; });
  Origin* origin = nullptr;
  if (found != origins_.end()) {
    origin = &*found;
  } else {
    // A new origin either grows the vector or overwrites the origin with the smallest lastHeard.
    // It starts with highest equal to its first sequence and no bits set, so AdmitSequence sees
    // behind 0 and admits it.
    origin = origins_.size() < kMaxOrigins
                 ? &origins_.emplace_back()
                 : &*std::min_element(origins_.begin(), origins_.end(),
                                      [](const Origin& a, const Origin& b) { return a.lastHeard < b.lastHeard; });
    *origin = Origin{hop, sequence, {}, 0};
  }
  // heard_ is a counter that only grows and serves as the recency clock for eviction.
  origin->lastHeard = ++heard_;
  return *origin;
}

bool RelayOriginWindow::AdmitSequence(Origin& origin, std::uint64_t sequence) {
  if (sequence > origin.highest) {
    const std::uint64_t ahead = sequence - origin.highest;
    // Example: highest 10 with bit 0 set, then sequence 13 arrives. ahead is 3, the shift moves
    // 10's mark to bit 3, and bit 0 marks 13. An ahead of 1024 or more clears every bit.
    origin.seen = ahead < kSequencesPerOrigin ? origin.seen << ahead : std::bitset<kSequencesPerOrigin>();
    origin.highest = sequence;
    origin.seen.set(0);
    return true;
  }
  const std::uint64_t behind = origin.highest - sequence;
  // After that, sequence 10 gives behind 3, which is already set, so it is refused. Anything 1024
  // or more behind is refused unseen.
  if (behind >= kSequencesPerOrigin || origin.seen.test(behind)) {
    return false;
  }
  origin.seen.set(behind);
  return true;
}

std::shared_ptr<RelayOriginWindow> RelayOriginWindows::For(const std::string& streamName) {
  std::lock_guard lock(mutex_);
  // Expired entries are pruned on every call, so streams whose windows were released do not
  // accumulate.
  std::erase_if(windows_, [](const auto& entry) { return entry.second.expired(); });
  // operator[] inserts an empty weak_ptr for an unknown name, and lock() on it yields null.
  std::shared_ptr<RelayOriginWindow> window = windows_[streamName].lock();
  if (!window) {
    window = std::make_shared<RelayOriginWindow>();
    windows_[streamName] = window;
  }
  return window;
}

}  // namespace nuvesta::distributed::runtime::server
