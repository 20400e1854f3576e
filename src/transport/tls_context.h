#pragma once
// The server's TLS settings, made once at start-up from the TLSCert and
// TLSKey files: the certificate chain and its private key (PEM), TLS 1.2 or
// later, OpenSSL's default ciphers at security level 2. Shared read-only by
// every TLS connection afterwards.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "base/options.h"
#include "util/result.h"

namespace vantri::transport {

class TlsContext {
 public:
  explicit TlsContext(boost::asio::ssl::context&& context, std::string fingerprint)
      : context_(std::move(context)), fingerprint_(std::move(fingerprint)) {}

  boost::asio::ssl::context& ssl() { return context_; }
  // SHA-256 of the certificate (DER), "AB:CD:…" as browsers show it.
  const std::string& Fingerprint() const { return fingerprint_; }

 private:
  boost::asio::ssl::context context_;
  std::string fingerprint_;
};

// Whether the options ask for TLS (both paths set); an error when only one
// of the two is set.
Result<bool> TlsRequested(const Options& options);

// Reads and checks the certificate chain and key. The error names the file
// and what is wrong with it: missing or unreadable, not PEM, a key protected
// by a passphrase, or a key that does not belong to the certificate.
Result<std::shared_ptr<TlsContext>> LoadTlsContext(const std::string& certPath,
                                                   const std::string& keyPath);

// Whether a failed handshake saw a plain HTTP request instead of TLS.
bool IsPlainHttpRequest(const boost::system::error_code& handshakeError);

// Upper-case hex pairs joined by colons.
std::string ColonHex(std::span<const std::uint8_t> bytes);

}  // namespace vantri::transport
