#pragma once
// Throwaway TLS material for tests, made with OpenSSL at run time (no private
// key is ever committed): a self-signed certificate for 127.0.0.1 and its key,
// as PEM files in a directory of the test's.
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace vantri::testing {

struct TlsFiles {
  std::string certPath;
  std::string keyPath;
  // SHA-256 of the certificate's DER form, "AB:CD:…".
  std::string fingerprint;
};

struct CertificateOptions {
  std::string passphrase;  // when set, the key is written encrypted with it
  int rsaBits = 0;         // an RSA key of this size instead of EC P-256
};

// A key and a certificate valid for a day, subjectAltName IP:127.0.0.1,
// written as `<dir>/<name>.crt` and `<dir>/<name>.key`. Empty paths when
// OpenSSL failed.
TlsFiles WriteSelfSignedCertificate(const std::string& dir, const std::string& name = "server",
                                    const CertificateOptions& options = {});

// A client context that trusts only `certPath` and checks that the server's
// certificate is valid for 127.0.0.1, as a browser that trusts it would.
boost::asio::ssl::context TrustingClientContext(const std::string& certPath);

}  // namespace vantri::testing
