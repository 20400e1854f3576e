// Every way a signalling socket ends frees its id at once, over plain TCP and
// over TLS alike: the server closing it for a message that is too big
// (whatever the client does next), a close frame, LEAVE, and a reconnection
// that takes the id over.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "server_fixture.h"
#include "support/hardening_clients.h"
#include "support/tls_files.h"

namespace vantri::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The liveness sweep would free an id only after AliveTimeout (60 s): an id
// still listed after this long was not freed by its socket's ending.
constexpr auto kFreedWithin = 2s;

class ClosingTest : public ServerTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool Tls() const { return GetParam(); }

  void SetUp() override {
    if (!Tls()) return StartServer();
    dir_ = MakeTempDir();
    files_ = WriteSelfSignedCertificate(dir_);
    ASSERT_FALSE(files_.certPath.empty());
    client_.emplace(TrustingClientContext(files_.certPath));
    StartServer({{"PEER_TLSCERT", files_.certPath}, {"PEER_TLSKEY", files_.keyPath}});
  }

  std::unique_ptr<RawWs> Raw() {
    return Tls() ? std::make_unique<RawWs>(client_->native_handle()) : std::make_unique<RawWs>();
  }

  // A client greeted with OPEN.
  std::unique_ptr<RawWs> JoinRaw(const std::string& id, const std::string& token = "tok") {
    auto ws = Raw();
    EXPECT_TRUE(ws->Connect(port_, Target(id, token))) << ws->HandshakeResponse();
    auto open = ws->Read();
    EXPECT_TRUE(open && open->payload == kOpen) << (open ? open->payload : "no frame");
    return ws;
  }

  std::string ListedIds() {
    return Tls() ? HttpsRequest(port_, *client_, "GET", "/peerjs/peers").body : Peers();
  }
  bool Listed(const std::string& id) {
    return ListedIds().find("\"" + id + "\"") != std::string::npos;
  }

  // How long until `id` is no longer listed; none if it still is after kFreedWithin.
  std::optional<double> SecondsUntilFreed(const std::string& id, Clock::time_point since) {
    while (Clock::now() - since < kFreedWithin) {
      if (!Listed(id)) return std::chrono::duration<double>(Clock::now() - since).count();
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // The close frame the server sends, skipping anything before it.
  static std::optional<Frame> CloseFrom(RawWs& ws) {
    while (auto f = ws.Read(5s)) {
      if (f->opcode == Opcode::Close) return f;
    }
    return std::nullopt;
  }

  TlsFiles files_;
  std::optional<boost::asio::ssl::context> client_;
};

TEST_P(ClosingTest, EveryEndingFreesTheIdAtOnce) {
  const std::size_t kCap = 1024 * 1024;
  const std::string big(kCap + 1, 'a');
  const std::string half(kCap / 2 + 16, 'b');
  const std::vector<std::string> oneFrame = {EncodeClientFrame(Opcode::Text, big)};
  const std::vector<std::string> fragments = {
      EncodeClientFrame(Opcode::Text, half, false),
      EncodeClientFrame(Opcode::Continuation, half, false),
      EncodeClientFrame(Opcode::Continuation, "rest", true)};
  struct Case {
    std::string name;
    std::vector<std::string> frames;
    std::optional<uint16_t> closeCode;  // the server's close frame, when it closes
    std::function<void(RawWs&)> then;   // what the client does next
  };
  const auto silent = [](RawWs&) {};
  const auto answersClose = [](RawWs& ws) { ws.SendRaw(EncodeClientClose(1009)); };
  const auto closesTcp = [](RawWs& ws) { ws.Close(); };
  const std::vector<Case> cases = {
      {"one frame too big, client silent", oneFrame, 1009, silent},
      {"one frame too big, client answers the close", oneFrame, 1009, answersClose},
      {"one frame too big, client closes TCP", oneFrame, 1009, closesTcp},
      {"fragments too big, client silent", fragments, 1009, silent},
      {"fragments too big, client answers the close", fragments, 1009, answersClose},
      {"fragments too big, client closes TCP", fragments, 1009, closesTcp},
      {"close frame", {EncodeClientClose(1000)}, 1000, silent},
      {"LEAVE", {EncodeClientFrame(Opcode::Text, R"({"type":"LEAVE"})")}, std::nullopt, silent},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Tls() ? "TLS: " : "plain: ") + c.name);
    const std::string id = "closer-" + std::to_string(round++);
    auto ws = JoinRaw(id, "first");
    ASSERT_TRUE(Listed(id));
    const auto start = Clock::now();
    // The server may close before the last bytes are in.
    for (const std::string& frame : c.frames) ws->SendRaw(frame);
    if (c.closeCode) {
      // The server closes while the client may still be sending: the reset
      // that follows can take its close frame with it on the way.
      auto close = CloseFrom(*ws);
      if (close) {
        EXPECT_EQ(close->CloseCode(), c.closeCode);
      } else {
        EXPECT_TRUE(ws->Ended()) << "neither a close frame nor the end of the connection";
      }
    }
    c.then(*ws);
    const auto freed = SecondsUntilFreed(id, start);
    ASSERT_TRUE(freed) << "still listed " << kFreedWithin.count() << " s later: " << ListedIds();
    std::printf("[figure] %s %s: id freed after %.3f s\n", Tls() ? "TLS" : "plain", c.name.c_str(),
                *freed);
    // Free for anyone: another token gets it.
    auto next = JoinRaw(id, "second");
    EXPECT_TRUE(Listed(id));
  }
}

TEST_P(ClosingTest, AReconnectionTakesTheIdOverAndTheOlderSocketEnds) {
  auto older = JoinRaw("carol", "tok");
  auto newer = Raw();
  ASSERT_TRUE(newer->Connect(port_, Target("carol", "tok")));
  // The older socket is closed without a close frame.
  while (older->Read(5s)) {
  }
  EXPECT_TRUE(older->Ended());
  auto sender = JoinRaw("dave");
  ASSERT_TRUE(sender->SendText(
      R"({"type":"OFFER","dst":"carol","payload":{"type":"data","connectionId":"to-newer"}})"));
  EXPECT_TRUE(newer->ReadTextContaining("to-newer", 5s));
  EXPECT_EQ(ListedIds().find("carol"), ListedIds().rfind("carol"));
  // The newer socket's own ending frees the id as any other.
  const auto start = Clock::now();
  ASSERT_TRUE(newer->SendRaw(EncodeClientClose(1000)));
  EXPECT_TRUE(SecondsUntilFreed("carol", start));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ClosingTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace vantri::testing
