#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/streams/relay_trace.h"

namespace nuvesta::distributed::runtime::server {

// The envelopes that relays have published into one stream of this server, by origin (the first hop of an
// envelope's trace) and sequence: each is published once, however many paths of relays bring it. Per origin it keeps
// the highest sequence and which of the kSequencesPerOrigin before it came; for at most kMaxOrigins origins, the one
// heard from longest ago forgotten for a new one. Safe from any thread.
class RelayOriginWindow {
 public:
  // Far more envelopes than one path of relays falls behind another: a copy that comes later than this counts as
  // seen.
  static constexpr std::size_t kSequencesPerOrigin = 1024;
  // Streams that feed one stream through relays, directly or through others.
  static constexpr std::size_t kMaxOrigins = 64;

  // Whether an envelope with this history is published: true for the first copy of an origin and sequence, and for
  // an envelope without either (published by a program here, or by a source that numbers nothing); false for a
  // copy seen already, or one older than the origin's window.
  bool Admit(const RelayHistory& history);

 private:
  struct Origin {
    RelayHop hop;
    std::uint64_t highest = 0;
    // Bit i: sequence highest - i came.
    std::bitset<kSequencesPerOrigin> seen;
    std::uint64_t lastHeard = 0;
  };

  // Under the mutex.
  Origin& Find(const RelayHop& hop, std::uint64_t sequence);
  static bool AdmitSequence(Origin& origin, std::uint64_t sequence);

  std::mutex mutex_;
  std::vector<Origin> origins_;
  std::uint64_t heard_ = 0;
};

// The windows of this server's streams that relays publish into, one per stream, shared by every relay that
// publishes there and gone with the last of them. Safe from any thread.
class RelayOriginWindows {
 public:
  std::shared_ptr<RelayOriginWindow> For(const std::string& streamName);

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<RelayOriginWindow>> windows_;
};

}  // namespace nuvesta::distributed::runtime::server
