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
  void Reply(http::Response response) override { reply = std::move(response); }
  void Upgrade(UpgradeFn) override { ADD_FAILURE() << "a lane never upgrades"; }

  // Zero stands for no reply yet, which is how the tests tell a request that is still waiting from
  // one that was answered.
  int status() const { return reply ? static_cast<int>(reply->result_int()) : 0; }
  std::string body() const { return reply ? std::string(reply->body().view()) : std::string(); }

  std::optional<http::Response> reply;
};

class LaneRelayTest : public ::testing::Test {
 protected:
  static ClientPtr Registered(const std::string& id) {
    return std::make_shared<Client>(id, "t", 0, std::make_shared<testing::FakeSocket>());
  }

  std::shared_ptr<RecordingExchange> Ask(
      const std::function<void(const http::ExchangePtr&)>& request) {
    auto exchange = std::make_shared<RecordingExchange>();
    request(exchange);
    return exchange;
  }

  // The id is cut out by position: {"lane":" is nine characters long, so the 64 hex digits begin
  // at index 9. The reply must keep lane as its first key, or later requests would carry a wrong
  // id.
  std::string Open(const ClientPtr& from, const ClientPtr& to) {
    auto ex = Ask([&](const http::ExchangePtr& e) { relay_.Open(from, to, e); });
    EXPECT_EQ(ex->status(), 201) << ex->body();
    // {"lane":"<64 hex>",…
    return ex->body().substr(9, 64);
  }

  // Asks as bob_, the receiving end of the lanes that Open(alice_, bob_) makes, and returns 0 when
  // the relay holds the request instead of answering it.
  int Take(const std::string& lane, uint32_t index) {
    return Ask([&](const http::ExchangePtr& e) { relay_.Take(bob_, lane, index, e); })->status();
  }

  boost::asio::io_context ioc_;  // never run: the test sweeps itself
  ManualClock clock_{1'000'000};
  static constexpr int64_t kIdle = 30000;
  // Must stay declared below ioc_ and clock_, which it is handed: members are constructed in this
  // order and destroyed in reverse.
  LaneRelay relay_{ioc_, kIdle, 1024, clock_};
  ClientPtr alice_ = Registered("alice");
  ClientPtr bob_ = Registered("bob");
};

TEST_F(LaneRelayTest, AClientThatLeftWhileItsLaneWasAskedForGetsNone) {
  // Its departure detached the socket; the lane's end would come next.
  ClientPtr leaving = std::make_shared<Client>("carol", "t", 0, nullptr);
  for (const auto& ends : {std::pair{alice_, leaving}, std::pair{leaving, alice_}}) {
    auto ex = Ask([&](const http::ExchangePtr& e) { relay_.Open(ends.first, ends.second, e); });
    EXPECT_EQ(ex->status(), 404);
    EXPECT_EQ(ex->body(), R"({"refused":"receiver-not-here"})");
  }
}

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
  // The time is now 1,029,999, one short of the idle limit, and the answered Take above has not
  // pushed that limit back. One more tick ends the lane at 1,030,000. It then answers 410 for
  // another kIdle, up to 1,059,999, and is forgotten at 1,060,000.
  relay_.Sweep();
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

TEST_F(LaneRelayTest, EndingLanesInALoopRemembersOnlyTheLatestEnded) {
  std::vector<std::string> ended;
  // The clock stands still here, so it is the count that pushes a lane out. One lane more than the
  // limit is ended, which makes ended[1] the oldest still remembered.
  for (std::size_t i = 0; i < kMostEndedRemembered + 1; ++i) {
    ended.push_back(Open(alice_, bob_));
    auto ex = Ask([&](const http::ExchangePtr& e) { relay_.End(alice_, ended.back(), e); });
    ASSERT_EQ(ex->status(), 204);
  }
  EXPECT_EQ(Take(ended.front(), 0), 404);
  EXPECT_EQ(Take(ended[1], 0), 410);
  EXPECT_EQ(Take(ended.back(), 0), 410);
}

}  // namespace
}  // namespace vantri::lane
