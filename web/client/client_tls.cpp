/*
 * Sets up OpenSSL for the clients' TLS connections. It builds a context that requires TLS 1.2 or
 * newer and checks peers against the default trust paths. It binds each connection to its host
 * name or IP literal, and afterwards sorts a failed handshake by whether certificate verification
 * failed.
 */
#include "web/client/client_tls.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <stdexcept>

namespace nuvesta::distributed::web {
namespace {

// The 16-byte buffer is large enough for either family; only the return value is used.
bool IsIpAddress(const std::string& host) {
  std::array<unsigned char, 16> address{};
  return inet_pton(AF_INET, host.c_str(), address.data()) == 1 || inet_pton(AF_INET6, host.c_str(), address.data()) == 1;
}

}  // namespace

ssl_ctx_st* NewVerifyingTlsClientContext() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) {
    throw std::runtime_error("TLS client context could not be created");
  }
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 || SSL_CTX_set_default_verify_paths(context) != 1) {
    SSL_CTX_free(context);
    throw std::runtime_error("TLS client context could not be configured");
  }
  // SSL_VERIFY_PEER with no callback makes a failed certificate check abort the handshake.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  return context;
}

void RequirePeerHost(ssl_st* connection, const std::string& host) {
  X509_VERIFY_PARAM* verification = SSL_get0_param(connection);
  // A wildcard must be a whole label, so "*.host" may match but "w*.host" does not.
  X509_VERIFY_PARAM_set_hostflags(verification, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An IP literal is matched against the certificate's IP entries and is sent no server name,
  // while a name is sent as SNI and matched against the certificate's names.
  const bool configured = IsIpAddress(host)
                              ? X509_VERIFY_PARAM_set1_ip_asc(verification, host.c_str()) == 1
                              : SSL_set_tlsext_host_name(connection, host.c_str()) == 1 &&
                                    X509_VERIFY_PARAM_set1_host(verification, host.c_str(), host.size()) == 1;
  if (!configured) {
    throw std::runtime_error("TLS peer check for host '" + host + "' could not be set up");
  }
}

RequestResult ClassifyTlsHandshakeFailure(ssl_st* connection) {
  // A verify result other than X509_V_OK means the certificate check failed; any other handshake
  // failure counts as HandshakeError.
  return SSL_get_verify_result(connection) == X509_V_OK ? RequestResult::HandshakeError
                                                        : RequestResult::InvalidCertificate;
}

}  // namespace nuvesta::distributed::web
