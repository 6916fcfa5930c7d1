#pragma once

#include <string>

#include "web/client/client_result.h"

struct ssl_ctx_st;
struct ssl_st;

// TLS set-up that the HTTP and the WebSocket client share, on OpenSSL's own types.
namespace nuvesta::distributed::web {

// A new client TLS context: TLS 1.2 or newer, peers verified against the system's trust store.
// The caller owns it; std::runtime_error when OpenSSL cannot make one.
ssl_ctx_st* NewVerifyingTlsClientContext();

// Names the host in the handshake (server name indication, for names, not addresses) and requires
// the peer's certificate to be issued for it; std::runtime_error when OpenSSL refuses the settings.
void RequirePeerHost(ssl_st* connection, const std::string& host);

// What a failed handshake on this connection counts as: InvalidCertificate when the peer's
// certificate did not verify, HandshakeError otherwise.
RequestResult ClassifyTlsHandshakeFailure(ssl_st* connection);

}  // namespace nuvesta::distributed::web
