#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "web/server/server_application.h"
#include "web/server/server_context.h"

namespace boost::asio {
class io_context;
}

namespace nuvesta::distributed::web {

// One listening socket and the HTTP connections it accepts. Each connection reads a request, hands it to the
// handler pool for routing, writes the answer and keeps the connection for the next request, or passes the
// socket on to a WebSocket session after an upgrade.
class HttpListener {
 public:
  // Binds and listens at once; a host that is not an IP address throws std::invalid_argument, a failure to
  // bind or listen std::runtime_error.
  HttpListener(boost::asio::io_context& io, const std::string& host, std::uint16_t port,
               std::shared_ptr<ServerContext> context);
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // The bound address; port 0 has become the port that the system chose.
  ListenerAddress Address() const;

  void StartAccepting();
  // Stops accepting; safe from any thread while the network threads run.
  void Close();

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace nuvesta::distributed::web
