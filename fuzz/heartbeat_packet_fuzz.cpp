// Heartbeat datagrams as any host on the network can send them; what is accepted must read back from its own
// datagram form.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "contracts/json_helpers.h"
#include "fuzz/fuzz_support.h"
#include "heartbeats/heartbeat_datagram.h"

using namespace nuvesta::distributed;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  heartbeats::HeartbeatPacket packet;
  try {
    packet = heartbeats::ParseHeartbeatPacket(fuzz::AsText(data, size));
  } catch (const std::invalid_argument&) {
    return 0;
  }
  const heartbeats::HeartbeatPacket again =
      heartbeats::ParseHeartbeatPacket(contracts::WriteJson(heartbeats::SerializeHeartbeatPacket(packet)));
  fuzz::Require(again == packet, "a heartbeat packet reads back from its datagram");
  return 0;
}
