#pragma once

#include <cstdint>
#include <string>

namespace nuvesta::distributed::publisher_infrastructure {

struct HealthProbeResult {
  bool healthy = false;
  // Why the server is not healthy, for a person ("connection refused: nothing listens on 127.0.0.1:9"); empty when
  // it is.
  std::string failure;
};

// Asks the server at the base URL for "/health" until it answers 200 or the budget is spent, and says what the last
// try met. Each try waits at most 400 ms, and a failed try is followed by a 50 ms pause; a budget under 1 ms sends
// nothing. A retry that cannot help ends the probe at once: a TLS handshake or certificate that fails, an answer
// that is not HTTP, or a 404 for "/health" (a web server that is not ours). A stop signal ends the probe after the
// try under way, unhealthy.
HealthProbeResult ProbeServerHealthWithReason(const std::string& baseUrl, std::int64_t budgetMs);

// Whether ProbeServerHealthWithReason finds the server healthy.
bool ProbeServerHealth(const std::string& baseUrl, std::int64_t budgetMs);

}  // namespace nuvesta::distributed::publisher_infrastructure
