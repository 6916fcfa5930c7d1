// An attach URL is read twice: by the server that checks it and by the client that then requests it. Every URL
// the server accepts must reach the same origin and target through the client.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "client/request_target.h"
#include "contracts/url_helpers.h"
#include "fuzz/fuzz_support.h"

using namespace nuvesta::distributed;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(fuzz::AsText(data, size));
  contracts::AbsoluteUri parsed;
  try {
    parsed = contracts::ParseAbsoluteUri(url);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  const std::string scheme = contracts::LowerCaseUrlScheme(url);
  if (scheme != "http" && scheme != "https") {
    return 0;
  }
  const auto [origin, target] = runtime::client::ResolveRequestTarget("http://127.0.0.1:1", url);
  fuzz::Require(contracts::ToLowerAscii(origin) == contracts::ToLowerAscii(parsed.origin),
                "the client requests the origin that the server accepted");
  fuzz::Require(target == parsed.pathAndQuery, "the client requests the target that the server accepted");
  return 0;
}
