#pragma once

#include <string_view>

namespace nuvesta::distributed::web {

// Outcome of a client request or connection attempt. The numbers are part of what the system
// reports (a relay's last error names them), so they never change.
enum class RequestResult : int {
  Ok = 0,
  BadResponse = 1,         // the peer answered with something that is not a valid response
  NetworkFailure = 2,      // connect, send or receive failed, or the client was shut down
  BadServerAddress = 3,    // the host name did not resolve
  Timeout = 4,             // the deadline passed first
  HandshakeError = 5,      // the TLS handshake failed
  InvalidCertificate = 6,  // the peer's certificate or host name did not verify
  EncryptionFailure = 7,   // TLS could not be set up on this side
  RefusedAddress = 8,      // every address of the host is one the client's TargetAddressRule refuses
};

std::string_view ToString(RequestResult result);

}  // namespace nuvesta::distributed::web
