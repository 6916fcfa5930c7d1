// Replies of a DTrack controller's command channel as any peer on port 50105 can send them, in pieces of any
// size: a reply ends at its NUL, never holds one, and never grows past the cap.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "dtrack_publisher/controller/dtrack_command_channel.h"
#include "fuzz/fuzz_support.h"

using namespace nuvesta::distributed;
using dtrack_publisher::DTrackReplyAssembler;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto cap = input.ConsumeIntegralInRange<std::size_t>(1, 64);
  DTrackReplyAssembler assembler(cap);
  std::string sent;
  DTrackReplyAssembler::Progress progress = DTrackReplyAssembler::Progress::Incomplete;
  while (input.remaining_bytes() > 0) {
    const std::string piece = input.ConsumeRandomLengthString(16);
    sent += piece;
    progress = assembler.Append(piece);
  }
  const std::size_t terminator = sent.find('\0');
  const bool completeInTime = terminator != std::string::npos && terminator + 1 <= cap;
  const bool overflowed = terminator == std::string::npos ? sent.size() >= cap : terminator + 1 > cap;
  if (progress == DTrackReplyAssembler::Progress::Complete) {
    fuzz::Require(completeInTime && assembler.Reply() == sent.substr(0, terminator),
                  "a complete reply is the text before the first NUL, within the cap");
  } else if (progress == DTrackReplyAssembler::Progress::Overflow) {
    fuzz::Require(overflowed && assembler.Reply().empty(), "an overflow happens only past the cap");
  } else {
    fuzz::Require(!completeInTime && !overflowed && assembler.Reply() == sent, "an incomplete reply keeps all it got");
  }
  return 0;
}
