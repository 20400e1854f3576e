// The lane relay on a clock the test drives: what the black-box tests cannot
// reach in time or by chance.
#include "lane/lane_relay.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_socket.h"

namespace vantri::lane {
namespace {

// Keeps the one reply it gets.
class RecordingExchange : public http::Exchange {
 public:
  // A second reply would silently overwrite the first, so tests read the status at the step they
  // care about.
  void Reply(http::Response response) override { reply = std::move(response); }
  void Upgrade(UpgradeFn) override { ADD_FAILURE() << "a lane never upgrades"; }

  // 0 means no reply yet, which is how the tests see that a request is still waiting.
  int status() const { return reply ? static_cast<int>(reply->result_int()) : 0; }
  std::string body() const { return reply ? std::string(reply->body().view()) : std::string(); }

  std::optional<http::Response> reply;
};

class LaneRelayTest : public ::testing::Test {
 protected:
  // The fake socket matters: the relay refuses to open a lane when either client has none.
  static ClientPtr Registered(const std::string& id) {
    return std::make_shared<Client>(id, "t", 0, std::make_shared<testing::FakeSocket>());
  }

  // The request runs at once, but its reply may come during a later Put, Take, End or Sweep.
  // Holding the returned exchange lets a test see that late reply.
  std::shared_ptr<RecordingExchange> Ask(
      const std::function<void(const http::ExchangePtr&)>& request) {
    auto exchange = std::make_shared<RecordingExchange>();
    request(exchange);
    return exchange;
  }

  std::string Open(const ClientPtr& from, const ClientPtr& to) {
    auto ex = Ask([&](const http::ExchangePtr& e) { relay_.Open(from, to, e); });
    // The prefix {"lane":" is 9 characters long, so the id starts at index 9.
    EXPECT_EQ(ex->status(), 201) << ex->body();
    // {"lane":"<64 hex>",…
    return ex->body().substr(9, 64);
  }

  // Gives the status right after asking: 0 when the request was left waiting. Use TakeLater to
  // follow what becomes of it.
  int Take(const std::string& lane, uint32_t index) {
    return Ask([&](const http::ExchangePtr& e) { relay_.Take(bob_, lane, index, e); })->status();
  }
  std::shared_ptr<RecordingExchange> TakeLater(const std::string& lane, uint32_t index) {
    return Ask([&](const http::ExchangePtr& e) { relay_.Take(bob_, lane, index, e); });
  }
  // The upload is answered 204 once the part is taken, and stays at 0 while the part is held.
  std::shared_ptr<RecordingExchange> Put(const std::string& lane, uint32_t index) {
    return Ask([&](const http::ExchangePtr& e) {
      relay_.Put(alice_, lane, index, "part " + std::to_string(index), e);
    });
  }

  boost::asio::io_context ioc_;  // never run: the test sweeps itself
  ManualClock clock_{1'000'000};
  static constexpr int64_t kIdle = 30000;
  // Takes ioc_ and clock_, so it must stay declared after both: members are built in the order of
  // declaration.
  LaneRelay relay_{ioc_, kIdle, 1024, clock_};
  ClientPtr alice_ = Registered("alice");
  ClientPtr bob_ = Registered("bob");
};

TEST_F(LaneRelayTest, AClientThatLeftWhileItsLaneWasAskedForGetsNone) {
  // Its departure detached the socket; the lane's end would come next.
  ClientPtr leaving = std::make_shared<Client>("carol", "t", 0, nullptr);
  // Tries the missing socket at each end in turn; both give the same refusal, even when the one
  // without a socket is the opener.
  for (const auto& ends : {std::pair{alice_, leaving}, std::pair{leaving, alice_}}) {
    auto ex = Ask([&](const http::ExchangePtr& e) { relay_.Open(ends.first, ends.second, e); });
    EXPECT_EQ(ex->status(), 404);
    EXPECT_EQ(ex->body(), R"({"refused":"receiver-not-here"})");
  }
}

// The lane opens at 1,000,000. Its idle limit falls at 1,030,000, when it ends and answers 410,
// and it is forgotten at 1,060,000, when it answers 404. Each limit is tested one tick before and
// exactly on it.
TEST_F(LaneRelayTest, WaitsIdleTimeAndForgettingFollowTheClock) {
  const std::string lane = Open(alice_, bob_);
  auto waiting = Ask([&](const http::ExchangePtr& e) { relay_.Take(bob_, lane, 0, e); });
  clock_.Advance(kTakeWait.count() - 1);
  relay_.Sweep();
  EXPECT_EQ(waiting->status(), 0);
  clock_.Advance(1);
  relay_.Sweep();
  EXPECT_EQ(waiting->status(), 204);

  // Asking does not keep a lane open; only parts moving do.
  clock_.Set(1'000'000 + kIdle - 1);
  relay_.Sweep();
  // Asked at 1,029,999. Had this request counted as activity, the lane would still be open one
  // tick later.
  EXPECT_EQ(Take(lane, 0), 0);  // waits
  clock_.Advance(1);
  relay_.Sweep();
  EXPECT_EQ(Take(lane, 0), 410);
  clock_.Advance(kIdle - 1);
  relay_.Sweep();
  EXPECT_EQ(Take(lane, 0), 410);
  clock_.Advance(1);
  relay_.Sweep();
  EXPECT_EQ(Take(lane, 0), 404);
}

TEST_F(LaneRelayTest, PartsMoveInAnyOrderWithinTheWindowFromTheLowestNotTaken) {
  static_assert(kPartWindow == 4, "the steps below assume a window of four");
  const std::string lane = Open(alice_, bob_);
  std::vector<std::shared_ptr<RecordingExchange>> takes;
  for (uint32_t i = 0; i < 4; ++i) takes.push_back(TakeLater(lane, i));
  // Nothing is taken yet, so the window is 0 to 3 and part 4 lies just outside it.
  EXPECT_EQ(Take(lane, 4), 409);

  // Part 3 goes at once to the request waiting for it; the window stays at 0.
  auto third = Put(lane, 3);
  EXPECT_EQ(takes[3]->status(), 200);
  EXPECT_EQ(takes[3]->body(), "part 3");
  EXPECT_EQ(third->status(), 204);
  EXPECT_EQ(Put(lane, 4)->status(), 409);
  EXPECT_EQ(Take(lane, 3), 409) << "taken already";

  // Part 1 comes before part 0, so the window cannot move until part 0 is taken as well.
  auto second = Put(lane, 1);
  auto first = Put(lane, 0);
  for (uint32_t i : {0u, 1u}) {
    EXPECT_EQ(takes[i]->status(), 200) << i;
    EXPECT_EQ(takes[i]->body(), "part " + std::to_string(i));
  }
  EXPECT_EQ(second->status(), 204);
  EXPECT_EQ(first->status(), 204);
  // 0, 1 and 3 are taken: the window is 2 to 5. Parts wait there for their
  // request, each held once, and their uploads wait with them.
  auto fifth = Put(lane, 5);
  auto fourth = Put(lane, 4);
  EXPECT_EQ(fifth->status(), 0);
  EXPECT_EQ(Put(lane, 5)->status(), 409) << "held already";
  EXPECT_EQ(Put(lane, 6)->status(), 409);
  EXPECT_EQ(Take(lane, 6), 409);
  // Part 5 is already held, so this request is answered at once and its upload is released. Part 4
  // stays held, since nobody has asked for it.
  auto sixth = TakeLater(lane, 5);
  EXPECT_EQ(sixth->body(), "part 5");
  EXPECT_EQ(fifth->status(), 204);
  EXPECT_EQ(fourth->status(), 0);

  // Part 2 comes: the window moves past every part taken, to 4.
  Put(lane, 2);
  EXPECT_EQ(takes[2]->body(), "part 2");
  EXPECT_EQ(Put(lane, 7)->status(), 0);
  // Taking 4 moves the window past 5 too, which was taken earlier: it is now 6 to 9, so 8 and 9
  // are held and 10 is refused.
  EXPECT_EQ(Take(lane, 4), 200);
  EXPECT_EQ(fourth->status(), 204);
  EXPECT_EQ(Put(lane, 8)->status(), 0);
  EXPECT_EQ(Put(lane, 9)->status(), 0);
  EXPECT_EQ(Put(lane, 10)->status(), 409);
}

TEST_F(LaneRelayTest, WaitingRequestsAreToldToAskAgainEachAtItsTimeAndAllGet410WhenTheLaneEnds) {
  const std::string lane = Open(alice_, bob_);
  auto early = TakeLater(lane, 0);
  clock_.Advance(1000);
  auto late = TakeLater(lane, 1);
  auto held = Put(lane, 2);
  // Brings the clock to exactly kTakeWait after the first request; the second has then waited 1000
  // less and must stay unanswered.
  clock_.Advance(kTakeWait.count() - 1000);
  relay_.Sweep();
  EXPECT_EQ(early->status(), 204);
  EXPECT_EQ(late->status(), 0);
  auto again = TakeLater(lane, 0);
  // Despite its name, this is the newer request that takes the place of `late`; it goes on waiting
  // until the lane ends.
  auto replaced = TakeLater(lane, 1);
  EXPECT_EQ(late->status(), 204) << "a newer request for the same part";
  // The receiver ends the lane here and the sender does so in the next test: either end may.
  auto ended = Ask([&](const http::ExchangePtr& e) { relay_.End(bob_, lane, e); });
  EXPECT_EQ(ended->status(), 204);
  for (const auto& ex : {again, replaced, held}) EXPECT_EQ(ex->status(), 410);
}

TEST_F(LaneRelayTest, EndingLanesInALoopRemembersOnlyTheLatestEnded) {
  std::vector<std::string> ended;
  // One lane more than the limit: with a limit of 3, four lanes end and the first is forgotten.
  // The clock stands still, so it is the count that drops it, not time.
  for (std::size_t i = 0; i < kMostEndedRemembered + 1; ++i) {
    ended.push_back(Open(alice_, bob_));
    auto ex = Ask([&](const http::ExchangePtr& e) { relay_.End(alice_, ended.back(), e); });
    ASSERT_EQ(ex->status(), 204);
  }
  EXPECT_EQ(Take(ended.front(), 0), 404);
  // The second lane ended is now the oldest one remembered, which shows that exactly one was
  // dropped.
  EXPECT_EQ(Take(ended[1], 0), 410);
  EXPECT_EQ(Take(ended.back(), 0), 410);
}

}  // namespace
}  // namespace vantri::lane
