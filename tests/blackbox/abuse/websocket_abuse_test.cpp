// Hostile signalling sockets: oversized and malformed frames, fragments,
// registrations beyond the limit, clients that vanish mid-relay, and idle
// sockets after large messages.
#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "abuse_fixture.h"
#include "support/ws_client.h"

namespace vantri::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Reads until the server's close frame or the end of the connection.
struct Ending {
  std::optional<uint16_t> closeCode;
  bool ended = false;
};
Ending ReadToEnd(RawWs& ws, std::chrono::milliseconds timeout) {
  Ending e;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto f =
        ws.Read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!f) {
      e.ended = ws.Ended();
      if (e.ended) return e;
      continue;
    }
    if (f->opcode == Opcode::Close) {
      e.closeCode = f->CloseCode();
      e.ended = true;
      return e;
    }
  }
  return e;
}

// What a sender does with its socket, and how the server must take it: an
// offending socket is closed with a status code, or the message is relayed.
TEST(WebSocketAbuse, OversizedMalformedAndFragmentedMessages) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  // Bystanders: they keep relaying to each other across every case.
  auto p = Register(server->port, "bystander-p");
  auto q = Register(server->port, "bystander-q");
  ASSERT_TRUE(p && q);

  const size_t kCap = 1024 * 1024;
  const std::string offerHead =
      R"({"type":"OFFER","payload":{"type":"data","connectionId":"frag-ok"},"dst":"bystander-q","x":")";
  struct Case {
    std::string name;
    std::vector<std::string> frames;    // sent in order as raw bytes
    std::optional<uint16_t> closeCode;  // expected close code; none = message relayed, socket stays
  };
  const std::string big(kCap + 1, 'a');
  const std::string third(kCap / 2, 'b');
  const std::vector<Case> cases = {
      {"text message one byte over 1 MiB", {EncodeClientFrame(Opcode::Text, big)}, 1009},
      {"binary message one byte over 1 MiB", {EncodeClientFrame(Opcode::Binary, big)}, 1009},
      {"length field of 2 GiB with 10 bytes sent",
       {EncodeClientFrame(Opcode::Text, "0123456789", true, uint64_t{2} << 30)},
       1009},
      {"fragments adding up to over 1 MiB",
       {EncodeClientFrame(Opcode::Text, third, false),
        EncodeClientFrame(Opcode::Continuation, third, false),
        EncodeClientFrame(Opcode::Continuation, third, true)},
       1009},
      {"invalid UTF-8 in a text frame",
       {EncodeClientFrame(Opcode::Text, "{\"type\":\"OFFER\",\"dst\":\"\xff\xfe\"}")},
       1007},
      {"UTF-8 sequence cut across fragments then broken",
       {EncodeClientFrame(Opcode::Text, "{\"type\":\"\xe2\x82", false),
        EncodeClientFrame(Opcode::Continuation, "\x41\"}", true)},
       1007},
      {"fragmented OFFER with a ping between fragments",
       {EncodeClientFrame(Opcode::Text, offerHead, false), EncodeClientFrame(Opcode::Ping, "pp"),
        EncodeClientFrame(Opcode::Continuation, "middle-\xc3", false),
        EncodeClientFrame(Opcode::Continuation, "\xa9-end\"}", true)},
       std::nullopt},
  };

  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "offender-" + std::to_string(round);
    auto bad = Register(server->port, id);
    ASSERT_TRUE(bad);
    const auto start = Clock::now();
    for (const auto& f : c.frames) bad->SendRaw(f, 20s);  // may fail once the server has closed
    if (c.closeCode) {
      const Ending e = ReadToEnd(*bad, 20s);
      std::printf("[figure] %s: close code %s after %.3f s\n", c.name.c_str(),
                  e.closeCode ? std::to_string(*e.closeCode).c_str() : "none",
                  Seconds(Clock::now() - start));
      EXPECT_TRUE(e.ended) << "the offending socket stays open";
      EXPECT_EQ(e.closeCode, c.closeCode);
    } else {
      auto got = q->ReadTextContaining("frag-ok", 10s);
      ASSERT_TRUE(got.has_value()) << "fragmented message not relayed";
      EXPECT_NE(got->find(R"("src":")" + id + "\""), std::string::npos) << *got;
      // Unknown keys are dropped; the reassembled text decoded as one message.
      EXPECT_EQ(got->find("middle-"), std::string::npos);
      auto pong = bad->Read(2s);
      ASSERT_TRUE(pong.has_value());
      EXPECT_EQ(pong->opcode, Opcode::Pong);
      EXPECT_EQ(pong->payload, "pp");
      std::printf("[figure] %s: relayed after %.3f s\n", c.name.c_str(),
                  Seconds(Clock::now() - start));
    }
    // Only the offender was closed: the bystanders still relay both ways.
    const std::string tag = "still-" + std::to_string(round);
    ASSERT_TRUE(p->SendText(Offer("bystander-q", tag + "-pq")));
    ASSERT_TRUE(q->ReadTextContaining(tag + "-pq", 5s)) << "bystander lost";
    ASSERT_TRUE(q->SendText(Offer("bystander-p", tag + "-qp")));
    ASSERT_TRUE(p->ReadTextContaining(tag + "-qp", 5s)) << "bystander lost";
    ++round;
  }
  ExpectFreshClientsServed(server->port, "frames");
}

// With ConcurrentLimit = 20, newcomers beyond the limit get the ERROR text
// and are dropped, while registered clients keep relaying; a slot freed by a
// clean leave is taken by the next newcomer.
TEST(WebSocketAbuse, RegistrationsBeyondTheLimitAreRefusedWhileOthersRelay) {
  constexpr int kLimit = 20;
  constexpr int kExtra = 30;
  auto server = StartServer({{"PEER_CONCURRENTLIMIT", std::to_string(kLimit)}});
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<RawWs>> members;
  for (int i = 0; i < kLimit; ++i) {
    members.push_back(Register(server->port, "member-" + std::to_string(i)));
    ASSERT_TRUE(members.back());
  }
  int refused = 0;
  for (int i = 0; i < kExtra; ++i) {
    RawWs extra;
    ASSERT_TRUE(extra.Connect(server->port, SignalTarget("extra-" + std::to_string(i), "t")));
    auto text = extra.ReadTextContaining(R"("type":"ERROR")", 5s);
    ASSERT_TRUE(text.has_value()) << "newcomer " << i << " beyond the limit was not refused";
    EXPECT_NE(text->find("Server has reached its concurrent user limit"), std::string::npos)
        << *text;
    const Ending e = ReadToEnd(extra, 5s);
    EXPECT_TRUE(e.ended);
    EXPECT_FALSE(e.closeCode.has_value()) << "refusal closes without a close frame";
    ++refused;
    // Registered clients relay between the refusals.
    const std::string tag = "member-relay-" + std::to_string(i);
    ASSERT_TRUE(
        members[i % kLimit]->SendText(Offer("member-" + std::to_string((i + 1) % kLimit), tag)));
    ASSERT_TRUE(members[(i + 1) % kLimit]->ReadTextContaining(tag, 5s));
  }
  const auto peers = HttpRequest(server->port, "GET", "/peerjs/peers");
  EXPECT_EQ(std::count(peers.body.begin(), peers.body.end(), ','), kLimit - 1) << peers.body;
  EXPECT_EQ(peers.body.find("extra-"), std::string::npos);
  std::printf(
      "[figure] concurrent limit %d: %d newcomers refused, %d relays between members meanwhile\n",
      kLimit, refused, kExtra);

  // A clean leave frees a slot.
  ASSERT_TRUE(members.back()->SendRaw(EncodeClientClose(1000)));
  EXPECT_TRUE(ReadToEnd(*members.back(), 5s).ended);
  members.pop_back();
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline &&
         HttpRequest(server->port, "GET", "/peerjs/peers").body.find("member-19") !=
             std::string::npos) {
    std::this_thread::sleep_for(20ms);
  }
  auto late = Register(server->port, "late-comer");
  EXPECT_TRUE(late);
}

// Clients that vanish mid-relay (a TCP reset, no close frame): each sender
// gets LEAVE for its peer, the liveness sweep removes them, nothing crashes
// and no descriptor is left behind.
TEST(WebSocketAbuse, ClientsVanishingMidRelayAreSweptWithoutLeaks) {
  constexpr int kPairs = 50;
  auto server = StartServer({{"PEER_ALIVETIMEOUT", "6000"}});
  ASSERT_TRUE(server);
  const pid_t pid = server->process->pid();
  const int fdsBefore = OpenDescriptors(pid).value_or(-1);

  std::vector<std::unique_ptr<RawWs>> senders;
  std::vector<std::unique_ptr<RawWs>> receivers;
  for (int i = 0; i < kPairs; ++i) {
    senders.push_back(Register(server->port, "sender-" + std::to_string(i)));
    receivers.push_back(Register(server->port, "vanisher-" + std::to_string(i)));
    ASSERT_TRUE(senders.back() && receivers.back());
  }
  const int fdsConnected = OpenDescriptors(pid).value_or(-1);

  // Relay works; then every receiver vanishes while its sender keeps sending.
  for (int i = 0; i < kPairs; ++i) {
    ASSERT_TRUE(senders[i]->SendText(R"({"type":"HEARTBEAT"})"));
    ASSERT_TRUE(senders[i]->SendText(Offer("vanisher-" + std::to_string(i), "before")));
    ASSERT_TRUE(receivers[i]->ReadTextContaining("before", 5s));
  }
  for (int i = 0; i < kPairs; ++i) {
    for (int k = 0; k < 5; ++k)
      senders[i]->SendText(Offer("vanisher-" + std::to_string(i), "during"));
    receivers[i]->Reset();
  }
  std::vector<bool> gotLeave(kPairs, false);
  const auto sendStart = Clock::now();
  int leaves = 0;
  while (Clock::now() - sendStart < 10s && leaves < kPairs) {
    for (int i = 0; i < kPairs; ++i) {
      if (gotLeave[i]) continue;
      const std::string peer = "vanisher-" + std::to_string(i);
      senders[i]->SendText(Offer(peer, "after"));
      senders[i]->SendText(R"({"type":"HEARTBEAT"})");
      if (auto leave = senders[i]->ReadTextContaining(R"("type":"LEAVE")", 20ms)) {
        EXPECT_NE(leave->find(R"("src":")" + peer + "\""), std::string::npos) << *leave;
        EXPECT_NE(leave->find(R"("dst":"sender-)" + std::to_string(i) + "\""), std::string::npos)
            << *leave;
        gotLeave[i] = true;
        ++leaves;
      }
    }
  }
  const double leaveSeconds = Seconds(Clock::now() - sendStart);
  EXPECT_EQ(leaves, kPairs) << "senders that never heard LEAVE";

  // The sweep removes the vanished clients; the senders stay by heartbeat.
  const auto sweepStart = Clock::now();
  std::string peers;
  while (Clock::now() - sweepStart < 10s) {
    for (auto& s : senders) s->SendText(R"({"type":"HEARTBEAT"})");
    peers = HttpRequest(server->port, "GET", "/peerjs/peers").body;
    if (peers.find("vanisher-") == std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  const double sweepSeconds = Seconds(Clock::now() - sweepStart);
  EXPECT_EQ(peers.find("vanisher-"), std::string::npos) << peers;
  EXPECT_NE(peers.find("sender-0"), std::string::npos) << peers;

  // Everyone leaves cleanly; the server holds no more descriptors than before.
  for (auto& s : senders) {
    s->SendRaw(EncodeClientClose(1000));
    ReadToEnd(*s, 5s);
  }
  senders.clear();
  receivers.clear();
  int fdsAfter = -1;
  const auto fdDeadline = Clock::now() + 10s;
  while (Clock::now() < fdDeadline) {
    fdsAfter = OpenDescriptors(pid).value_or(-1);
    if (fdsAfter <= fdsBefore) break;
    std::this_thread::sleep_for(50ms);
  }
  std::printf(
      "[figure] vanishing clients: %d of %d senders got LEAVE within %.2f s; swept %.2f s later; "
      "server fds %d before, %d connected, %d after\n",
      leaves, kPairs, leaveSeconds, sweepSeconds, fdsBefore, fdsConnected, fdsAfter);
  EXPECT_LE(fdsAfter, fdsBefore) << "descriptors leaked";
  EXPECT_GE(fdsConnected, fdsBefore + 2 * kPairs);
  ExpectFreshClientsServed(server->port, "vanishing");
}

// Clients that once sent a message near the size limit and then sit idle:
// what the server read for them is not kept for as long as they stay.
TEST(WebSocketAbuse, LargeMessagesAreNotKeptByIdleSockets) {
  constexpr int kClients = 80;
  auto server = StartServer({{"PEER_ALIVETIMEOUT", "600000"}});
  ASSERT_TRUE(server);
  const pid_t pid = server->process->pid();
  auto probe = Register(server->port, "large-probe");
  ASSERT_TRUE(probe);
  std::vector<std::unique_ptr<RawWs>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Register(server->port, "large-" + std::to_string(i)));
    ASSERT_TRUE(clients.back());
  }
  const long before = ResidentKiB(pid).value_or(0);

  // A heartbeat with 1,000,000 bytes of a key the server ignores, then an
  // OFFER to the probe: once the probe has every OFFER, every large message
  // has been read.
  const std::string large =
      R"({"type":"HEARTBEAT","padding":")" + std::string(1000 * 1000, 'x') + R"("})";
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(clients[i]->SendText(large));
    ASSERT_TRUE(clients[i]->SendText(Offer("large-probe", "read-" + std::to_string(i))));
  }
  std::set<std::string> offers;
  const auto deadline = Clock::now() + 30s;
  while (offers.size() < kClients && Clock::now() < deadline) {
    if (auto offer = probe->ReadTextContaining("read-", 1s)) offers.insert(*offer);
  }
  ASSERT_EQ(offers.size(), static_cast<size_t>(kClients)) << "OFFERs that never came";

  // Freed memory goes back within a second or two (jemalloc decays it over
  // one); 80 MB held would not, however long the wait.
  long after = 0;
  const auto settle = Clock::now() + 10s;
  do {
    std::this_thread::sleep_for(250ms);
    after = ResidentKiB(pid).value_or(0);
  } while (!kSanitizedBuild && after - before > 16 * 1024 && Clock::now() < settle);
  std::printf("[figure] %d idle clients after a 1 MB message each: RSS %ld KiB before, %ld after\n",
              kClients, before, after);
  if (!kSanitizedBuild) {
    EXPECT_LE(after - before, 16 * 1024) << "the server keeps what it read for idle sockets";
  }
  for (auto& c : clients) EXPECT_FALSE(c->Ended()) << "a client under the limit was closed";
}

// One id reconnected fifty times with its token: each reconnection closes
// the socket it supersedes, so the server holds no more descriptors than for
// one client, although every superseded client keeps its end open.
TEST(WebSocketAbuse, ReconnectionsCloseTheSocketsTheySupersede) {
  constexpr int kReconnections = 50;
  auto server = StartServer();
  ASSERT_TRUE(server);
  const pid_t pid = server->process->pid();
  std::vector<std::unique_ptr<RawWs>> sockets;
  sockets.push_back(Register(server->port, "roamer", "tok"));
  ASSERT_TRUE(sockets.back());
  const int fdsBaseline = OpenDescriptors(pid).value_or(-1);
  for (int i = 0; i < kReconnections; ++i) {
    SCOPED_TRACE(i);
    sockets.push_back(std::make_unique<RawWs>());
    ASSERT_TRUE(sockets.back()->Connect(server->port, SignalTarget("roamer", "tok")));
    // The superseded socket is ended by the server, without a close frame.
    // (Waiting for it also orders the reconnections: a reattachment sends
    // nothing, so this is how a client sees that it took effect.)
    const Ending e = ReadToEnd(*sockets[sockets.size() - 2], 3s);
    EXPECT_TRUE(e.ended);
    EXPECT_FALSE(e.closeCode.has_value());
  }
  int fdsAfter = -1;
  const auto start = Clock::now();
  while (Clock::now() - start < 3s) {
    fdsAfter = OpenDescriptors(pid).value_or(-1);
    if (fdsAfter <= fdsBaseline) break;
    std::this_thread::sleep_for(10ms);
  }
  std::printf(
      "[figure] %d reconnections of one id: server fds %d with one client, %d after (%.3f s)\n",
      kReconnections, fdsBaseline, fdsAfter, Seconds(Clock::now() - start));
  EXPECT_LE(fdsAfter, fdsBaseline) << "superseded sockets left open";

  // The newest one is the client's.
  auto sender = Register(server->port, "sender");
  ASSERT_TRUE(sender);
  ASSERT_TRUE(sender->SendText(Offer("roamer", "to-the-newest")));
  EXPECT_TRUE(sockets.back()->ReadTextContaining("to-the-newest", 5s));
  ExpectFreshClientsServed(server->port, "reconnections");
}

// Two sockets with different tokens register one id at the same moment,
// round after round: exactly one gets OPEN, the other ID-TAKEN. Both
// handshakes are written back to back on open connections, so the server
// handles them side by side.
TEST(WebSocketAbuse, RacingRegistrationsOfOneIdNeverBothOpen) {
  constexpr int kRounds = 300;
  auto server = StartServer();
  ASSERT_TRUE(server);
  int bothOpen = 0, other = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = "race" + std::to_string(round);
    RawWs racers[2];
    ASSERT_TRUE(racers[0].OpenTcp(server->port) && racers[1].OpenTcp(server->port));
    const std::string requests[2] = {HandshakeRequest(server->port, SignalTarget(id, "t0")),
                                     HandshakeRequest(server->port, SignalTarget(id, "t1"))};
    ASSERT_TRUE(racers[0].SendRaw(requests[0]) && racers[1].SendRaw(requests[1]));
    int opens = 0, taken = 0;
    int winner = -1;
    for (int t = 0; t < 2; ++t) {
      if (!racers[t].ReadHandshakeResponse()) continue;
      auto f = racers[t].Read(5s);
      if (!f) continue;
      if (f->payload.find(R"("type":"OPEN")") != std::string::npos) {
        ++opens;
        winner = t;
      }
      if (f->payload.find(R"("type":"ID-TAKEN")") != std::string::npos) ++taken;
    }
    if (opens == 2) ++bothOpen;
    if (opens != 1 || taken != 1) ++other;
    // The winner leaves, so that the realm stays small.
    if (winner >= 0) {
      racers[winner].SendRaw(EncodeClientClose(1000));
      ReadToEnd(racers[winner], 2s);
    }
  }
  std::printf(
      "[figure] %d racing registrations: %d rounds with two OPENs, %d without exactly one "
      "OPEN and one ID-TAKEN\n",
      kRounds, bothOpen, other);
  EXPECT_EQ(bothOpen, 0);
  EXPECT_EQ(other, 0);
  ExpectFreshClientsServed(server->port, "racing");
}

}  // namespace
}  // namespace vantri::testing
