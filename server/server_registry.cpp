/*
 * Keeps the process's single server slot in one mutex-guarded record made on first use: the active
 * server, the lifetime state and whether the routes are registered. A thread-local counter marks
 * threads that are doing the host's callback work. A server claims the slot and then either
 * releases it, which turns Active back to Idle so another server may claim it, or ends the
 * lifetime, after which every claim throws. Route handlers read the slot on each request, while
 * the HTTP host is a separate static made on first use.
 */
#include "server/server_registry.h"

#include <mutex>
#include <stdexcept>

#include "web/server/server_application.h"

namespace nuvesta::distributed::runtime::server {
namespace {

// Every field is read and written only while registryMutex is held, since each accessor below
// locks it.
struct ProcessRegistry {
  std::mutex registryMutex;
  NuvestaServer* activeServer = nullptr;
  ServerLifetime lifetime = ServerLifetime::Idle;
  bool handlersRegistered = false;
};

// Per thread, not shared: nested scopes each add one, so the thread stays marked until the
// outermost scope ends.
thread_local int serverCallbackDepth = 0;

// A function-local static, so it is built on the first call with thread-safe initialization and
// lives until the process exits.
ProcessRegistry& Registry() {
  static ProcessRegistry registry;
  return registry;
}

}  // namespace

web::ServerApplication& ProcessHttpHost() {
  static web::ServerApplication host;
  return host;
}

NuvestaServer* GetActiveServer() {
  ProcessRegistry& registry = Registry();
  std::lock_guard lock(registry.registryMutex);
  return registry.activeServer;
}

void ClaimActiveServer(NuvestaServer* server) {
  ProcessRegistry& registry = Registry();
  std::lock_guard lock(registry.registryMutex);
  if (registry.lifetime == ServerLifetime::Ended) {
    throw std::runtime_error(
        "the HTTP host supports only one server lifetime per process; restart the process to start another "
        "NuvestaServer");
  }
  // A second claim by the server that already holds the slot passes and leaves the state Active.
  if (registry.activeServer != nullptr && registry.activeServer != server) {
    throw std::runtime_error("another NuvestaServer instance is already active");
  }
  registry.activeServer = server;
  registry.lifetime = ServerLifetime::Active;
}

void ReleaseActiveServer(const NuvestaServer* server) {
  ProcessRegistry& registry = Registry();
  std::lock_guard lock(registry.registryMutex);
  // A call from a server that does not hold the slot changes nothing, and Ended stays Ended.
  if (registry.activeServer == server) {
    registry.activeServer = nullptr;
    if (registry.lifetime == ServerLifetime::Active) {
      registry.lifetime = ServerLifetime::Idle;
    }
  }
}

void EndServerLifetime(const NuvestaServer* server) {
  ProcessRegistry& registry = Registry();
  std::lock_guard lock(registry.registryMutex);
  if (registry.activeServer == server) {
    registry.activeServer = nullptr;
  }
  // Ends the lifetime even when another server holds the slot; that server stays active until it
  // releases, but no claim succeeds afterwards.
  registry.lifetime = ServerLifetime::Ended;
}

ServerLifetime CurrentServerLifetime() {
  ProcessRegistry& registry = Registry();
  std::lock_guard lock(registry.registryMutex);
  return registry.lifetime;
}

ServerCallbackScope::ServerCallbackScope() { ++serverCallbackDepth; }

ServerCallbackScope::~ServerCallbackScope() { --serverCallbackDepth; }

bool IsInServerCallback() { return serverCallbackDepth > 0; }

bool HandlersRegistered() {
  ProcessRegistry& registry = Registry();
  std::lock_guard lock(registry.registryMutex);
  return registry.handlersRegistered;
}

void MarkHandlersRegistered() {
  ProcessRegistry& registry = Registry();
  std::lock_guard lock(registry.registryMutex);
  registry.handlersRegistered = true;
}

}  // namespace nuvesta::distributed::runtime::server
