#include "tests/support/self_signed_tls_listener.h"

#include <openssl/evp.h>
#include <unistd.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace nuvesta::distributed::test_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kAnswer = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;

void Require(bool succeeded, const char* step) {
  if (!succeeded) {
    throw std::runtime_error(std::string("self-signed certificate: ") + step + " failed");
  }
}

// An hour-long certificate for the address (subject alternative name IP), signed by its own key.
Certificate MakeCertificate(EVP_PKEY* key, const std::string& address) {
  Certificate certificate(X509_new());
  Require(certificate != nullptr, "X509_new");
  X509* raw = certificate.get();
  Require(X509_set_version(raw, 2) == 1, "version");
  Require(ASN1_INTEGER_set(X509_get_serialNumber(raw), 1) == 1, "serial number");
  Require(X509_gmtime_adj(X509_getm_notBefore(raw), -60) != nullptr, "start of validity");
  Require(X509_gmtime_adj(X509_getm_notAfter(raw), 3600) != nullptr, "end of validity");
  Require(X509_set_pubkey(raw, key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(raw);
  Require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(address.c_str()), -1, -1, 0) == 1,
          "common name");
  Require(X509_set_issuer_name(raw, name) == 1, "issuer");
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, raw, raw, nullptr, nullptr, 0);
  const std::string alternativeName = "IP:" + address;
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, alternativeName.c_str());
  Require(extension != nullptr, "subject alternative name");
  const int added = X509_add_ext(raw, extension, -1);
  X509_EXTENSION_free(extension);
  Require(added == 1, "extension");
  Require(X509_sign(raw, key, EVP_sha256()) > 0, "signature");
  return certificate;
}

std::string ToPem(X509* certificate) {
  BIO* memory = BIO_new(BIO_s_mem());
  Require(memory != nullptr && PEM_write_bio_X509(memory, certificate) == 1, "PEM");
  char* data = nullptr;
  const long length = BIO_get_mem_data(memory, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(memory);
  return pem;
}

}  // namespace

struct SelfSignedTlsListener::Impl {
  void Accept() {
    acceptor.async_accept([this](const error_code& error, tcp::socket socket) {
      if (error) {
        return;
      }
      auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), tls);
      stream->async_handshake(asio::ssl::stream_base::server, [stream](const error_code& handshakeError) {
        if (handshakeError) {
          return;
        }
        // The request is read before the answer: closing a socket with unread bytes resets the connection, and
        // the reset can overtake the answer on its way to the client.
        auto request = std::make_shared<asio::streambuf>();
        asio::async_read_until(*stream, *request, "\r\n\r\n",
                               [stream, request](const error_code& readError, std::size_t) {
                                 if (readError) {
                                   return;
                                 }
                                 asio::async_write(*stream, asio::buffer(kAnswer),
                                                   [stream](const error_code&, std::size_t) {
                                                     error_code ignored;
                                                     stream->lowest_layer().close(ignored);
                                                   });
                               });
      });
      Accept();
    });
  }

  asio::io_context context{1};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{context};
  std::uint16_t port = 0;
  std::string certificatePem;
  std::thread thread;
};

SelfSignedTlsListener::SelfSignedTlsListener(const std::string& certifiedAddress) : impl_(std::make_unique<Impl>()) {
  const Key key(EVP_EC_gen("P-256"));
  Require(key != nullptr, "key generation");
  const Certificate certificate = MakeCertificate(key.get(), certifiedAddress);
  Require(SSL_CTX_use_certificate(impl_->tls.native_handle(), certificate.get()) == 1, "server certificate");
  Require(SSL_CTX_use_PrivateKey(impl_->tls.native_handle(), key.get()) == 1, "server key");
  impl_->certificatePem = ToPem(certificate.get());

  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->Accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->context.run(); });
}

SelfSignedTlsListener::~SelfSignedTlsListener() {
  impl_->context.stop();
  impl_->thread.join();
}

std::uint16_t SelfSignedTlsListener::Port() const { return impl_->port; }

std::string SelfSignedTlsListener::CertificatePem() const { return impl_->certificatePem; }

ScopedTrustedCertificate::ScopedTrustedCertificate(const std::string& certificatePem)
    : file_(std::filesystem::temp_directory_path() /
            ("nuvesta-trusted-" + std::to_string(::getpid()) + "-" +
             std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".pem")) {
  std::ofstream(file_) << certificatePem;
  if (const char* previous = std::getenv("SSL_CERT_FILE")) {
    previous_ = previous;
  }
  ::setenv("SSL_CERT_FILE", file_.c_str(), 1);
}

ScopedTrustedCertificate::~ScopedTrustedCertificate() {
  if (previous_) {
    ::setenv("SSL_CERT_FILE", previous_->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  std::error_code ignored;
  std::filesystem::remove(file_, ignored);
}

}  // namespace nuvesta::distributed::test_support
