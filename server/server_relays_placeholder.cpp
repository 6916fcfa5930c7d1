/*
 * Gives the server a relay manager that holds no relays. Start throws when start-up relays were
 * given, and otherwise sets a running flag that Stop clears. Every management call first requires
 * that flag, then answers an empty list, RelayNotFound or Conflict. The flag is guarded by a mutex
 * that RequireRunning also takes.
 */
#include <mutex>
#include <stdexcept>
#include <utility>

#include "contracts/exceptions.h"
#include "server/server_relays.h"

namespace nuvesta::distributed::runtime::server {
namespace {

// Stands in for the relay manager until relay workers exist: it knows no relays and creates none, and a server
// configured with start-up relays does not start.
class PlaceholderRelays final : public IServerRelays {
 public:
  explicit PlaceholderRelays(std::vector<StreamRelayOptions> startupRelays)
      : startupRelays_(std::move(startupRelays)) {}

  // The check comes before the flag is set, so a non-empty start-up list leaves running_ false and
  // every later call answers Conflict.
  void Start(const std::string& serverBaseUrl) override {
    if (!startupRelays_.empty()) {
      throw std::runtime_error("stream relays are not available in this build");
    }
    std::lock_guard lock(mutex_);
    // An empty base URL leaves the manager not running, so management calls keep answering
    // Conflict.
    running_ = !serverBaseUrl.empty();
  }

  void Stop() override {
    std::lock_guard lock(mutex_);
    running_ = false;
  }

  Json::Value ListRelaysJson() override {
    RequireRunning();
    return Json::Value(Json::arrayValue);
  }

  Json::Value GetRelayJson(const std::string& relayName) override {
    RequireRunning();
    throw RelayNotFound(relayName);
  }

  Json::Value UpsertRelayJson(const std::string& /*relayName*/, const Json::Value& /*body*/) override {
    RequireRunning();
    throw GenericServerException(ServerErrorCode::Conflict, "stream relays are not available in this build");
  }

  void DeleteRelay(const std::string& relayName) override {
    RequireRunning();
    throw RelayNotFound(relayName);
  }

 private:
  // Every management call passes here first, so while the manager is not running the Conflict
  // answer wins over RelayNotFound.
  void RequireRunning() {
    std::lock_guard lock(mutex_);
    if (!running_) {
      throw GenericServerException(ServerErrorCode::Conflict,
                                   "stream relay management requires a running server instance");
    }
  }

  static GenericServerException RelayNotFound(const std::string& relayName) {
    return GenericServerException(ServerErrorCode::RelayNotFound, "Relay '" + relayName + "' does not exist");
  }

  const std::vector<StreamRelayOptions> startupRelays_;
  std::mutex mutex_;
  bool running_ = false;
};

}  // namespace

// The options and both runtimes go unused; only the start-up relays are kept, for Start to check.
std::unique_ptr<IServerRelays> MakeServerRelays(const ServerRuntimeOptions& /*options*/,
                                                ServerStateRuntime& /*stateRuntime*/,
                                                ServerStreamRuntime& /*streamRuntime*/,
                                                std::vector<StreamRelayOptions> startupRelays) {
  return std::make_unique<PlaceholderRelays>(std::move(startupRelays));
}

}  // namespace nuvesta::distributed::runtime::server
