#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "heartbeats/heartbeat_datagram.h"
#include "heartbeats/heartbeat_transport.h"

namespace nuvesta::distributed::heartbeats {

struct HeartbeatAdvertiserOptions {
  // Called on the advertiser's thread before every datagram. Whatever it throws skips that one datagram.
  std::function<HeartbeatAdvertisement()> advertisementProvider;
  std::string multicastAddress;  // the group, dotted; used only with Multicast
  std::uint16_t port = 0;        // destination port
  std::int32_t intervalMs = 0;   // pause between datagrams; > 0
  std::int32_t ttlMs = 0;        // validity announced in every datagram; > 0
  HeartbeatTransport transport = HeartbeatTransport::Multicast;
};

// Throws std::invalid_argument at the first failed check.
void ValidateAdvertiserOptions(const HeartbeatAdvertiserOptions& options);

// Sends a heartbeat at once and then every intervalMs, from a thread of its own, until stopped. Each datagram
// carries this advertiser's random instance id and the next sequence number (1 first); a number is used up only
// when its datagram was handed to the system.
class HeartbeatAdvertiser {
 public:
  // Throws std::invalid_argument for bad options, std::runtime_error when the socket cannot be set up;
  // no thread is left running then.
  explicit HeartbeatAdvertiser(HeartbeatAdvertiserOptions options);
  ~HeartbeatAdvertiser();

  HeartbeatAdvertiser(const HeartbeatAdvertiser&) = delete;
  HeartbeatAdvertiser& operator=(const HeartbeatAdvertiser&) = delete;

  // Ends the current wait at once and joins the thread; later calls do nothing. Never call it from the provider.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nuvesta::distributed::heartbeats
