// One realm on several nodes stays one server through Redis losing its data,
// reconnections racing on different nodes, a node cut from Redis, and
// requests that reach another node than the client's own.
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <boost/beast/core/error.hpp>

#include "cluster_fixture.h"
#include "support/tcp_proxy.h"

namespace vantri::testing {
namespace {

using namespace std::chrono_literals;

std::string Names(int port) { return HttpRequest(port, "GET", "/peerjs/names").body; }

// The connection ids of the OFFERs in `wanted` that `ws` did not receive
// within `within`, in any order.
std::set<std::string> Missing(WsClient& ws, std::set<std::string> wanted,
                              std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!wanted.empty() && std::chrono::steady_clock::now() < deadline) {
    auto f = ws.Read(100ms);
    if (f.ec && f.ec != boost::beast::error::timeout) break;
    for (auto it = wanted.begin(); it != wanted.end(); ++it) {
      if (f.data.find("\"connectionId\":\"" + *it + "\"") != std::string::npos) {
        wanted.erase(it);
        break;
      }
    }
  }
  return wanted;
}

bool Receives(WsClient& ws, const std::string& connectionId, std::chrono::milliseconds within) {
  return Missing(ws, {connectionId}, within).empty();
}

// Redis empties while the nodes run. Whatever registers first, on the node
// that holds the older clients or on another, the older clients keep their
// ids and their sockets: the nodes announce them again before a new id is
// given out, so no other token can take them.
TEST_F(ClusterTest, RedisLosingItsDataRightBeforeARegistrationTakesNoIdFromItsSocket) {
  StartNodes(3);
  auto a0 = Join(0, "a0", "ta");
  auto a1 = Join(0, "a1", "ta");
  auto b0 = Join(1, "b0", "tb");
  auto c0 = Join(2, "c0", "tc");
  struct Case {
    const char* name;
    int node;        // where the first registration after the flush goes
    std::string id;  // a new id, or an older client's id under another token
    bool getsOpen;
  };
  const Case cases[] = {
      {"a new client on the node of the older ones", 0, "new0", true},
      {"a new client on another node", 1, "new1", true},
      {"another token for an older id, on another node", 2, "a1", false},
      {"another token for an older id, on its own node", 1, "b0", false},
  };
  std::vector<std::unique_ptr<WsClient>> newcomers;
  std::vector<std::string> all = {"a0", "a1", "b0", "c0"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redis_.Command("FLUSHALL").rfind("+OK\r\n", 0), 0u);
    auto ws = std::make_unique<WsClient>();
    ASSERT_FALSE(ws->Connect(ports_[c.node], Target(c.id, "thief")));
    auto first = ws->Read(10s);
    if (c.getsOpen) {
      EXPECT_EQ(first.data, kClusterOpen) << first.ec.message();
      all.push_back(c.id);
      newcomers.push_back(std::move(ws));
    } else {
      EXPECT_NE(first.data.find("ID-TAKEN"), std::string::npos) << first.data;
    }
    std::sort(all.begin(), all.end());
    for (int n = 0; n < 3; ++n) {
      EXPECT_TRUE(Eventually([&] { return Peers(n) == all; }, 5s)) << "node " << n;
    }
  }
  // Every older socket still speaks for its id, reached from every node.
  auto probe0 = Join(0, "probe0");
  auto probe2 = Join(2, "probe2");
  const std::pair<const char*, WsClient*> holders[] = {
      {"a0", a0.get()}, {"a1", a1.get()}, {"b0", b0.get()}, {"c0", c0.get()}};
  for (auto [id, ws] : holders) {
    ASSERT_FALSE(probe0->SendText(OfferTo(id, std::string("p0-") + id)));
    EXPECT_TRUE(Receives(*ws, std::string("p0-") + id, 3s)) << id;
    ASSERT_FALSE(probe2->SendText(OfferTo(id, std::string("p2-") + id)));
    EXPECT_TRUE(Receives(*ws, std::string("p2-") + id, 3s)) << id;
  }
}

// A client reconnects with its token on two other nodes at the same moment:
// however the take-over notices and the replies of Redis interleave, exactly
// one of the new sockets stays, and it receives what is sent through any node.
TEST_F(ClusterTest, ReconnectionsRacingOnTwoNodesLeaveExactlyOneSocket) {
  StartNodes(3);
  std::unique_ptr<WsClient> senders[3] = {Join(0, "s0"), Join(1, "s1"), Join(2, "s2")};
  int doubles = 0;
  const int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = "x" + std::to_string(round);
    auto original = Join(0, id, "tx");
    WsClient one, two;
    std::atomic<bool> go{false};
    std::thread other([&] {
      while (!go) {
      }
      EXPECT_FALSE(two.Connect(ports_[2], Target(id, "tx")));
    });
    go = true;
    ASSERT_FALSE(one.Connect(ports_[1], Target(id, "tx")));
    other.join();
    // The loser is closed without a frame; wait for one of them to end.
    WsClient* survivor = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!survivor && std::chrono::steady_clock::now() < deadline) {
      if (auto f = one.Read(20ms); f.ec && f.ec != boost::beast::error::timeout) survivor = &two;
      if (auto f = two.Read(20ms); f.ec && f.ec != boost::beast::error::timeout) survivor = &one;
    }
    if (!survivor) {
      ++doubles;
      ADD_FAILURE() << id << ": both reconnections still open after 3 s";
      continue;
    }
    WsClient& loser = survivor == &one ? two : one;
    for (int n = 0; n < 3; ++n) {
      ASSERT_FALSE(senders[n]->SendText(OfferTo(id, "via" + std::to_string(n))));
    }
    EXPECT_EQ(Missing(*survivor, {"via0", "via1", "via2"}, 3s), std::set<std::string>{}) << id;
    EXPECT_TRUE(loser.Read(100ms).ec);
    EXPECT_TRUE(original->Read(2s).ec) << id << ": the original socket stays open";
  }
  std::printf("[figure] %d rounds of racing reconnections: %d with two open sockets\n", kRounds,
              doubles);
}

// A node loses Redis for two seconds; the named clients that leave meanwhile
// (LEAVE or a close frame) take their names with them once it is back.
TEST_F(ClusterTest, NamesLeaveWithTheirClientsWhenTheNodeWasCutFromRedis) {
  TcpProxy proxy(redis_.port());
  ASSERT_GT(proxy.port(), 0);
  StartNode({{"PEER_CLUSTER", "redis://127.0.0.1:" + std::to_string(proxy.port())}}, false);
  StartNode({}, true);
  auto byLeave = Join(0, "by-leave");
  auto byClose = Join(0, "by-close");
  auto stays = Join(0, "stays");
  for (const char* id : {"by-leave", "by-close", "stays"}) {
    auto set = HttpRequest(ports_[0], "POST", std::string("/peerjs/") + id + "/tok/name",
                           {{"Content-Type", "application/json"}},
                           std::string(R"({"name":"name of )") + id + "\"}");
    ASSERT_EQ(set.status, 204) << set.body;
  }
  ASSERT_TRUE(
      Eventually([&] { return Names(ports_[1]).find("by-close") != std::string::npos; }, 3s));
  proxy.Cut();
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(byLeave->SendText(R"({"type":"LEAVE"})"));
  ASSERT_FALSE(byClose->SendClose(1000));
  std::this_thread::sleep_for(1700ms);
  proxy.Restore();
  const std::string left = R"({"stays":"name of stays"})";
  EXPECT_TRUE(Eventually([&] { return Names(ports_[1]) == left; }, 10s)) << Names(ports_[1]);
  EXPECT_EQ(Names(ports_[0]), left);
  EXPECT_EQ(Peers(1), std::vector<std::string>{"stays"});
  const std::string held = redis_.Command("HKEYS vantri:peerjs:names");
  EXPECT_EQ(held.find("by-"), std::string::npos) << held;
}

// The HTTP routes for a client's messages work through any node, with the
// same answers as on the client's own.
TEST_F(ClusterTest, PostedMessagesWorkThroughEveryNode) {
  StartNodes(3);
  auto x = Join(0, "x", "tx");
  auto y = Join(1, "y", "ty");
  const std::string offer =
      R"({"type":"OFFER","dst":"y","payload":{"type":"data","connectionId":")";
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE("node " + std::to_string(n));
    const std::string via = "posted-via" + std::to_string(n);
    auto reply = HttpRequest(ports_[n], "POST", "/peerjs/x/tx/offer", {}, offer + via + "\"}}");
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto got = y->Read(3s);
    EXPECT_EQ(got.data, OfferFrom("x", "y", via)) << got.ec.message();
  }
  struct Refusal {
    std::string target, body;
    int status;
    std::string text;
  };
  const Refusal refusals[] = {
      {"/peerjs/x/wrong/offer", offer + "c\"}}", 401, "Unauthorized\n"},
      {"/peerjs/nobody/tx/offer", offer + "c\"}}", 404, "Client nobody not found\n"},
      {"/peerjs/x/tx/candidate", "not json", 500, "Failed to decode message\n"},
      {"/peerjs/nobody/tx/candidate", "not json", 404, "Client nobody not found\n"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.target + " " + r.body);
    auto reply = HttpRequest(ports_[2], "POST", r.target, {}, r.body);
    EXPECT_EQ(reply.status, r.status);
    EXPECT_EQ(reply.body, r.text);
  }
  EXPECT_TRUE(y->QuietFor(300ms)) << "a refused message was relayed";
  // A LEAVE posted through another node is x's leaving.
  auto leave = HttpRequest(ports_[2], "POST", "/peerjs/x/tx/leave", {}, R"({"type":"LEAVE"})");
  EXPECT_EQ(leave.status, 200);
  EXPECT_TRUE(Eventually([&] { return Peers(1) == std::vector<std::string>{"y"}; }, 3s));
  EXPECT_TRUE(x->Read(3s).ec) << "x's socket stays open after it left";
}

TEST_F(ClusterTest, AnIdThatIsNotUtf8IsRefusedOnEveryNode) {
  StartNodes(2);
  for (int n = 0; n < 2; ++n) {
    WsClient ws;
    ASSERT_FALSE(ws.Connect(ports_[n], Target("bad%FF%FEid", "t")));
    EXPECT_NE(ws.Read().data.find("ID is not valid UTF-8"), std::string::npos);
  }
  EXPECT_TRUE(Peers(0).empty());
  EXPECT_TRUE(Peers(1).empty());
}

}  // namespace
}  // namespace vantri::testing
