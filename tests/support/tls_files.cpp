#include "support/tls_files.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <memory>

#include <boost/asio/ssl/host_name_verification.hpp>

namespace vantri::testing {

namespace {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

bool WritePem(const std::string& path, const std::function<int(FILE*)>& write) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = write(f) == 1;
  // fclose comes first so that it runs even after a failed write, and its result catches errors in
  // flushing buffered data.
  return std::fclose(f) == 0 && ok;
}

std::string Sha256Hex(const X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  if (length <= 0) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLength = 0;
  EVP_Digest(der, static_cast<std::size_t>(length), md, &mdLength, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  std::string out;
  char pair[4];
  for (unsigned int i = 0; i < mdLength; ++i) {
    // At most a colon, two digits and the terminator, hence four bytes; the bytes 0A and FF give
    // 0A:FF.
    std::snprintf(pair, sizeof pair, "%s%02X", i == 0 ? "" : ":", md[i]);
    out += pair;
  }
  return out;
}

}  // namespace

TlsFiles WriteSelfSignedCertificate(const std::string& dir, const std::string& name,
                                    const CertificateOptions& options) {
  Pkey key(options.rsaBits > 0 ? EVP_RSA_gen(static_cast<unsigned>(options.rsaBits))
                               : EVP_EC_gen("P-256"));
  Cert cert(X509_new());
  if (!key || !cert) return {};
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("vantri test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const char* ext : {"subjectAltName=IP:127.0.0.1", "basicConstraints=critical,CA:FALSE",
                          "extendedKeyUsage=serverAuth"}) {
    const std::string text(ext);
    const auto eq = text.find('=');
    // Splits at the equals sign: basicConstraints is the name and critical,CA:FALSE the value.
    // X509_add_ext stores a copy, so e still frees its own.
    Ext e(X509V3_EXT_conf(nullptr, &ctx, text.substr(0, eq).c_str(), text.substr(eq + 1).c_str()));
    if (!e || X509_add_ext(cert.get(), e.get(), -1) != 1) return {};
  }
  // The signature covers the fields and extensions set above, so changing one of them after this
  // would invalidate it.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return {};

  TlsFiles files{dir + "/" + name + ".crt", dir + "/" + name + ".key", Sha256Hex(cert.get())};
  const bool certWritten =
      WritePem(files.certPath, [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
  const bool keyWritten = WritePem(files.keyPath, [&](FILE* f) {
    const std::string& passphrase = options.passphrase;
    if (passphrase.empty())
      return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return PEM_write_PKCS8PrivateKey(f, key.get(), EVP_aes_256_cbc(), passphrase.data(),
                                     static_cast<int>(passphrase.size()), nullptr, nullptr);
  });
  if (!certWritten || !keyWritten) return {};
  return files;
}

boost::asio::ssl::context TrustingClientContext(const std::string& certPath) {
  namespace ssl = boost::asio::ssl;
  ssl::context context(ssl::context::tls_client);
  boost::system::error_code ec;
  // The certificate is its own issuer, so loading it as a trusted one is what lets the chain
  // verify.
  context.load_verify_file(certPath, ec);
  context.set_verify_mode(ssl::verify_peer);
  context.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
  return context;
}

}  // namespace vantri::testing
