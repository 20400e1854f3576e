/*
 * Turns a PEM certificate and key on disk into a server-side TLS context and the certificate's
 * fingerprint. TlsRequested decides from the options whether TLS is wanted; LoadTlsContext parses
 * the pair and matches the two before it configures a context, so that each kind of mistake gets a
 * message of its own. OpenSSL reports failures through a per-thread error queue, which the loader
 * empties before its first call and again on its OpenSSL failures, so that old entries are not
 * mistaken for new ones.
 */
#include "transport/tls_context.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/error.hpp>

#include "base/read_file.h"

namespace vantri::transport {

namespace {

namespace ssl = boost::asio::ssl;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// OpenSSL's reason for the last failure on this thread, and a clean queue.
std::string TakeOpenSslReason() {
  // The reason text is a static string, so it outlives the clearing below. It is null for codes
  // OpenSSL has no text for.
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown error";
}

// The BIO reads straight from `text` without copying it, so the string must outlive the BIO.
std::unique_ptr<BIO, BioFree> MemoryBio(const std::string& text) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The server runs unattended: a key that needs a passphrase fails instead of
// prompting on the terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

std::string ColonHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Two digits and a colon per byte, one character more than needed: 32 bytes give 95 characters.
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ':';
    // High half first: 0x4F gives '4', then 'F'.
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

// The category is checked first because the same number means something else in another category;
// the value packs the library together with the reason.
bool IsPlainHttpRequest(const boost::system::error_code& handshakeError) {
  return handshakeError.category() == boost::asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(handshakeError.value())) == SSL_R_HTTP_REQUEST;
}

Result<bool> TlsRequested(const Options& options) {
  const bool cert = !options.TLSCert.empty();
  const bool key = !options.TLSKey.empty();
  if (cert && !key)
    return Error{"TLSCert is set but TLSKey is not; HTTPS needs both the certificate and its key"};
  if (key && !cert)
    return Error{"TLSKey is set but TLSCert is not; HTTPS needs both the certificate and its key"};
  // Both flags agree by now: true with both paths set, false with neither.
  return cert;
}

Result<std::shared_ptr<TlsContext>> LoadTlsContext(const std::string& certPath,
                                                   const std::string& keyPath) {
  auto certPem = ReadWholeFile(certPath);
  if (!certPem) return Error{"TLSCert: " + certPem.error()};
  auto keyPem = ReadWholeFile(keyPath);
  if (!keyPem) return Error{"TLSKey: " + keyPem.error()};
  ERR_clear_error();

  // The first certificate is the server's own; any after it form its chain.
  std::unique_ptr<X509, X509Free> leaf(
      PEM_read_bio_X509(MemoryBio(certPem.value()).get(), nullptr, nullptr, nullptr));
  if (!leaf) {
    ERR_clear_error();
    return Error{"TLSCert " + certPath + ": no PEM certificate in the file"};
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      PEM_read_bio_PrivateKey(MemoryBio(keyPem.value()).get(), nullptr, NoPassphrase, nullptr));
  if (!key) {
    ERR_clear_error();
    // Both PEM forms of a protected key carry this word, in the BEGIN line or in the Proc-Type
    // header.
    if (keyPem.value().find("ENCRYPTED") != std::string::npos) {
      return Error{"TLSKey " + keyPath +
                   ": the key is protected by a passphrase; give the server an unencrypted key"};
    }
    return Error{"TLSKey " + keyPath + ": no PEM private key in the file"};
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return Error{"TLSKey " + keyPath + " is not the key of the certificate in " + certPath};
  }

  ssl::context context(ssl::context::tls_server);
  SSL_CTX* native = context.native_handle();
  context.set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                      ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // Set before the certificate is loaded, because loading checks its key against this level: an
  // RSA key under 2048 bits is refused.
  SSL_CTX_set_security_level(native, 2);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);

  boost::system::error_code ec;
  context.use_certificate_chain(boost::asio::buffer(certPem.value()), ec);
  if (ec) {
    // Also a certificate whose key is too weak for security level 2.
    ERR_clear_error();
    return Error{"TLSCert " + certPath + ": " + ec.message()};
  }
  // The context takes its own reference to the key, so `key` still releases only its own.
  if (SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    return Error{"TLSKey " + keyPath + ": " + TakeOpenSslReason()};
  }

  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(leaf.get(), EVP_sha256(), digest, &length) != 1) {
    return Error{"TLSCert " + certPath + ": " + TakeOpenSslReason()};
  }
  return std::make_shared<TlsContext>(std::move(context), ColonHex({digest, length}));
}

}  // namespace vantri::transport
