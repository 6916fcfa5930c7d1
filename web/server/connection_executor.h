#pragma once

// Included by web/'s own sources only: it brings Asio in.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "web/server/server_context.h"

namespace nuvesta::distributed::web {

// Where a connection's handlers run: its own strand when several network threads share the I/O context, else the
// context itself, whose one thread already runs them one at a time.
inline boost::asio::any_io_executor ConnectionExecutor(boost::asio::io_context& io, const ServerContext& context) {
  if (context.oneNetworkThread) {
    return io.get_executor();
  }
  return boost::asio::make_strand(io);
}

}  // namespace nuvesta::distributed::web
