// Three nodes of one realm on a real Redis, end to end.
#include <signal.h>

#include <chrono>
#include <thread>

#include <boost/beast/core/error.hpp>

#include "cluster_fixture.h"

namespace vantri::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST_F(ClusterTest, RelaysBothWaysAcrossNodesByteExact) {
  StartNodes(3);
  auto a = Join(0, "alice", "ta");
  auto b = Join(1, "bob", "tb");

  // Escapes, non-ASCII text and a nested value travel as the local relay writes them.
  const std::string offer =
      R"({"type":"OFFER","dst":"bob","payload":{"type":"media","connectionId":"c9",)"
      R"("metadata":{"z":[1,2.5],"a":"é<&>"},"sdp":{"type":"offer","sdp":"v=0\r\n"}}})";
  ASSERT_FALSE(a->SendText(offer));
  auto crossNode = b->Read();
  ASSERT_FALSE(crossNode.ec) << crossNode.ec.message();
  EXPECT_NE(crossNode.data.find(R"("src":"alice","dst":"bob")"), std::string::npos)
      << crossNode.data;

  ASSERT_FALSE(b->SendText(OfferTo("alice", "back")));
  EXPECT_EQ(a->Read().data, OfferFrom("bob", "alice", "back"));

  // Alice reconnects with her token on bob's node: the id moves there, her
  // older socket on node 0 is closed, and the same message relayed on one
  // node gives the very bytes the cross-node relay gave.
  WsClient moved;
  ASSERT_FALSE(moved.Connect(ports_[1], Target("alice", "ta")));
  auto closed = a->Read(5s);
  EXPECT_TRUE(closed.ec) << "the superseded socket got: " << closed.data;
  EXPECT_NE(closed.ec, boost::beast::error::timeout);
  ASSERT_FALSE(moved.SendText(offer));
  auto sameNode = b->Read();
  ASSERT_FALSE(sameNode.ec);
  EXPECT_EQ(sameNode.data, crossNode.data);
  EXPECT_TRUE(moved.QuietFor(200ms)) << "a reconnection gets no OPEN";
  EXPECT_EQ(Peers(2), (std::vector<std::string>{"alice", "bob"}));
}

TEST_F(ClusterTest, EveryNodeListsEveryClientAndName) {
  StartNodes(3);
  auto a = Join(0, "a0");
  auto b = Join(1, "b1");
  auto c = Join(2, "c2");
  const std::vector<std::string> all = {"a0", "b1", "c2"};
  for (int n = 0; n < 3; ++n) EXPECT_EQ(Peers(n), all) << "node " << n;

  // A name set through another node than the client's own is shared by all.
  auto set = HttpRequest(ports_[2], "POST", "/peerjs/a0/tok/name",
                         {{"Content-Type", "application/json"}}, R"({"name":" Desk "})");
  EXPECT_EQ(set.status, 204) << set.body;
  EXPECT_EQ(HttpRequest(ports_[1], "GET", "/peerjs/names").body, R"({"a0":"Desk"})");
  auto wrongToken = HttpRequest(ports_[1], "POST", "/peerjs/a0/other/name",
                                {{"Content-Type", "application/json"}}, R"({"name":"x"})");
  EXPECT_EQ(wrongToken.status, 401);

  // Leaving through a close frame frees the id and the name everywhere.
  ASSERT_FALSE(a->SendClose(1000));
  EXPECT_TRUE(Eventually([&] { return Peers(2) == std::vector<std::string>{"b1", "c2"}; }, 3s));
  EXPECT_EQ(HttpRequest(ports_[1], "GET", "/peerjs/names").body, "{}");
}

TEST_F(ClusterTest, IdTakenAndLimitCountAcrossNodes) {
  StartNodes(2, {{"PEER_CONCURRENTLIMIT", "2"}});
  auto x = Join(0, "x", "t1");
  WsClient thief;
  ASSERT_FALSE(thief.Connect(ports_[1], Target("x", "t2")));
  EXPECT_EQ(
      thief.Read().data,
      R"({"type":"ID-TAKEN","payload":{"type":"","connectionId":"","msg":"ID is taken"},"src":""})"
      "\n");

  auto y = Join(1, "y");
  WsClient third;
  ASSERT_FALSE(third.Connect(ports_[0], Target("z", "t")));
  EXPECT_NE(third.Read().data.find("Server has reached its concurrent user limit"),
            std::string::npos);
  // The owner of x is untouched by both refusals.
  ASSERT_FALSE(y->SendText(OfferTo("x")));
  EXPECT_EQ(x->Read().data, OfferFrom("y", "x"));
}

TEST_F(ClusterTest, RedisHoldsTokenDigestsNotTokens) {
  StartNodes(2);
  const std::string token = "secret-token-1";
  const std::string digest = "d5ba78d16100079e567f1f7df974a9c9761ac7aaf871ba9c66bb5fa362374c47";
  auto a = Join(0, "alice", token);
  // Written at registration, and again when the node announces its clients
  // to a Redis that came back empty.
  for (const char* stage : {"registered", "announced again"}) {
    if (std::string(stage) == "announced again") {
      ASSERT_TRUE(redis_.Restart());
      ASSERT_TRUE(Eventually([&] { return Peers(1) == std::vector<std::string>{"alice"}; }, 10s));
    }
    const std::string held = redis_.Command("HGETALL vantri:peerjs:clients");
    EXPECT_EQ(held.find(token), std::string::npos) << stage << ": " << held;
    EXPECT_NE(held.find(digest), std::string::npos) << stage << ": " << held;
  }
  // The digests still decide: another token is refused, the token takes the id over.
  WsClient thief;
  ASSERT_FALSE(thief.Connect(ports_[1], Target("alice", "secret-token-2")));
  EXPECT_NE(thief.Read().data.find("ID-TAKEN"), std::string::npos);
  WsClient moved;
  ASSERT_FALSE(moved.Connect(ports_[1], Target("alice", token)));
  EXPECT_TRUE(moved.QuietFor(200ms)) << "a reconnection gets no OPEN";
  EXPECT_TRUE(a->Read(5s).ec) << "the superseded socket stays open";
  auto named = HttpRequest(ports_[0], "POST", "/peerjs/alice/" + token + "/name",
                           {{"Content-Type", "application/json"}}, R"({"name":"Desk"})");
  EXPECT_EQ(named.status, 204) << named.body;
}

TEST_F(ClusterTest, RacingRegistrationsOnTwoNodesGetOneOpen) {
  StartNodes(2);
  for (int round = 0; round < 20; ++round) {
    const std::string id = "race" + std::to_string(round);
    WsClient first, second;
    std::thread other([&] { EXPECT_FALSE(second.Connect(ports_[1], Target(id, "t1"))); });
    EXPECT_FALSE(first.Connect(ports_[0], Target(id, "t0")));
    other.join();
    const int opens = (first.Read().data == kClusterOpen) + (second.Read().data == kClusterOpen);
    EXPECT_EQ(opens, 1) << id;
  }
}

TEST_F(ClusterTest, QueuedMessagesWaitForAPeerOnAnyNode) {
  StartNodes(3);
  auto a = Join(0, "sender");
  for (const char* id : {"m1", "m2", "m3"}) ASSERT_FALSE(a->SendText(OfferTo("late", id)));
  auto late = std::make_unique<WsClient>();
  // Give the queued messages time to reach Redis before the peer comes.
  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(late->Connect(ports_[2], Target("late", "t")));
  EXPECT_EQ(late->Read().data, kClusterOpen);
  for (const char* id : {"m1", "m2", "m3"})
    EXPECT_EQ(late->Read().data, OfferFrom("sender", "late", id));
  // Nothing is delivered twice, and nothing expires for the sender.
  EXPECT_TRUE(late->QuietFor(300ms));
  EXPECT_TRUE(a->QuietFor(300ms));
}

TEST_F(ClusterTest, ExpiredQueueSendsExpireToTheSenderOnItsNode) {
  StartNodes(3, {{"PEER_EXPIRETIMEOUT", "1000"}});
  auto a = Join(0, "s0");
  auto b = Join(1, "s1");
  ASSERT_FALSE(a->SendText(OfferTo("ghost", "1")));
  ASSERT_FALSE(a->SendText(OfferTo("ghost", "2")));
  ASSERT_FALSE(b->SendText(OfferTo("ghost", "3")));
  // One EXPIRE per sender, whichever node expired the queue.
  EXPECT_EQ(a->Read(5s).data, Notice("EXPIRE", "ghost", "s0"));
  EXPECT_EQ(b->Read(5s).data, Notice("EXPIRE", "ghost", "s1"));
  EXPECT_TRUE(a->QuietFor(500ms));
  // The queue is gone: a late peer gets nothing.
  auto ghost = Join(2, "ghost");
  EXPECT_TRUE(ghost->QuietFor(300ms));
}

TEST_F(ClusterTest, KilledNodesClientsLeaveWithinAliveTimeout) {
  constexpr auto kAlive = 2000ms;
  StartNodes(3, {{"PEER_ALIVETIMEOUT", "2000"}});
  auto a = Join(0, "keep");
  auto c = Join(2, "doomed");
  ASSERT_EQ(Peers(0), (std::vector<std::string>{"doomed", "keep"}));
  // Heartbeats keep the survivor alive through the short AliveTimeout.
  std::atomic<bool> beating{true};
  std::thread heart([&] {
    while (beating) {
      a->SendText(R"({"type":"HEARTBEAT"})");
      std::this_thread::sleep_for(300ms);
    }
  });
  const auto killed = Clock::now();
  ASSERT_TRUE(nodes_[2]->Signal(SIGKILL));
  const bool gone = Eventually(
      [&] {
        return Peers(0) == std::vector<std::string>{"keep"} &&
               Peers(1) == std::vector<std::string>{"keep"};
      },
      10s);
  const auto took = Clock::now() - killed;
  beating = false;
  heart.join();
  ASSERT_TRUE(gone);
  EXPECT_LE(took, kAlive + 1s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST_F(ClusterTest, RelayToAClientOfADeadNodeAnswersLeave) {
  StartNodes(2, {{"PEER_ALIVETIMEOUT", "60000"}});
  auto a = Join(0, "alive");
  auto c = Join(1, "gone");
  ASSERT_TRUE(nodes_[1]->Signal(SIGKILL));
  nodes_[1]->WaitExit(5s);
  // Still listed until the node's lease lapses, but nobody reads its inbox.
  ASSERT_FALSE(a->SendText(OfferTo("gone")));
  EXPECT_EQ(a->Read(5s).data, Notice("LEAVE", "gone", "alive"));
}

TEST_F(ClusterTest, RedisLostAndBack) {
  StartNodes(2);
  auto a = Join(0, "a");
  auto b = Join(0, "b");
  auto c = Join(1, "c");

  redis_.Stop();
  // Local relay goes on; a message for another node fails like a dead peer.
  ASSERT_FALSE(a->SendText(OfferTo("b", "local")));
  EXPECT_EQ(b->Read().data, OfferFrom("a", "b", "local"));
  ASSERT_FALSE(a->SendText(OfferTo("c", "remote")));
  EXPECT_EQ(a->Read(5s).data, Notice("LEAVE", "c", "a"));
  // Meanwhile each node lists its own clients, and registers new ones alone.
  EXPECT_EQ(Peers(0), (std::vector<std::string>{"a", "b"}));
  auto d = Join(1, "d");

  ASSERT_TRUE(redis_.Start());
  // The nodes reconnect and announce their clients again.
  const std::vector<std::string> all = {"a", "b", "c", "d"};
  ASSERT_TRUE(Eventually([&] { return Peers(0) == all && Peers(1) == all; }, 10s))
      << "node 0 lists " << ::testing::PrintToString(Peers(0));
  ASSERT_FALSE(a->SendText(OfferTo("d", "again")));
  EXPECT_EQ(d->Read().data, OfferFrom("a", "d", "again"));
  ASSERT_FALSE(c->SendText(OfferTo("b", "again")));
  EXPECT_EQ(b->Read().data, OfferFrom("c", "b", "again"));

  // One warning line per node for the loss, and the password-free URL in it.
  for (auto& node : nodes_) {
    const std::string err = node->Stderr();
    std::size_t warnings = 0;
    for (std::size_t i = 0; (i = err.find("Cluster: lost Redis", i)) != std::string::npos; ++i)
      ++warnings;
    EXPECT_EQ(warnings, 1u) << err;
  }
}

TEST_F(ClusterTest, NodeWithoutTheOptionStaysAlone) {
  StartNodes(1);
  const int before = redis_.ConnectedClients();
  StartNode({}, false);
  auto clustered = Join(0, "in");
  auto alone = Join(1, "out");
  EXPECT_EQ(Peers(0), std::vector<std::string>{"in"});
  EXPECT_EQ(Peers(1), std::vector<std::string>{"out"});
  EXPECT_EQ(redis_.ConnectedClients(), before);
  // Without the Metrics option there is no metrics route.
  EXPECT_EQ(HttpRequest(ports_[1], "GET", "/metrics").status, 404);
}

TEST_F(ClusterTest, MetricsCountRelayedQueuedAndCrossNodeMessages) {
  StartNodes(2, {{"PEER_METRICS", "true"}});
  auto a = Join(0, "a");
  auto a2 = Join(0, "a2");
  auto b = Join(1, "b");
  ASSERT_FALSE(a->SendText(OfferTo("a2")));
  ASSERT_FALSE(a2->Read().ec);
  ASSERT_FALSE(a->SendText(OfferTo("b")));
  ASSERT_FALSE(b->Read().ec);
  ASSERT_FALSE(a->SendText(OfferTo("nobody")));
  // The queueing is confirmed by Redis after the send: wait for the count.
  std::string sender;
  ASSERT_TRUE(Eventually(
      [&] {
        sender = HttpRequest(ports_[0], "GET", "/metrics").body;
        return sender.find("vantri_queued_messages_total 1\n") != std::string::npos;
      },
      5s))
      << sender;
  for (const char* line :
       {"vantri_clients 2\n", "vantri_sockets 2\n",
        "vantri_relayed_messages_total{type=\"OFFER\"} 2\n",
        "vantri_cluster_forwarded_messages_total 1\n", "vantri_cluster_connected 1\n",
        "vantri_cluster_redis_reconnects_total 0\n"}) {
    EXPECT_NE(sender.find(line), std::string::npos) << line << sender;
  }
  const std::string receiver = HttpRequest(ports_[1], "GET", "/metrics").body;
  EXPECT_NE(receiver.find("vantri_cluster_received_messages_total 1\n"), std::string::npos)
      << receiver;
}

// Start-up failures: the reason on standard output, status 1, no password.
TEST_F(ClusterTest, StartFailsWithoutAUsableRedis) {
  const int closedPort = FindFreePort();
  struct Case {
    std::string url;
    std::string expected;
  } cases[] = {
      {"redis://127.0.0.1:" + std::to_string(closedPort),
       "Failed to start server: Redis at redis://127.0.0.1:" + std::to_string(closedPort) +
           ": Connection refused \n"},
      {"redis://:s3cret@127.0.0.1:" + std::to_string(closedPort) + "/2",
       "Failed to start server: Redis at redis://:***@127.0.0.1:" + std::to_string(closedPort) +
           "/2: Connection refused \n"},
      {"http://127.0.0.1:6379",
       "Failed to start server: invalid Cluster URL (redis://[:password@]host:port[/db]): the "
       "scheme must be redis \n"},
      // A server that wants no password refuses one.
      {"redis://:s3cret@127.0.0.1:" + std::to_string(redis_.port()),
       "Failed to start server: Redis at redis://:***@127.0.0.1:" + std::to_string(redis_.port()) +
           ": "},
  };
  for (const auto& c : cases) {
    const std::string dir = MakeTempDir();
    auto node = ServerProcess::Start(ServerBinary(), dir,
                                     {{"PEER_PORT", std::to_string(FindFreePort())},
                                      {"PEER_HOST", "127.0.0.1"},
                                      {"VANTRI_NOTICE_ADDR", "127.0.0.1:1"},
                                      {"PEER_CLUSTER", c.url}});
    ASSERT_TRUE(node);
    EXPECT_EQ(node->WaitExit(15s), 1) << c.url;
    EXPECT_EQ(node->Stdout().substr(0, c.expected.size()), c.expected) << c.url;
    EXPECT_EQ(node->Stdout().find("s3cret"), std::string::npos);
    EXPECT_EQ(node->Stderr().find("s3cret"), std::string::npos);
    RemoveTree(dir);
  }
}

}  // namespace
}  // namespace vantri::testing
