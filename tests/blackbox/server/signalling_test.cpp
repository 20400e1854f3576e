// The signalling socket of the real server, end to end.
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <thread>

#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "server_fixture.h"
#include "support/hardening_clients.h"

namespace vantri::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Offer(const std::string& dst, const std::string& connectionId = "c1") {
  return R"({"type":"OFFER","dst":")" + dst + R"(","payload":{"type":"data","connectionId":")" +
         connectionId + R"("}})";
}

std::string RelayedOffer(const std::string& src, const std::string& dst,
                         const std::string& connectionId = "c1") {
  return R"({"type":"OFFER","payload":{"type":"data","connectionId":")" + connectionId +
         R"("},"src":")" + src + R"(","dst":")" + dst + "\"}\n";
}

// Reading ended by the server closing the TCP connection, without a close frame.
void ExpectDroppedWithoutCloseFrame(WsClient& c, std::chrono::milliseconds within = 3s) {
  auto f = c.Read(within);
  EXPECT_TRUE(f.ec) << "unexpected frame: " << f.data;
  EXPECT_NE(f.ec, boost::beast::error::timeout);
  EXPECT_FALSE(c.CloseFrameReceived());
}

class SignallingTest : public ServerTest {
 protected:
  // True once GET /peerjs/peers no longer lists `id` (polled up to `within`).
  bool WaitUntilUnlisted(const std::string& id, std::chrono::milliseconds within = 3s) {
    const auto deadline = Clock::now() + within;
    for (;;) {
      if (Peers().find("\"" + id + "\"") == std::string::npos) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  bool Listed(const std::string& id) { return Peers().find("\"" + id + "\"") != std::string::npos; }

  // A registered client on a raw socket, greeted with OPEN.
  std::unique_ptr<RawWs> RawJoin(const std::string& id, const std::string& token) {
    auto ws = std::make_unique<RawWs>();
    EXPECT_TRUE(ws->Connect(port_, Target(id, token))) << ws->HandshakeResponse();
    auto open = ws->Read();
    EXPECT_TRUE(open && open->payload == kOpen) << (open ? open->payload : "no frame");
    return ws;
  }
};

TEST_F(SignallingTest, NewClientIsGreetedAndListed) {
  StartServer();
  auto a = Join("alice");
  EXPECT_EQ(Peers(), "[\"alice\"]");
  // The 101 carries nothing extra.
  const auto& res = a->HandshakeResponse();
  EXPECT_EQ(res.result_int(), 101);
  EXPECT_EQ(res.count(boost::beast::http::field::server), 0u);
  EXPECT_EQ(res.count(boost::beast::http::field::sec_websocket_protocol), 0u);
  EXPECT_EQ(res.count(boost::beast::http::field::sec_websocket_extensions), 0u);
}

TEST_F(SignallingTest, CompressionOfferedByTheBrowserIsNotTakenUp) {
  StartServer();
  RawWs ws;
  ASSERT_TRUE(ws.OpenTcp(port_));
  std::string request = HandshakeRequest(port_, Target("alice", "t"));
  request.insert(request.size() - 2,
                 "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n");
  ASSERT_TRUE(ws.SendRaw(request));
  ASSERT_TRUE(ws.ReadHandshakeResponse()) << ws.HandshakeResponse();
  EXPECT_EQ(ws.HandshakeResponse().find("HTTP/1.1 101"), 0u) << ws.HandshakeResponse();
  EXPECT_EQ(ws.HandshakeResponse().find("Sec-WebSocket-Extensions"), std::string::npos)
      << ws.HandshakeResponse();
  // Frames stay uncompressed both ways.
  auto open = ws.Read();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->payload, kOpen);
  ASSERT_TRUE(ws.SendText(R"({"type":"HEARTBEAT"})"));
  EXPECT_TRUE(Listed("alice"));
}

TEST_F(SignallingTest, RefusedSocketsGetErrorThenDrop) {
  StartServer();
  struct Case {
    std::string target;
    std::string msg;
  };
  const std::string noParams = "No id, token, or key supplied to websocket server";
  const Case cases[] = {
      {"/peerjs?key=peerjs&id=a", noParams},
      {"/peerjs?key=peerjs&token=t", noParams},
      {"/peerjs?id=a&token=t", noParams},
      {"/peerjs?key=&id=a&token=t", noParams},
      {"/peerjs?key=peerjs&id=&token=t", noParams},
      {"/peerjs?key=PEERJS&id=a&token=t", "Invalid key provided"},
      {"/peerjs?key=other&id=a&token=t", "Invalid key provided"},
      // Ids that would be listed as some other string: stray, overlong,
      // surrogate and cut-off sequences.
      {"/peerjs?key=peerjs&id=bad%FF%FEid&token=t", "ID is not valid UTF-8"},
      {"/peerjs?key=peerjs&id=%C0%AF&token=t", "ID is not valid UTF-8"},
      {"/peerjs?key=peerjs&id=%ED%A0%80&token=t", "ID is not valid UTF-8"},
      {"/peerjs?key=peerjs&id=ab%E4%BD&token=t", "ID is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    WsClient ws;
    ASSERT_FALSE(ws.Connect(port_, c.target));
    auto f = ws.Read();
    ASSERT_FALSE(f.ec) << f.ec.message();
    EXPECT_EQ(f.data, ErrorFrame(c.msg));
    ExpectDroppedWithoutCloseFrame(ws);
  }
  EXPECT_EQ(Peers(), "[]");
  // Any valid UTF-8 is a usable id.
  auto ni = Join("%E4%BD%A0%F0%9F%98%80", "t");
  EXPECT_EQ(Peers(), "[\"\xE4\xBD\xA0\xF0\x9F\x98\x80\"]");
}

TEST_F(SignallingTest, IdTakenUnderAnotherTokenClosesAbout100msLater) {
  StartServer();
  auto a = Join("alice", "t1");
  WsClient intruder;
  ASSERT_FALSE(intruder.Connect(port_, Target("alice", "t2")));
  auto f = intruder.Read();
  ASSERT_FALSE(f.ec);
  const auto frameAt = Clock::now();
  EXPECT_EQ(
      f.data,
      "{\"type\":\"ID-TAKEN\",\"payload\":{\"type\":\"\",\"connectionId\":\"\",\"msg\":\"ID is "
      "taken\"},\"src\":\"\"}\n");
  ExpectDroppedWithoutCloseFrame(intruder);
  const auto elapsed = Clock::now() - frameAt;
  EXPECT_GE(elapsed, 60ms);
  EXPECT_LT(elapsed, 2s);
  // The registered client is untouched and still reachable.
  EXPECT_EQ(Peers(), "[\"alice\"]");
  auto b = Join("bob");
  ASSERT_FALSE(b->SendText(Offer("alice")));
  EXPECT_EQ(a->Read().data, RelayedOffer("bob", "alice"));
}

// A reconnection with the same token takes the client over: the older socket
// is closed by the server (no close frame) and no longer speaks for the id,
// so what it still sends (an OFFER, a LEAVE) goes nowhere.
TEST_F(SignallingTest, ReconnectionWithSameTokenTakesOverAndClosesTheOlderSocket) {
  StartServer();
  auto first = RawJoin("alice", "t1");
  auto bob = Join("bob");
  WsClient second;
  ASSERT_FALSE(second.Connect(port_, Target("alice", "t1")));
  // No OPEN on a reconnection.
  EXPECT_TRUE(second.QuietFor(300ms));
  ASSERT_FALSE(bob->SendText(Offer("alice")));
  EXPECT_EQ(second.Read().data, RelayedOffer("bob", "alice"));

  // The older socket ends without a close frame.
  std::optional<Frame> f = first->Read(3s);
  EXPECT_FALSE(f.has_value()) << "frame on the superseded socket: " << f->payload;
  EXPECT_TRUE(first->Ended());
  // Whatever it still manages to send is not taken as alice's.
  first->SendText(Offer("bob", "c2"));
  first->SendText(R"({"type":"LEAVE"})");
  EXPECT_TRUE(bob->QuietFor(300ms));
  EXPECT_TRUE(Listed("alice"));
  ASSERT_FALSE(bob->SendText(Offer("alice", "c3")));
  EXPECT_EQ(second.Read().data, RelayedOffer("bob", "alice", "c3"));
}

TEST_F(SignallingTest, RelayReencodesTheMessage) {
  StartServer();
  auto a = Join("alice");
  auto b = Join("bob");
  const std::string sent =
      R"({"type":"OFFER","src":"mallory","dst":"alice","unknown":1,"payload":{"browser":"",)"
      R"("metadata":{"b":1,"a":2.50},"reliable":false,"type":"data","connectionId":"c1",)"
      R"("sdp":{"type":"OFFER","sdp":"v=0<&>"},"candidate":{"candidate":"x","sdpMLineIndex":0}}})";
  ASSERT_FALSE(b->SendText(sent));
  auto f = a->Read();
  ASSERT_FALSE(f.ec);
  EXPECT_FALSE(f.binary);
  EXPECT_EQ(
      f.data,
      R"({"type":"OFFER","payload":{"type":"data","connectionId":"c1","metadata":{"a":2.5,"b":1},)"
      R"("candidate":{"candidate":"x","sdpMid":null,"sdpMLineIndex":0,"usernameFragment":null},)"
      R"("sdp":{"type":"offer","sdp":"v=0\u003c\u0026\u003e"}},"src":"bob","dst":"alice"})"
      "\n");
}

TEST_F(SignallingTest, BinaryFramesAndBadJsonDoNotStopReading) {
  StartServer();
  auto a = Join("alice");
  auto b = Join("bob");
  ASSERT_FALSE(b->SendText("{not json"));
  ASSERT_FALSE(b->SendText(R"({"type":"OFFER","dst":"alice","payload":{"sdp":{"type":"bogus"}}})"));
  ASSERT_FALSE(b->SendBinary(Offer("alice")));
  EXPECT_EQ(a->Read().data, RelayedOffer("bob", "alice"));
  EXPECT_TRUE(server_->WaitForStderr("client message unmarshal error", 2s));
  // A frame holding null is an empty message: decoded, then ignored.
  ASSERT_FALSE(b->SendText("null"));
  ASSERT_FALSE(b->SendText(Offer("alice", "c2")));
  EXPECT_EQ(a->Read().data, RelayedOffer("bob", "alice", "c2"));
}

TEST_F(SignallingTest, QueuedMessagesFollowOpenInOrder) {
  StartServer();
  auto b = Join("bob");
  ASSERT_FALSE(b->SendText(Offer("carol", "c1")));
  ASSERT_FALSE(b->SendText(Offer("carol", "c2")));
  // Give the relay time to queue both before carol arrives (the order
  // carol sees is the same either way).
  std::this_thread::sleep_for(100ms);
  WsClient carol;
  ASSERT_FALSE(carol.Connect(port_, Target("carol", "t")));
  EXPECT_EQ(carol.Read().data, kOpen);
  EXPECT_EQ(carol.Read().data, RelayedOffer("bob", "carol", "c1"));
  EXPECT_EQ(carol.Read().data, RelayedOffer("bob", "carol", "c2"));
}

TEST_F(SignallingTest, UncollectedMessageExpiresToItsSender) {
  StartServer({{"PEER_EXPIRETIMEOUT", "300"}});
  auto b = Join("bob");
  ASSERT_FALSE(b->SendText(Offer("carol", "c1")));
  ASSERT_FALSE(b->SendText(Offer("carol", "c2")));
  auto f = b->Read(3s);
  ASSERT_FALSE(f.ec) << f.ec.message();
  // One notice per sender and destination.
  EXPECT_EQ(f.data, NoticeFrame("EXPIRE", "carol", "bob"));
  EXPECT_TRUE(b->QuietFor(700ms));
  // The queue is gone: carol gets only her OPEN.
  WsClient carol;
  ASSERT_FALSE(carol.Connect(port_, Target("carol", "t")));
  EXPECT_EQ(carol.Read().data, kOpen);
  EXPECT_TRUE(carol.QuietFor(300ms));
}

// A LEAVE without destination removes the sender's record and closes its
// socket; the id is then free, and the departed socket cannot remove whoever
// takes the id next.
TEST_F(SignallingTest, LeaveWithoutDestinationUnregistersSenderAndClosesItsSocket) {
  StartServer();
  auto departing = RawJoin("desk-9", "a");
  auto b = Join("bob");
  ASSERT_TRUE(departing->SendText(R"({"type":"LEAVE"})"));
  std::optional<Frame> f = departing->Read(3s);
  EXPECT_FALSE(f.has_value()) << "frame on the departed socket: " << f->payload;
  EXPECT_TRUE(departing->Ended());
  EXPECT_EQ(Peers(), "[\"bob\"]");
  EXPECT_TRUE(b->QuietFor(10ms));

  auto owner = Join("desk-9", "b");
  departing->SendText(R"({"type":"LEAVE"})");
  departing->SendText(Offer("bob", "c1"));
  EXPECT_TRUE(b->QuietFor(300ms));
  EXPECT_TRUE(Listed("desk-9"));
  ASSERT_FALSE(b->SendText(Offer("desk-9", "c2")));
  EXPECT_EQ(owner->Read().data, RelayedOffer("bob", "desk-9", "c2"));
}

TEST_F(SignallingTest, HeartbeatsAndPingsKeepAliveSilentClientIsDropped) {
  StartServer({{"PEER_ALIVETIMEOUT", "1500"}});
  auto beating = Join("beating");
  auto pinging = Join("pinging");
  auto silent = Join("silent");
  const auto until = Clock::now() + 2500ms;
  while (Clock::now() < until) {
    ASSERT_FALSE(beating->SendText(R"({"type":"HEARTBEAT"})"));
    ASSERT_FALSE(pinging->Ping("hello"));
    auto pong = pinging->WaitPong(1s);
    ASSERT_TRUE(pong);
    EXPECT_EQ(*pong, "hello");
    std::this_thread::sleep_for(200ms);
  }
  ExpectDroppedWithoutCloseFrame(*silent, 1s);
  EXPECT_TRUE(server_->WaitForStderr("Closing broken connection clientID=silent", 1s));
  const std::string peers = Peers();
  EXPECT_NE(peers.find("\"beating\""), std::string::npos) << peers;
  EXPECT_NE(peers.find("\"pinging\""), std::string::npos) << peers;
  EXPECT_EQ(peers.find("\"silent\""), std::string::npos) << peers;
  // A heartbeat gets no reply.
  EXPECT_TRUE(beating->QuietFor(100ms));
}

TEST_F(SignallingTest, OversizedMessageClosesOnlyThatSocketWith1009) {
  StartServer();
  auto big = Join("big");
  auto a = Join("alice");
  auto b = Join("bob");
  // Exactly at the cap is still read.
  std::string atCap = Offer("alice", "c1");
  atCap.insert(atCap.size() - 1,
               ",\"x\":\"" + std::string(1024 * 1024 - atCap.size() - 7, 'y') + "\"");
  ASSERT_EQ(atCap.size(), 1024u * 1024u);
  ASSERT_FALSE(big->SendText(atCap));
  EXPECT_EQ(a->Read().data, RelayedOffer("big", "alice"));

  ASSERT_FALSE(big->SendText(std::string(1024 * 1024 + 1, ' ')));
  auto f = big->Read(3s);
  EXPECT_EQ(f.ec, boost::beast::websocket::error::closed);
  EXPECT_EQ(big->CloseCode(), 1009);
  EXPECT_TRUE(server_->WaitForStderr("level=warning", 2s));
  // The client is gone at once and its id free for anyone.
  EXPECT_TRUE(WaitUntilUnlisted("big"));
  Join("big", "another-token");
  // Everyone else goes on.
  ASSERT_FALSE(b->SendText(Offer("alice", "c2")));
  EXPECT_EQ(a->Read().data, RelayedOffer("bob", "alice", "c2"));
}

TEST_F(SignallingTest, CleanCloseUnregistersDropLeavesRegistered) {
  StartServer();
  auto a = Join("alice");
  auto b = Join("bob");
  ASSERT_FALSE(a->SendClose(1000));
  EXPECT_EQ(a->CloseCode(), 1000);
  EXPECT_TRUE(server_->WaitForStderr("Closed connection, cleaning up alice", 3s));
  EXPECT_TRUE(server_->WaitForStderr("[alice] Read WS error: websocket: close 1000", 3s));
  EXPECT_EQ(Peers(), "[\"bob\"]");

  b->Drop();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Peers(), "[\"bob\"]");
}

// A close frame is the end of the client, whatever the connection does after
// it: reset, half-closed, or left without reading the echo. The echo carries
// the received code, or nothing when the frame had none.
TEST_F(SignallingTest, CloseFrameEndsTheClientWhateverTheConnectionDoesNext) {
  StartServer();
  enum class After { Reset, HalfClose, UnreadThenClose, ReadEcho };
  struct Case {
    const char* name;
    std::optional<uint16_t> code;
    After after;
    std::string echo;  // the echo's payload, for ReadEcho
  };
  const Case cases[] = {
      {"1001 then a reset", 1001, After::Reset, ""},
      {"1001 then a half-close", 1001, After::HalfClose, ""},
      {"1001 then 0.3 s without reading, then close", 1001, After::UnreadThenClose, ""},
      {"no status code then a reset", std::nullopt, After::Reset, ""},
      {"no status code: an empty echo", std::nullopt, After::ReadEcho, ""},
      {"1000 echoed", 1000, After::ReadEcho, "\x03\xe8"},
      {"4001 echoed", 4001, After::ReadEcho, "\x0f\xa1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "leaver-" + std::to_string(n++);
    auto ws = RawJoin(id, "first-token");
    ASSERT_TRUE(
        ws->SendRaw(c.code ? EncodeClientClose(*c.code) : EncodeClientFrame(Opcode::Close, "")));
    switch (c.after) {
      case After::Reset:
        ws->Reset();
        break;
      case After::HalfClose:
        ::shutdown(ws->fd(), SHUT_WR);
        ws->Close();
        break;
      case After::UnreadThenClose:
        std::this_thread::sleep_for(300ms);
        ws->Close();
        break;
      case After::ReadEcho: {
        auto echo = ws->Read(3s);
        ASSERT_TRUE(echo.has_value());
        EXPECT_EQ(echo->opcode, Opcode::Close);
        EXPECT_EQ(echo->payload, c.echo);
        ws->Close();
        break;
      }
    }
    EXPECT_TRUE(WaitUntilUnlisted(id)) << Peers();
    EXPECT_TRUE(server_->WaitForStderr("Closed connection, cleaning up " + id, 2s));
    // The id is free for another device.
    Join(id, "second-token");
  }
}

// Half an emoji, as JSON.stringify writes it, is relayed as U+FFFD.
TEST_F(SignallingTest, LoneSurrogateEscapeIsRelayedAsReplacementCharacter) {
  StartServer();
  auto a = Join("alice");
  auto b = Join("bob");
  ASSERT_FALSE(b->SendText(R"({"type":"OFFER","dst":"alice","payload":{"metadata":"\ud83d"}})"));
  EXPECT_EQ(a->Read().data,
            "{\"type\":\"OFFER\",\"payload\":{\"type\":\"\",\"connectionId\":\"\",\"metadata\":"
            "\"\xEF\xBF\xBD\"},\"src\":\"bob\",\"dst\":\"alice\"}\n");
}

// A reconnection is a sign of life: a client that reconnects shortly before
// AliveTimeout is not dropped at it.
TEST_F(SignallingTest, ReconnectionCountsAsASignOfLife) {
  StartServer({{"PEER_ALIVETIMEOUT", "3000"}});
  const auto registered = Clock::now();
  auto first = Join("alice", "t1");
  std::this_thread::sleep_until(registered + 2000ms);
  WsClient second;
  ASSERT_FALSE(second.Connect(port_, Target("alice", "t1")));
  // Reattached, not registered anew: no OPEN.
  ASSERT_TRUE(second.QuietFor(200ms)) << "the first registration was dropped already";
  // Past the first registration's AliveTimeout and the sweep after it.
  std::this_thread::sleep_until(registered + 4000ms);
  EXPECT_TRUE(Listed("alice"));
  EXPECT_FALSE(server_->Stderr().find("Closing broken connection clientID=alice") !=
               std::string::npos);
}

TEST_F(SignallingTest, MessageToBrokenPeerAnswersLeave) {
  StartServer();
  auto a = Join("alice");
  auto b = Join("bob");
  a->Drop();
  // Writes to alice's dead connection fail sooner or later; the sender hears LEAVE.
  std::string got;
  for (int i = 0; i < 20 && got.empty(); ++i) {
    ASSERT_FALSE(b->SendText(Offer("alice", "c" + std::to_string(i))));
    auto f = b->Read(200ms);
    if (!f.ec) got = f.data;
  }
  EXPECT_EQ(got, NoticeFrame("LEAVE", "alice", "bob"));
}

TEST_F(SignallingTest, PeerThatDoesNotReadIsCutOffAndSenderHearsLeave) {
  StartServer();
  auto sink = Join("sink");  // never read from again: its TCP window fills up
  auto sender = Join("sender");
  // The bulk sits in a field that the relay keeps.
  const std::string big = R"({"type":"OFFER","dst":"sink","payload":{"metadata":")" +
                          std::string(1000 * 1000, 'y') + R"("}})";
  std::string got;
  // Past the kernel's buffers the server's outgoing queue for sink is bounded.
  for (int i = 0; i < 120 && got.empty(); ++i) {
    ASSERT_FALSE(sender->SendText(big));
    auto f = sender->Read(50ms);
    if (!f.ec) got = f.data;
  }
  if (got.empty()) got = sender->Read(3s).data;
  EXPECT_EQ(got, NoticeFrame("LEAVE", "sink", "sender"));
}

TEST_F(SignallingTest, ConcurrentLimitRefusesNewIdsOnly) {
  StartServer({{"PEER_CONCURRENTLIMIT", "1"}});
  auto a = Join("alice", "t1");
  WsClient second;
  ASSERT_FALSE(second.Connect(port_, Target("bob", "t")));
  EXPECT_EQ(second.Read().data, ErrorFrame("Server has reached its concurrent user limit"));
  ExpectDroppedWithoutCloseFrame(second);
  WsClient again;
  ASSERT_FALSE(again.Connect(port_, Target("alice", "t1")));
  EXPECT_TRUE(again.QuietFor(200ms));
  EXPECT_EQ(Peers(), "[\"alice\"]");
}

}  // namespace
}  // namespace vantri::testing
