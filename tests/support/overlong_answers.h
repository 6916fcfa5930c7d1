#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_http_server.h"

namespace nuvesta::distributed::test_support {

// What a hostile server may answer a client with: a chunked answer whose chunk line or trailer fields go on past any
// header limit, most of them never ended. The floods are made as they go out, so that the memory of the process that
// runs the fake server measures its client's.
struct OverlongAnswer {
  const char* what;
  CannedResponse response;
};

inline std::vector<OverlongAnswer> ChunkLinesAndTrailersPastTheHeaderLimit() {
  constexpr std::size_t kNeverEnded = 64 * 1024 * 1024;  // sent, and then nothing more
  const std::string start = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
  const auto raw = [](std::string body, Flood flood) {
    return CannedResponse{.body = std::move(body), .action = CannedResponse::Action::Raw, .flood = std::move(flood)};
  };
  return {
      {"many small trailer fields", raw(start + "0\r\n", {.piece = "X:\r\n", .bytes = kNeverEnded})},
      {"a megabyte of small trailer fields that ends",
       raw(start + "0\r\n", {.piece = "X:\r\n", .bytes = 1024 * 1024, .end = "\r\n"})},
      {"one endless trailer field", raw(start + "0\r\nX-T: ", {.piece = "a", .bytes = kNeverEnded})},
      {"a chunk line of endless extensions", raw(start + "5", {.piece = ";e=v", .bytes = kNeverEnded})},
  };
}

}  // namespace nuvesta::distributed::test_support
