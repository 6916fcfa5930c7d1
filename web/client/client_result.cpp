/*
 * Turns each RequestResult into a short lowercase phrase for logs and error reports. The switch
 * names all nine enumerators, so the text after it is reached only by a value cast from an int
 * outside them.
 */
#include "web/client/client_result.h"

namespace nuvesta::distributed::web {

std::string_view ToString(RequestResult result) {
  switch (result) {
    case RequestResult::Ok:
      return "ok";
    case RequestResult::BadResponse:
      return "bad response";
    case RequestResult::NetworkFailure:
      return "network failure";
    case RequestResult::BadServerAddress:
      return "bad server address";
    case RequestResult::Timeout:
      return "timeout";
    case RequestResult::HandshakeError:
      return "handshake error";
    case RequestResult::InvalidCertificate:
      return "invalid certificate";
    case RequestResult::EncryptionFailure:
      return "encryption failure";
    case RequestResult::RefusedAddress:
      return "refused address: link-local, unspecified, broadcast or multicast";
  }
  // Reached, for example, by static_cast<RequestResult>(42), which no case matches.
  return "unknown request result";
}

}  // namespace nuvesta::distributed::web
