#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "contracts/state_records.h"

namespace nuvesta::distributed::runtime::server {

// The wire form of state versions for state sockets: the snapshot JSON text. Every socket of a state receives the
// same version, so its text is written once and shared, instead of once per socket. Safe from any thread.
class StateFrameCache {
 public:
  // The source written into snapshots that carry none.
  explicit StateFrameCache(std::string defaultSource);

  // The text of this version of the state: the one already written while some socket still holds it, else a new
  // one. Two threads asking for a version at once may both write it; each gets a complete text.
  std::shared_ptr<const std::string> Encode(const contracts::StateSnapshot& snapshot);

 private:
  // The last version written for a state. Weak: the cache keeps no text alive by itself.
  struct Recent {
    std::int64_t stateVersion = 0;
    std::weak_ptr<const std::string> text;
  };

  // With the lock held: forgets the states whose text no socket holds any more, once the table has doubled since
  // the last time, so that the table follows the states being sent rather than every state ever sent.
  void ForgetSentLocked();

  const std::string defaultSource_;
  std::mutex mutex_;
  std::unordered_map<std::string, Recent> recentByState_;
  std::size_t forgetAtSize_;
};

}  // namespace nuvesta::distributed::runtime::server
