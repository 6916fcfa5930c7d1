#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace nuvesta::distributed::test_support {

// A TLS server on 127.0.0.1, on a port the system chooses, with one thread of its own. It presents a
// certificate that it made and signed itself for one IP address, and answers every connection that
// completes the handshake with "204 No Content" without reading the request. A client refuses it
// unless it trusts CertificatePem(), and then only when it connected to the certified address.
class SelfSignedTlsListener {
 public:
  explicit SelfSignedTlsListener(const std::string& certifiedAddress = "127.0.0.1");
  // Stops and joins the thread; every connection closes with it.
  ~SelfSignedTlsListener();
  SelfSignedTlsListener(const SelfSignedTlsListener&) = delete;
  SelfSignedTlsListener& operator=(const SelfSignedTlsListener&) = delete;

  std::uint16_t Port() const;
  std::string CertificatePem() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// While it lives, TLS clients created in this process trust the given certificate in place of the
// system's certificate file (through OpenSSL's SSL_CERT_FILE). Create it before the clients, and
// before any other thread could read the environment.
class ScopedTrustedCertificate {
 public:
  explicit ScopedTrustedCertificate(const std::string& certificatePem);
  ~ScopedTrustedCertificate();
  ScopedTrustedCertificate(const ScopedTrustedCertificate&) = delete;
  ScopedTrustedCertificate& operator=(const ScopedTrustedCertificate&) = delete;

 private:
  std::filesystem::path file_;
  std::optional<std::string> previous_;
};

}  // namespace nuvesta::distributed::test_support
