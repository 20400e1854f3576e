/*
 * Exercises the two periodic sweeps, one that drops clients silent for too long and one that
 * expires unread message queues, and the timer loop that drives them. The sweep tests mostly move
 * a manual clock and call the step directly, so each boundary is hit to the millisecond without
 * waiting. Dropped clients are observed through the close callback and fake sockets, and expiry
 * notices through a recording handler placed in front of the real one. The PeriodicSweep tests and
 * the last liveness test run a real io_context instead, with time bounds that matter only when the
 * loop fails to end.
 */
#include "signalling/sweeps.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "test_helpers.h"

namespace vantri::testing {
namespace {

constexpr int64_t kStart = 1'700'000'000'000;

class LivenessSweepTest : public ::testing::Test {
 protected:
  Options Opts(int64_t aliveTimeout) {
    Options opts = NewOptions();
    opts.AliveTimeout = aliveTimeout;
    return opts;
  }

  ManualClock clock{kStart};
  Realm realm{clock};
  boost::asio::io_context io;  // never run: steps are called directly
  std::shared_ptr<CaptureSink> logs = std::make_shared<CaptureSink>();
  std::vector<ClientPtr> closed;
  CheckBrokenConnections::OnClose onClose = [this](const ClientPtr& c) { closed.push_back(c); };
};

TEST_F(LivenessSweepTest, DropsClientsSilentForAliveTimeoutOrLonger) {
  struct Case {
    int64_t aliveTimeout;
    int64_t silentFor;
    bool dropped;
  };
  const Case cases[] = {
      {60'000, 60'000, true},   // exactly the timeout counts as broken
      {60'000, 59'999, false},  // one millisecond less stays
      {60'000, 90'000, true},
      {0, 0, true},  // a zero timeout drops every client at the next sweep
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.aliveTimeout << "/" << c.silentFor);
    // Hides the fixture's realm so that every case registers "A" in an empty one. The clock is
    // shared and keeps moving, so only the time since registration counts: the second case
    // registers at kStart + 60'000 and is swept at kStart + 119'999, a silence of 59'999.
    Realm realm{clock};
    closed.clear();
    CheckBrokenConnections sweep(realm, Opts(c.aliveTimeout), onClose, io.get_executor(), logs);
    auto socket = std::make_shared<FakeSocket>();
    auto client = Register(realm, "A", socket);
    // Gives "A" a waiting queue, because dropping a client must also clear the messages addressed
    // to it, while a client that stays must keep them.
    realm.AddMessageToQueue("A", Msg("OFFER", "B", "A"));
    clock.Advance(c.silentFor);

    sweep.checkConnections();

    if (c.dropped) {
      EXPECT_EQ(socket->CloseCount(), 1);
      EXPECT_EQ(realm.GetClientByID("A"), nullptr);
      EXPECT_TRUE(realm.GetClientsIds().empty());
      EXPECT_EQ(realm.GetMessageQueueByID("A"), nullptr);
      EXPECT_EQ(client->GetSocket(), nullptr);
      EXPECT_EQ(closed, std::vector<ClientPtr>{client});
      EXPECT_EQ(socket->WriteCount(), 0u);  // no EXPIRE or anything else is written
    } else {
      EXPECT_EQ(socket->CloseCount(), 0);
      EXPECT_EQ(realm.GetClientByID("A"), client);
      EXPECT_NE(realm.GetMessageQueueByID("A"), nullptr);
      EXPECT_EQ(client->GetSocket(), socket);
      EXPECT_TRUE(closed.empty());
    }
    // A second sweep finds nothing more to do.
    sweep.checkConnections();
    EXPECT_EQ(closed.size(), c.dropped ? 1u : 0u);
    EXPECT_EQ(socket->CloseCount(), c.dropped ? 1 : 0);
  }
}

TEST_F(LivenessSweepTest, LogsOnlyClientsThatHadASocket) {
  CheckBrokenConnections sweep(realm, Opts(1'000), onClose, io.get_executor(), logs);
  Register(realm, "withSocket", std::make_shared<FakeSocket>());
  Register(realm, "noSocket");
  // Brings the first two clients exactly to the timeout; "fresh" registers afterwards with a
  // silence of 0 and so survives the sweep.
  clock.Advance(1'000);
  Register(realm, "fresh", std::make_shared<FakeSocket>());

  sweep.checkConnections();

  EXPECT_EQ(realm.GetClientsIds(), std::vector<std::string>{"fresh"});
  EXPECT_EQ(closed.size(), 2u);
  EXPECT_EQ(logs->Count("info", "Closing broken connection clientID=withSocket"), 1);
  // The shorter text would match a line about either dropped client, so a count of one proves that
  // "noSocket" went unlogged although it did reach onClose.
  EXPECT_EQ(logs->Count("info", "Closing broken connection"), 1);
}

TEST_F(LivenessSweepTest, WorksWithoutOnClose) {
  CheckBrokenConnections sweep(realm, Opts(0), nullptr, io.get_executor(), logs);
  Register(realm, "A");
  sweep.checkConnections();
  EXPECT_EQ(realm.GetClientsCount(), 0u);
}

// Records what reaches the message handler and passes it on.
class RecordingHandler : public IMessageHandler {
 public:
  explicit RecordingHandler(IMessageHandler& inner) : inner_(inner) {}
  bool Handle(const ClientPtr& client, const models::MessagePtr& message) override {
    // Recorded before forwarding, so a notice counts even when the inner handler then drops it.
    clients.push_back(client);
    return inner_.Handle(client, message);
  }
  std::vector<ClientPtr> clients;

 private:
  // Not owned: the inner handler must outlive this object. The fixture ensures that by declaring
  // `handler` before `recording`.
  IMessageHandler& inner_;
};

class ExpirySweepTest : public ::testing::Test {
 protected:
  Options Opts(int64_t expireTimeout) {
    Options opts = NewOptions();
    opts.ExpireTimeout = expireTimeout;
    return opts;
  }

  ManualClock clock{kStart};
  Realm realm{clock};
  boost::asio::io_context io;
  std::shared_ptr<CaptureSink> logs = std::make_shared<CaptureSink>();
  MessageHandler handler{realm, NewOptions(), logs};
  RecordingHandler recording{handler};
};

// The queue's clock starts with its first message at kStart and nothing reads it, so it expires at
// kStart + 5'000 whatever arrives later. Of the four messages three come from A and one from C,
// which makes two notices, not four.
TEST_F(ExpirySweepTest, OneExpirePerSenderWhenTheQueueExpires) {
  MessagesExpire sweep(realm, Opts(5'000), recording, io.get_executor(), logs);
  auto a = std::make_shared<FakeSocket>();
  auto c = std::make_shared<FakeSocket>();
  Register(realm, "A", a);
  Register(realm, "C", c);
  realm.AddMessageToQueue("B", Msg("OFFER", "A", "B"));
  clock.Advance(10);
  realm.AddMessageToQueue("B", Msg("OFFER", "A", "B"));
  realm.AddMessageToQueue("B", Msg("CANDIDATE", "C", "B"));
  clock.Advance(4'980);
  realm.AddMessageToQueue("B", Msg("OFFER", "A", "B"));  // just before expiry: no reprieve

  clock.Set(kStart + 4'999);
  sweep.pruneOutstanding();
  EXPECT_EQ(realm.GetMessageQueueByID("B")->Size(), 4u);
  EXPECT_EQ(a->WriteCount(), 0u);

  clock.Set(kStart + 5'000);
  sweep.pruneOutstanding();
  EXPECT_EQ(a->Texts(), std::vector<std::string>{ExpireText("B", "A")});
  EXPECT_EQ(c->Texts(), std::vector<std::string>{ExpireText("B", "C")});
  EXPECT_EQ(realm.GetMessageQueueByID("B"), nullptr);
  EXPECT_TRUE(realm.GetClientsIdsWithQueue().empty());
  // The notices go without a client.
  EXPECT_EQ(recording.clients, (std::vector<ClientPtr>{nullptr, nullptr}));
}

TEST_F(ExpirySweepTest, ExpireForADisconnectedSenderIsDroppedNotQueued) {
  MessagesExpire sweep(realm, Opts(5'000), recording, io.get_executor(), logs);
  realm.AddMessageToQueue("B", Msg("OFFER", "A", "B"));  // A is not registered
  clock.Advance(6'000);
  sweep.pruneOutstanding();
  // The notice did reach the handler, so the empty queue list below shows it was discarded there
  // rather than stored for A.
  EXPECT_EQ(recording.clients.size(), 1u);
  EXPECT_TRUE(realm.GetClientsIdsWithQueue().empty());
  EXPECT_TRUE(logs->Lines().empty());
}

// The read at 4'000 becomes the new starting point. At 8'000 the queue is 8'000 old but only 4'000
// past its last read, so it stays; at 9'000 the gap reaches 5'000 and it goes. Two messages are
// queued so that one remains after the read to cause the single notice.
TEST_F(ExpirySweepTest, AReadRestartsTheExpiryClock) {
  MessagesExpire sweep(realm, Opts(5'000), recording, io.get_executor(), logs);
  realm.AddMessageToQueue("B", Msg("OFFER", "A", "B"));
  realm.AddMessageToQueue("B", Msg("OFFER", "A", "B"));
  clock.Advance(4'000);
  ASSERT_NE(realm.GetMessageQueueByID("B")->ReadMessage(), nullptr);
  clock.Advance(4'000);
  sweep.pruneOutstanding();
  EXPECT_NE(realm.GetMessageQueueByID("B"), nullptr);
  clock.Advance(1'000);
  sweep.pruneOutstanding();
  EXPECT_EQ(realm.GetMessageQueueByID("B"), nullptr);
  EXPECT_EQ(recording.clients.size(), 1u);
}

TEST_F(ExpirySweepTest, ZeroTimeoutExpiresEveryQueueAtTheNextSweep) {
  MessagesExpire sweep(realm, Opts(0), recording, io.get_executor(), logs);
  auto a = std::make_shared<FakeSocket>();
  Register(realm, "A", a);
  realm.AddMessageToQueue("B", Msg("OFFER", "A", "B"));
  realm.AddMessageToQueue("D", Msg("OFFER", "A", "D"));
  sweep.pruneOutstanding();
  EXPECT_TRUE(realm.GetClientsIdsWithQueue().empty());
  // Distinct pairs each get their notice.
  auto texts = a->Texts();
  // The order in which queues are swept is not part of what is tested, so the texts are sorted
  // before comparing.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{ExpireText("B", "A"), ExpireText("D", "A")}));
}

TEST_F(ExpirySweepTest, PairsAreNotConfusedByUnderscoresInIds) {
  // "x_y"->"z" and "x"->"y_z" would share the joined text "x_y_z".
  MessagesExpire sweep(realm, Opts(0), recording, io.get_executor(), logs);
  realm.AddMessageToQueue("z", Msg("OFFER", "x_y", "z"));
  realm.AddMessageToQueue("y_z", Msg("OFFER", "x", "y_z"));
  sweep.pruneOutstanding();
  // Neither sender is registered, so the notices are counted at the handler; duplicate detection
  // on the joined text would leave only one.
  EXPECT_EQ(recording.clients.size(), 2u);
}

// The timer loop, against the real clock of the io_context (bounded).
TEST(PeriodicSweepTest, RunsUntilStoppedAndThenLeavesNoWork) {
  boost::asio::io_context io;
  std::atomic<int> steps{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  // The step needs the sweep's address before the sweep exists. The pointer is set before Start,
  // so no step can see it null.
  PeriodicSweep* self = nullptr;
  PeriodicSweep sweep(io.get_executor(), [&] {
    // fetch_add returns the previous value, so anything but 0 means another step is still between
    // here and the fetch_sub.
    if (inside.fetch_add(1) != 0) overlapped = true;
    // Stopping from inside a step is allowed; the step still finishes.
    if (++steps == 2) self->Stop();
    inside.fetch_sub(1);
  });
  self = &sweep;
  sweep.Stop();  // before Start: nothing to stop
  sweep.Start();
  sweep.Start();  // a second Start adds no second loop

  // Two threads: steps must still never overlap.
  std::thread helper([&] { io.run_for(std::chrono::seconds(10)); });
  io.run_for(std::chrono::seconds(10));
  helper.join();

  // The loop ran out of work by itself instead of timing out.
  EXPECT_TRUE(io.stopped());
  EXPECT_EQ(steps.load(), 2);
  EXPECT_FALSE(overlapped.load());
  sweep.Stop();  // after the loop has ended: nothing happens
  // A stopped io_context returns from poll at once without looking for work; restarting it first
  // is what makes the zero below meaningful.
  io.restart();
  EXPECT_EQ(io.poll(), 0u);
}

TEST(PeriodicSweepTest, StopFromAnotherThreadAndDestroyWithAPendingWait) {
  boost::asio::io_context io;
  std::atomic<int> steps{0};
  auto sweep = std::make_unique<PeriodicSweep>(io.get_executor(), [&] { ++steps; });
  sweep->Start();
  std::thread runner([&] { io.run_for(std::chrono::seconds(10)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for one real step before stopping. The deadline keeps a loop that never steps from
  // hanging the test; the check on `steps` then fails instead.
  while (steps.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  sweep->Stop();
  sweep->Stop();
  runner.join();
  EXPECT_TRUE(io.stopped());
  // More steps may run between the moment the loop above sees the first one and the call to Stop,
  // so only a lower bound holds.
  EXPECT_GE(steps.load(), 1);

  // A started sweep destroyed while its timer waits leaves nothing behind.
  io.restart();
  // Read after the runner has joined, so the first sweep can no longer change the count.
  const int before = steps.load();
  auto other = std::make_unique<PeriodicSweep>(io.get_executor(), [&] { ++steps; });
  other->Start();
  io.poll();  // arms the timer
  other.reset();
  // A wait that outlived its sweep would either run the step and raise the count, or keep the
  // context busy until the time limit and leave it not stopped.
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(io.stopped());
  EXPECT_EQ(steps.load(), before);
}

TEST_F(LivenessSweepTest, StartedSweepDropsASilentClient) {
  CheckBrokenConnections* self = nullptr;
  CheckBrokenConnections sweep(
      realm, Opts(0),
      [&](const ClientPtr& c) {
        closed.push_back(c);
        // Ends the loop from within its own step, so run_for returns once the client is dropped
        // instead of using up its ten seconds.
        self->Stop();
      },
      io.get_executor(), logs);
  self = &sweep;
  auto client = Register(realm, "A", std::make_shared<FakeSocket>());
  sweep.Start();
  // The timer follows real time while silence is measured on the manual clock, which stands still
  // here; the zero timeout makes the client due anyway.
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(io.stopped());
  EXPECT_EQ(closed, std::vector<ClientPtr>{client});
}

}  // namespace
}  // namespace vantri::testing
