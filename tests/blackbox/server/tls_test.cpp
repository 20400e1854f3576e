// HTTPS and WSS on the server's one port, with a throwaway certificate made
// for each test.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <regex>
#include <thread>

#include <boost/json/parse.hpp>

#include "server_fixture.h"
#include "support/tls_files.h"

namespace vantri::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// These tests start a real server with a fresh self-signed certificate and talk to it over HTTPS
// and WSS, checking its replies, its log and its exit status. StartTlsServer has to run first in a
// fixture test: it writes the certificate, builds the client context that trusts it and starts the
// server with both paths in the environment. Https and JoinOverTls then share that one context for
// requests and sockets, and Complaints reads the server's log for trouble. The last test stands
// apart from the fixture and launches several servers that must refuse to start.
class TlsTest : public ServerTest {
 protected:
  // The order matters: the certificate must be on disk before the client context can trust it and
  // before the server is given its path.
  void StartTlsServer(const std::string& host = "127.0.0.1") {
    dir_ = MakeTempDir();
    files_ = WriteSelfSignedCertificate(dir_);
    ASSERT_FALSE(files_.certPath.empty());
    client_.emplace(TrustingClientContext(files_.certPath));
    StartServer({{"PEER_TLSCERT", files_.certPath}, {"PEER_TLSKEY", files_.keyPath}}, host);
  }

  // Dereferences client_, which is empty until StartTlsServer has filled it.
  HttpReply Https(std::string_view method, std::string_view target, std::string_view body = {}) {
    return HttpsRequest(port_, *client_, method, target, {}, body);
  }

  // Reads the opening message here, so that a caller's first Read returns relayed traffic. The
  // checks are EXPECT because an ASSERT cannot be used in a function that returns a value.
  std::unique_ptr<WsClient> JoinOverTls(const std::string& id, const std::string& token = "tok") {
    auto c = std::make_unique<WsClient>(*client_);
    auto ec = c->Connect(port_, Target(id, token));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(c->Read().data, kOpen);
    return c;
  }

  // Log lines at warning level or worse.
  std::vector<std::string> Complaints() const {
    std::vector<std::string> out;
    static const std::regex kBad("level=(warning|error|fatal|panic)");
    std::string err = server_->Stderr();
    std::size_t start = 0;
    // Only lines that end in a newline count, so a line the server is still writing is left out.
    // The text "level=debug a\nlevel=error b\nlevel=warn" yields one entry, "level=error b".
    for (std::size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = err.substr(start, end - start);
      if (std::regex_search(line, kBad)) out.push_back(line);
    }
    return out;
  }

  TlsFiles files_;
  // Optional because the context depends on a certificate that does not exist when the fixture is
  // constructed.
  std::optional<boost::asio::ssl::context> client_;
};

TEST_F(TlsTest, StartUpLineNamesTheFingerprintAndTheAddressIsHttps) {
  StartTlsServer();
  // The newline at the end is part of the match, so nothing may follow the fingerprint on its
  // line. For port 9000 the text begins msg="Server started listening(9000)" tls_sha256=.
  const std::string started = "msg=\"Server started listening(" + std::to_string(port_) +
                              ")\" tls_sha256=\"" + files_.fingerprint + "\"\n";
  EXPECT_TRUE(server_->WaitForStderr(started, 5s)) << server_->Stderr();
  EXPECT_TRUE(
      server_->WaitForStderr("msg=\"Open https://127.0.0.1:" + std::to_string(port_) + "/ on ", 5s))
      << server_->Stderr();
}

// On every address, the addresses route gives the page the https:// lines too.
TEST_F(TlsTest, TheAddressesRouteNamesTheAnnouncedHttpsAddresses) {
  StartTlsServer("0.0.0.0");
  HttpReply reply = Https("GET", "/peerjs/addresses");
  ASSERT_EQ(reply.status, 200) << reply.ec.message();
  const boost::json::value urls = boost::json::parse(reply.body);
  ASSERT_TRUE(urls.is_array()) << reply.body;
  for (const auto& url : urls.as_array()) {
    ASSERT_TRUE(url.is_string()) << reply.body;
    const std::string text(url.as_string());
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    EXPECT_EQ(text.rfind("https://", 0), 0u) << text;
    EXPECT_TRUE(server_->WaitForStderr("Open " + text + " on the devices of this network", 5s))
        << server_->Stderr();
  }
  // No address the route left out.
  const std::string err = server_->Stderr();
  static const std::regex kOpen("msg=\"Open \\S+ on the devices of this network\"");
  // The loop proved that each listed address has a log line; equal counts now prove the reverse,
  // since an announced address missing from the reply would make the log count larger. The
  // iterators point into err, so it has to be a named string that outlives them.
  EXPECT_EQ(static_cast<std::size_t>(std::distance(
                std::sregex_iterator(err.begin(), err.end(), kOpen), std::sregex_iterator())),
            urls.as_array().size())
      << err;
}

TEST_F(TlsTest, EveryKindOfRouteAnswersOverHttps) {
  StartTlsServer();
  HttpReply index = Https("GET", "/");
  ASSERT_EQ(index.status, 200) << index.ec.message();
  EXPECT_EQ(index.Header("Content-Type"), "text/html; charset=utf-8");
  // An asset the page loads.
  std::smatch script;
  // The quote is optional because HTML allows unquoted attributes, and the path stops at a quote,
  // a space or ">". Both src="/static/a.js" and src=/static/a.js> capture /static/a.js. The match
  // holds iterators into index.body, so index must stay unchanged while script is in use.
  ASSERT_TRUE(std::regex_search(index.body, script, std::regex("src=\"?(/static/[^\" >]+)")))
      << index.body;
  HttpReply asset = Https("GET", script[1].str());
  EXPECT_EQ(asset.status, 200) << script[1];
  EXPECT_FALSE(asset.body.empty());

  HttpReply id = Https("GET", "/peerjs/id");
  EXPECT_EQ(id.status, 200);
  EXPECT_EQ(id.body.size(), 11u);
  EXPECT_EQ(Https("GET", "/peerjs/peers").body, "[]");
  EXPECT_EQ(Https("GET", "/peerjs/names").body, "{}");
  EXPECT_EQ(Https("GET", "/nothing/here").status, 404);
  // A key other than peerjs is refused with 401, while the unknown path above gets 404.
  EXPECT_EQ(Https("GET", "/otherkey/peers").status, 401);
  // The socket route without the handshake: the same refusal as over HTTP.
  HttpReply notWs = Https("GET", "/peerjs");
  EXPECT_EQ(notWs.status, 400);
  EXPECT_EQ(notWs.Header("Sec-Websocket-Version"), "13");
}

TEST_F(TlsTest, WssClientsRegisterAndRelay) {
  StartTlsServer();
  // The token is given explicitly because the POST further down has to repeat it in its path.
  auto alice = JoinOverTls("alice", "secret");
  auto bob = JoinOverTls("bob");
  const std::string peers = Https("GET", "/peerjs/peers").body;
  // Either order passes, so the test does not depend on how the server sorts its peers.
  EXPECT_TRUE(peers == R"(["alice","bob"])" || peers == R"(["bob","alice"])") << peers;

  // Socket to socket, both ways.
  ASSERT_FALSE(alice->SendText(R"({"type":"OFFER","dst":"bob","payload":{"type":"data"}})"));
  // Compares the exact text: the relay adds src and an empty connectionId, and ends the message
  // with a newline.
  EXPECT_EQ(
      bob->Read().data,
      R"({"type":"OFFER","payload":{"type":"data","connectionId":""},"src":"alice","dst":"bob"})"
      "\n");
  ASSERT_FALSE(bob->SendText(R"({"type":"ANSWER","dst":"alice","payload":{"type":"data"}})"));
  EXPECT_NE(alice->Read().data.find(R"("type":"ANSWER")"), std::string::npos);
  // A large message crosses TLS records whole.
  const std::string big(200 * 1024, 'x');
  ASSERT_FALSE(alice->SendText(R"({"type":"CANDIDATE","dst":"bob","payload":{"connectionId":")" +
                               big + R"("}})"));
  EXPECT_NE(bob->Read().data.find(big), std::string::npos);

  // REST over HTTPS into a WSS socket.
  EXPECT_EQ(Https("POST", "/peerjs/alice/secret/offer",
                  R"({"type":"OFFER","dst":"bob","payload":{"type":"data"}})")
                .status,
            200);
  EXPECT_NE(bob->Read().data.find(R"("src":"alice")"), std::string::npos);

  // A clean close over TLS leaves the realm at once.
  EXPECT_FALSE(bob->SendClose(1000));
  EXPECT_EQ(bob->CloseCode(), 1000);
  EXPECT_EQ(Https("GET", "/peerjs/peers").body, R"(["alice"])");
}

TEST_F(TlsTest, PlainHttpAndGarbageAreRefusedQuietlyAndServingGoesOn) {
  StartTlsServer();
  HttpReply plain = HttpRequest(port_, "GET", "/peerjs/peers");
  EXPECT_EQ(plain.status, 400) << plain.ec.message();
  EXPECT_EQ(plain.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(plain.body,
            "400 Bad Request: this server speaks HTTPS; open its address with https://\n");

  WsClient plainWs;
  // Connect returns an error code, so true here means that the plain WebSocket handshake failed.
  EXPECT_TRUE(plainWs.Connect(port_, Target("mallory", "t")));

  // Not TLS, not HTTP (a scanner, say): the connection just ends.
  RawReply garbage = RawExchange(port_, "SSH-2.0-OpenSSH_9.2\r\n", 5s);
  EXPECT_TRUE(garbage.closed);

  // The list is still empty, so the refused mallory was not registered.
  EXPECT_EQ(Https("GET", "/peerjs/peers").body, "[]");
  auto alice = JoinOverTls("alice");
  // Failed handshakes are logged at debug level, which the pattern in Complaints does not match.
  EXPECT_TRUE(server_->WaitForStderr("level=debug msg=\"TLS handshake with 127.0.0.1 failed: ", 2s))
      << server_->Stderr();
  // The streamed part is evaluated only when the check fails, so front() is not reached on an
  // empty list.
  EXPECT_TRUE(Complaints().empty()) << Complaints().front();
}

// A client that opens TCP and never speaks TLS holds its connection only
// until the read timeout (10 s); others are served meanwhile.
TEST_F(TlsTest, ASilentConnectionIsDroppedAtTheReadTimeoutWhileOthersAreServed) {
  StartTlsServer();
  std::atomic<bool> silentClosed{false};
  // Not atomic: the thread writes it and the test reads it only after join(), which orders the two
  // accesses.
  Clock::duration silentHeld{};
  std::thread silent([&] {
    const auto start = Clock::now();
    // Sends nothing and waits up to 20 s. That is longer than the 15 s upper bound below, so a
    // server that never drops the connection is told apart from one that does.
    silentClosed = RawExchange(port_, "", 20s).closed;
    silentHeld = Clock::now() - start;
  });

  auto alice = JoinOverTls("alice");
  auto bob = JoinOverTls("bob");
  // These rounds run while the silent connection is open, so a server that handled one connection
  // at a time would stall here.
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(alice->SendText(R"({"type":"OFFER","dst":"bob","payload":{"type":"data"}})"));
    EXPECT_NE(bob->Read().data.find(R"("src":"alice")"), std::string::npos);
    EXPECT_EQ(Https("GET", "/peerjs/id").status, 200);
  }
  silent.join();
  EXPECT_TRUE(silentClosed);
  // The bounds leave room around the 10 s timeout, as the measured time also includes connecting
  // and thread scheduling.
  EXPECT_GE(silentHeld, 9s);
  EXPECT_LT(silentHeld, 15s);
  // The relay still works after the drop, and nobody complained.
  ASSERT_FALSE(bob->SendText(R"({"type":"OFFER","dst":"alice","payload":{"type":"data"}})"));
  EXPECT_NE(alice->Read().data.find(R"("src":"bob")"), std::string::npos);
  EXPECT_TRUE(Complaints().empty()) << Complaints().front();
}

// What start-up says about bad TLS settings: the failure line on standard
// output, status 1, no start-up line.
TEST(TlsStartUp, BadSettingsEndStartUpWithTheFailureLine) {
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  const TlsFiles good = WriteSelfSignedCertificate(dir, "good");
  // A second valid pair, so that the mismatch case fails on the pairing and not on an unreadable
  // key.
  const TlsFiles other = WriteSelfSignedCertificate(dir, "other");
  ASSERT_FALSE(good.certPath.empty() || other.certPath.empty());
  WriteFile(dir + "/garbage.key", "not a key\n");

  struct Case {
    std::string name;
    Env env;
    std::string peerYaml;  // the configuration file, when set
    // Held without the space and newline that end the printed line; the comparison below adds
    // them.
    std::string reason;    // after "Failed to start server: "
  };
  const std::string missing = dir + "/missing.crt";
  const std::vector<Case> cases = {
      {"missing certificate",
       {{"PEER_TLSCERT", missing}, {"PEER_TLSKEY", good.keyPath}},
       "",
       "TLSCert: open " + missing + ": No such file or directory"},
      {"bad key",
       {{"PEER_TLSCERT", good.certPath}, {"PEER_TLSKEY", dir + "/garbage.key"}},
       "",
       "TLSKey " + dir + "/garbage.key: no PEM private key in the file"},
      {"mismatched pair",
       {{"PEER_TLSCERT", good.certPath}, {"PEER_TLSKEY", other.keyPath}},
       "",
       "TLSKey " + other.keyPath + " is not the key of the certificate in " + good.certPath},
      {"only the certificate",
       {{"PEER_TLSCERT", good.certPath}},
       "",
       "TLSCert is set but TLSKey is not; HTTPS needs both the certificate and its key"},
      {"only the key, from the file",
       {},
       "TLSKey: " + good.keyPath + "\n",
       "TLSKey is set but TLSCert is not; HTTPS needs both the certificate and its key"},
  };

  // All at once: each spends the start-up half-second.
  std::vector<std::unique_ptr<ServerProcess>> servers;
  std::vector<std::string> dirs;
  for (const Case& c : cases) {
    dirs.push_back(MakeTempDir());
    // Written before the server starts in this directory, because the configuration is read during
    // start-up.
    if (!c.peerYaml.empty()) WriteFile(dirs.back() + "/peer.yaml", c.peerYaml);
    Env env = c.env;
    env.emplace_back("PEER_HOST", "127.0.0.1");
    // Each server gets its own port, as all of them run at the same time.
    env.emplace_back("PEER_PORT", std::to_string(FindFreePort()));
    servers.push_back(ServerProcess::Start(ServerBinary(), dirs.back(), env));
    ASSERT_TRUE(servers.back()) << c.name;
  }
  // A second loop, so that waiting for one server does not delay the start of the next.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(servers[i]->WaitExit(15s), 1) << cases[i].name;
    // Compares the whole of standard output, so any extra line fails the test, as would a missing
    // space before the newline.
    EXPECT_EQ(servers[i]->Stdout(), "Failed to start server: " + cases[i].reason + " \n")
        << cases[i].name;
    EXPECT_EQ(servers[i]->Stderr().find("Server started"), std::string::npos) << cases[i].name;
    RemoveTree(dirs[i]);
  }
  RemoveTree(dir);
}

}  // namespace
}  // namespace vantri::testing
