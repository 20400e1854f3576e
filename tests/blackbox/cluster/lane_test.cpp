// Fast lanes on a cluster: a lane joins two clients of the same node; a
// client taken over by another node leaves this one, and its lanes end.
#include <future>
#include <string>

#include "cluster_fixture.h"

namespace vantri::testing {
namespace {

using namespace std::chrono_literals;

std::string LanePath(const std::string& id, const std::string& rest = {}) {
  return "/peerjs/" + id + "/tok/lane" + rest;
}

TEST_F(ClusterTest, ALaneJoinsTwoClientsOfOneNodeAndEndsWhenOneMovesAway) {
  StartNodes(2);
  auto alice = Join(0, "alice");
  auto bob = Join(0, "bob");
  auto carol = Join(1, "carol");

  // Carol is registered, but on the other node.
  HttpReply elsewhere = HttpRequest(ports_[0], "POST", LanePath("alice"), {}, R"({"to":"carol"})");
  EXPECT_EQ(elsewhere.status, 404);
  EXPECT_EQ(elsewhere.body, R"({"refused":"receiver-not-here"})");
  EXPECT_EQ(HttpRequest(ports_[0], "POST", LanePath("carol"), {}, R"({"to":"alice"})").status, 401);

  HttpReply opened = HttpRequest(ports_[0], "POST", LanePath("alice"), {}, R"({"to":"bob"})");
  ASSERT_EQ(opened.status, 201) << opened.body;
  const std::string lane = opened.body.substr(9, 64);
  const std::string part("\0\x01\xff part", 9);
  auto upload = std::async(std::launch::async, [&] {
    return HttpRequest(ports_[0], "POST", LanePath("alice", "/" + lane + "/0"), {}, part, 12s);
  });
  HttpReply got = HttpRequest(ports_[0], "GET", LanePath("bob", "/" + lane + "/0"), {}, {}, 12s);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, part);
  EXPECT_EQ(upload.get().status, 204);

  // Bob's page reconnects through the other node: this node lets him go.
  auto waiting = std::async(std::launch::async, [&] {
    return HttpRequest(ports_[0], "GET", LanePath("bob", "/" + lane + "/1"), {}, {}, 12s);
  });
  ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  // A takeover gets no OPEN: the client goes on under its id.
  WsClient moved;
  ASSERT_FALSE(moved.Connect(ports_[1], Target("bob", "tok")));
  EXPECT_EQ(waiting.get().status, 410);
}

}  // namespace
}  // namespace vantri::testing
