#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "web/server/server_application.h"

namespace nuvesta::distributed::web::testing {

// A ServerApplication configured by the test, listening on one loopback address with a port of the system's
// choice, running on a thread of its own until the fixture is destroyed.
class RunningServer {
 public:
  explicit RunningServer(const std::function<void(ServerApplication&)>& configure,
                         const std::string& host = "127.0.0.1") {
    configure(app_);
    app_.AddListener(host, 0);
    thread_ = std::thread([this] { app_.Run(); });
  }
  ~RunningServer() { Stop(); }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  ServerApplication& App() { return app_; }
  std::string Host() const { return app_.Listeners().front().ip; }
  std::uint16_t Port() const { return app_.Listeners().front().port; }

  // Quits and joins the run thread; Run has returned when this returns.
  void Stop() {
    app_.Quit();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  ServerApplication app_;
  std::thread thread_;
};

}  // namespace nuvesta::distributed::web::testing
