/*
 * Checks which certificate and key files the TLS set-up accepts, what it says about those it
 * refuses, and which protocol versions a loaded context agrees to. The file tests write
 * self-signed pairs into a temporary directory, pass their paths to LoadTlsContext, and compare
 * either the fingerprint or the complete error text. The version test goes on to run real
 * handshakes over loopback, with both ends driven by one io_context on the calling thread. The
 * tests of ColonHex and TlsRequested need no files and so do without the fixture.
 */
#include "transport/tls_context.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "support/server_process.h"
#include "support/tls_files.h"
#include "transport/stream.h"

namespace vantri::transport {
namespace {

using testing::CertificateOptions;
using testing::TlsFiles;
using testing::WriteSelfSignedCertificate;

// Googletest builds a new fixture for each test and calls TearDown even when an ASSERT leaves the
// body early, so the directory is removed after a failure too.
class TlsContextTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::MakeTempDir(); }
  void TearDown() override { testing::RemoveTree(dir_); }
  std::string dir_;
};

// Two digits per byte and a colon between neighbours: n bytes give 3n - 1 characters, and no bytes
// give an empty string. 0x0F must keep its leading zero.
TEST(ColonHex, UpperCasePairsJoinedByColons) {
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {{}, ""},
      {{0x00}, "00"},
      {{0xAB, 0x0F, 0x10, 0xFF}, "AB:0F:10:FF"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(ColonHex(bytes), text);
}

TEST(TlsRequested, BothPathsOrNeither) {
  struct Case {
    std::string cert, key;
    std::optional<bool> requested;  // none: an error naming the missing one
    std::string missing;
  };
  const Case cases[] = {
      {"", "", false, ""},
      {"c.pem", "k.pem", true, ""},
      {"c.pem", "", std::nullopt, "TLSKey is not"},
      {"", "k.pem", std::nullopt, "TLSCert is not"},
  };
  for (const Case& c : cases) {
    Options options;
    options.TLSCert = c.cert;
    options.TLSKey = c.key;
    auto requested = TlsRequested(options);
    // This asks whether an answer is expected at all, not whether the answer is true. The row with
    // two empty paths holds false and still takes this branch, where the false is compared.
    if (c.requested) {
      ASSERT_TRUE(requested) << requested.error();
      EXPECT_EQ(requested.value(), *c.requested);
    } else {
      ASSERT_FALSE(requested) << c.cert << "|" << c.key;
      EXPECT_NE(requested.error().find(c.missing), std::string::npos) << requested.error();
    }
  }
}

TEST_F(TlsContextTest, AGoodPairLoadsWithTheCertificatesFingerprint) {
  // RSA 2048 counts as 112 bits of strength, just what security level 2 demands, so it loads where
  // the 1024-bit key of the next test is refused.
  for (const CertificateOptions& options : {CertificateOptions{}, CertificateOptions{"", 2048}}) {
    const TlsFiles files = WriteSelfSignedCertificate(dir_, "good", options);
    ASSERT_FALSE(files.certPath.empty());
    auto context = LoadTlsContext(files.certPath, files.keyPath);
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(context.value()->Fingerprint(), files.fingerprint);
    // 32 bytes make 64 hex digits and 31 colons, 95 characters.
    EXPECT_EQ(context.value()->Fingerprint().size(), 32u * 3 - 1);
  }
}

TEST_F(TlsContextTest, BadFilesAreRefusedWithAReasonNamingTheFile) {
  const TlsFiles good = WriteSelfSignedCertificate(dir_, "good");
  const TlsFiles other = WriteSelfSignedCertificate(dir_, "other");
  const TlsFiles locked = WriteSelfSignedCertificate(dir_, "locked", {"secret", 0});
  const TlsFiles weak = WriteSelfSignedCertificate(dir_, "weak", {"", 1024});
  // An empty path means the pair could not be written. Stopping here keeps that from showing up
  // below as a wrong error text.
  ASSERT_FALSE(good.certPath.empty() || other.certPath.empty() || locked.certPath.empty() ||
               weak.certPath.empty());
  testing::WriteFile(dir_ + "/garbage.pem",
                     "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
  testing::WriteFile(dir_ + "/empty.pem", "");
  // On Linux a directory can be opened for reading and fails only when read, so this one reaches
  // the step after open and its reason starts with "read".
  std::filesystem::create_directory(dir_ + "/folder.pem");

  struct Case {
    std::string cert, key;
    std::string reason;  // the whole error
  };
  const std::string missing = dir_ + "/missing.pem";
  // Each row has one fault, so the expected text can only come from that fault: a bad certificate
  // is paired with a good key and the other way round. The row with other.keyPath uses two files
  // that are each valid but do not belong together.
  const Case cases[] = {
      {missing, good.keyPath, "TLSCert: open " + missing + ": No such file or directory"},
      {good.certPath, missing, "TLSKey: open " + missing + ": No such file or directory"},
      {dir_ + "/folder.pem", good.keyPath, "TLSCert: read " + dir_ + "/folder.pem: Is a directory"},
      {dir_ + "/garbage.pem", good.keyPath,
       "TLSCert " + dir_ + "/garbage.pem: no PEM certificate in the file"},
      {dir_ + "/empty.pem", good.keyPath,
       "TLSCert " + dir_ + "/empty.pem: no PEM certificate in the file"},
      {good.certPath, dir_ + "/garbage.pem",
       "TLSKey " + dir_ + "/garbage.pem: no PEM private key in the file"},
      // The certificate file named twice: no key in it.
      {good.certPath, good.certPath,
       "TLSKey " + good.certPath + ": no PEM private key in the file"},
      {good.certPath, other.keyPath,
       "TLSKey " + other.keyPath + " is not the key of the certificate in " + good.certPath},
      {locked.certPath, locked.keyPath,
       "TLSKey " + locked.keyPath +
           ": the key is protected by a passphrase; give the server an unencrypted key"},
      // RSA 1024 is below security level 2.
      {weak.certPath, weak.keyPath,
       "TLSCert " + weak.certPath + ": ee key too small (SSL routines)"},
  };
  for (const Case& c : cases) {
    auto context = LoadTlsContext(c.cert, c.key);
    ASSERT_FALSE(context) << c.reason;
    EXPECT_EQ(context.error(), c.reason);
  }
}

// The server's side of one handshake against a client held to `maxVersion`;
// the server's outcome.
boost::system::error_code HandshakeWith(TlsContext& server, int maxVersion) {
  namespace net = boost::asio;
  namespace ssl = net::ssl;
  using tcp = net::ip::tcp;
  net::io_context ioc;
  // Port 0 lets the system pick a free port; the client learns it from local_endpoint().
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  ssl::context clientContext(ssl::context::tls_client);
  // An old client that would take anything the server offers.
  SSL_CTX_set_security_level(clientContext.native_handle(), 0);
  // Newer OpenSSL releases allow TLS 1.0 and 1.1 only at level 0. Without this the client itself
  // would give up, and the test would not show the server refusing.
  SSL_CTX_set_cipher_list(clientContext.native_handle(), "ALL:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(clientContext.native_handle(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(clientContext.native_handle(), maxVersion);
  ssl::stream<tcp::socket> client(ioc, clientContext);
  // The blocking connect can come before accept on the same thread because the kernel completes
  // the connection in the listen queue.
  client.next_layer().connect(acceptor.local_endpoint());
  Stream stream(Stream::Tcp(acceptor.accept(boost::asio::make_strand(ioc))), server.ssl());
  EXPECT_TRUE(stream.IsTls());

  std::optional<boost::system::error_code> serverResult;
  bool clientDone = false;
  // Neither handshake can finish without the other, so both are started before the loop runs.
  // Their handlers run only inside run_for, while the locals they refer to still exist.
  stream.async_handshake(ssl::stream_base::server,
                         [&](boost::system::error_code ec) { serverResult = ec; });
  client.async_handshake(ssl::stream_base::client,
                         [&](boost::system::error_code) { clientDone = true; });
  // Returns as soon as no work is left, so the ten seconds are spent only when a handshake hangs.
  ioc.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(serverResult.has_value() && clientDone) << "handshake did not finish";
  return serverResult.value_or(net::error::timed_out);
}

// An error_code is true when it holds an error, so EXPECT_TRUE means refused and EXPECT_FALSE
// means the handshake succeeded.
TEST_F(TlsContextTest, TlsBelow12IsRefused) {
  const TlsFiles files = WriteSelfSignedCertificate(dir_);
  auto context = LoadTlsContext(files.certPath, files.keyPath);
  ASSERT_TRUE(context) << context.error();
  EXPECT_TRUE(HandshakeWith(*context.value(), TLS1_VERSION));
  EXPECT_TRUE(HandshakeWith(*context.value(), TLS1_1_VERSION));
  EXPECT_FALSE(HandshakeWith(*context.value(), TLS1_2_VERSION));
  EXPECT_FALSE(HandshakeWith(*context.value(), TLS1_3_VERSION));
}

}  // namespace
}  // namespace vantri::transport
