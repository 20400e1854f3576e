#include "signalling/sweeps.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "signalling/periodic_sweep.h"
#include "signalling/signalling_core.h"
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

  // Every record that leaves `realm`, as the core hears of it.
  void Watch(Realm& realm) {
    realm.OnRemoved([this](const ClientPtr& c) { closed.push_back(c); });
  }

  ManualClock clock{kStart};
  Realm realm{clock};
  boost::asio::io_context io;  // never run: steps are called directly
  std::shared_ptr<CaptureSink> logs = std::make_shared<CaptureSink>();
  std::vector<ClientPtr> closed;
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
    Realm realm{clock};
    closed.clear();
    Watch(realm);
    CheckBrokenConnections sweep(realm, Opts(c.aliveTimeout), io.get_executor(), logs);
    auto socket = std::make_shared<FakeSocket>();
    auto client = Register(realm, "A", socket);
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
  Watch(realm);
  CheckBrokenConnections sweep(realm, Opts(1'000), io.get_executor(), logs);
  Register(realm, "withSocket", std::make_shared<FakeSocket>());
  Register(realm, "noSocket");
  clock.Advance(1'000);
  Register(realm, "fresh", std::make_shared<FakeSocket>());

  sweep.checkConnections();

  EXPECT_EQ(realm.GetClientsIds(), std::vector<std::string>{"fresh"});
  EXPECT_EQ(closed.size(), 2u);
  EXPECT_EQ(logs->Count("info", "Closing broken connection clientID=withSocket"), 1);
  EXPECT_EQ(logs->Count("info", "Closing broken connection"), 1);
}

// The expiry sweep of a signalling core, whose message handler sends the
// notices; its steps are driven directly.
class ExpirySweepTest : public ::testing::Test {
 protected:
  void Build(int64_t expireTimeout) {
    Options opts = NewOptions();
    opts.ExpireTimeout = expireTimeout;
    core = std::make_unique<SignallingCore>(opts, io, clock, logs);
  }
  Realm& realm() { return core->realm(); }
  void Sweep() { core->messagesExpire().pruneOutstanding(); }

  ManualClock clock{kStart};
  boost::asio::io_context io;  // never run
  std::shared_ptr<CaptureSink> logs = std::make_shared<CaptureSink>();
  std::unique_ptr<SignallingCore> core;
};

TEST_F(ExpirySweepTest, OneExpirePerSenderWhenTheQueueExpires) {
  Build(5'000);
  Realm& realm = this->realm();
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
  Sweep();
  EXPECT_EQ(realm.GetMessageQueueByID("B")->Size(), 4u);
  EXPECT_EQ(a->WriteCount(), 0u);

  clock.Set(kStart + 5'000);
  Sweep();
  EXPECT_EQ(a->Texts(), std::vector<std::string>{ExpireText("B", "A")});
  EXPECT_EQ(c->Texts(), std::vector<std::string>{ExpireText("B", "C")});
  EXPECT_EQ(realm.GetMessageQueueByID("B"), nullptr);
  EXPECT_TRUE(realm.GetClientsIdsWithQueue().empty());
  // The senders stay registered: an EXPIRE removes no one.
  EXPECT_EQ(realm.GetClientsCount(), 2u);
}

TEST_F(ExpirySweepTest, ExpireForADisconnectedSenderIsDroppedNotQueued) {
  Build(5'000);
  Realm& realm = this->realm();
  realm.AddMessageToQueue("B", Msg("OFFER", "A", "B"));  // A is not registered
  clock.Advance(6'000);
  Sweep();
  EXPECT_TRUE(realm.GetClientsIdsWithQueue().empty());
  EXPECT_TRUE(logs->Lines().empty());
  // A registering afterwards finds nothing waiting for it.
  auto a = std::make_shared<FakeSocket>();
  core->Registered(Register(realm, "A", a));
  EXPECT_EQ(a->WriteCount(), 0u);
}

TEST_F(ExpirySweepTest, ZeroTimeoutExpiresEveryQueueAtTheNextSweep) {
  Build(0);
  Realm& realm = this->realm();
  auto a = std::make_shared<FakeSocket>();
  Register(realm, "A", a);
  realm.AddMessageToQueue("B", Msg("OFFER", "A", "B"));
  realm.AddMessageToQueue("D", Msg("OFFER", "A", "D"));
  Sweep();
  EXPECT_TRUE(realm.GetClientsIdsWithQueue().empty());
  // Distinct pairs each get their notice.
  auto texts = a->Texts();
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{ExpireText("B", "A"), ExpireText("D", "A")}));
}

TEST_F(ExpirySweepTest, PairsAreNotConfusedByUnderscoresInIds) {
  // "x_y"->"z" and "x"->"y_z" would share the joined text "x_y_z".
  Build(0);
  Realm& realm = this->realm();
  auto xy = std::make_shared<FakeSocket>();
  auto x = std::make_shared<FakeSocket>();
  Register(realm, "x_y", xy);
  Register(realm, "x", x);
  realm.AddMessageToQueue("z", Msg("OFFER", "x_y", "z"));
  realm.AddMessageToQueue("y_z", Msg("OFFER", "x", "y_z"));
  Sweep();
  EXPECT_EQ(xy->Texts(), std::vector<std::string>{ExpireText("z", "x_y")});
  EXPECT_EQ(x->Texts(), std::vector<std::string>{ExpireText("y_z", "x")});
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
  realm.OnRemoved([&](const ClientPtr& c) {
    closed.push_back(c);
    self->Stop();
  });
  CheckBrokenConnections sweep(realm, Opts(0), io.get_executor(), logs);
  self = &sweep;
  auto client = Register(realm, "A", std::make_shared<FakeSocket>());
  sweep.Start();
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(io.stopped());
  EXPECT_EQ(closed, std::vector<ClientPtr>{client});
}

}  // namespace
}  // namespace vantri::testing
