#pragma once

#include <cstdint>

namespace nuvesta::distributed::web {
class ServerApplication;
}

namespace nuvesta::distributed::runtime::server {

class NuvestaServer;

// The process's one HTTP host, made on first use. It runs once: its routes are registered once per process and it
// serves the one server lifetime.
web::ServerApplication& ProcessHttpHost();

// The process's one server lifetime: the HTTP host that serves the routes exists once per process.
enum class ServerLifetime : std::int32_t {
  Idle = 0,    // no server has started
  Active = 1,  // a server holds the slot
  Ended = 2,   // the lifetime is spent; a process never leaves this state
};

// The server that the routes, advices and WebSocket endpoints serve, or null. Every request reads it first.
NuvestaServer* GetActiveServer();

// Makes the server the active one. Throws std::runtime_error once the lifetime has ended, and while another server
// holds the slot; the same server may claim it again.
void ClaimActiveServer(NuvestaServer* server);
// Frees the slot held by this server: Active goes back to Idle.
void ReleaseActiveServer(const NuvestaServer* server);
// Frees the slot held by this server and ends the process's server lifetime.
void EndServerLifetime(const NuvestaServer* server);

ServerLifetime CurrentServerLifetime();

// Marks the calling thread, while the object lives, as doing the HTTP host's work: a route, an advice or a
// WebSocket callback. The host waits for such work when it ends, so that work must not wait for the host.
class ServerCallbackScope {
 public:
  ServerCallbackScope();
  ~ServerCallbackScope();
  ServerCallbackScope(const ServerCallbackScope&) = delete;
  ServerCallbackScope& operator=(const ServerCallbackScope&) = delete;
};

bool IsInServerCallback();

// Whether the routes have been registered with the HTTP host, which happens once per process.
bool HandlersRegistered();
void MarkHandlersRegistered();

}  // namespace nuvesta::distributed::runtime::server
