#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

// Included by web/'s own sources only: it brings Beast in.
namespace nuvesta::distributed::web {

// Hands the buffered bytes of a message's body to its parser, at most `window` bytes at a time, and consumes what it
// takes. What the parser leaves of them is the start of a chunk line (with its extensions) or of the trailer fields
// after the last chunk, which it parses only once their end has come: like the header, each must end within the
// window, else what a message holds, and the work of parsing it in one go, would have no bound. False when one does
// not; error is the parser's last (need_more while the message is not complete).
template <class Parser, class Buffer>
bool PutWithinWindow(Parser& parser, Buffer& buffer, std::size_t window, boost::system::error_code& error) {
  while (!parser.is_done() && buffer.size() != 0) {
    const std::size_t available = buffer.size();
    const std::size_t offered = std::min(available, window);
    const std::size_t taken = parser.put(boost::asio::const_buffer(buffer.data().data(), offered), error);
    buffer.consume(taken);
    if ((error && error != boost::beast::http::error::need_more) || offered == available) {
      return true;
    }
    if (taken == 0) {
      return false;
    }
  }
  return true;
}

}  // namespace nuvesta::distributed::web
