#include "signalling/realm.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "util/random_token.h"

namespace vantri::testing {
namespace {

constexpr QueueLimits kUnlimitedQueues{kNoLimit, kNoLimit, kNoLimit};

// Queue limits have tests of their own (QueueLimitsTest).
class RealmTest : public ::testing::Test {
 protected:
  ManualClock clock{1'000'000};
  Realm realm{clock, kUnlimitedQueues};
};

TEST_F(RealmTest, QueueKeepsArrivalOrderAndTheTimeItBegan) {
  const auto a = Msg("OFFER", "A", "B"), b = Msg("ANSWER", "C", "B"),
             c = Msg("CANDIDATE", "A", "B");
  realm.AddMessageToQueue("B", a);
  clock.Advance(10);
  realm.AddMessageToQueue("B", b);
  clock.Advance(10);
  realm.AddMessageToQueue("B", c);

  auto queue = realm.GetMessageQueueByID("B");
  ASSERT_NE(queue, nullptr);
  // Created at 1'000'000; later additions do not restart the clock.
  EXPECT_EQ(queue->GetLastReadAt(), 1'000'000);
  // A snapshot removes nothing and holds the very records.
  EXPECT_EQ(queue->GetMessages(), (std::vector<models::MessagePtr>{a, b, c}));
  EXPECT_EQ(queue->Size(), 3u);

  // Delivery takes them oldest first.
  clock.Advance(5);
  EXPECT_EQ(realm.RetireMessageQueue("B", queue), (std::vector<models::MessagePtr>{a, b, c}));
  EXPECT_EQ(queue->Size(), 0u);
}

TEST_F(RealmTest, ClearMessageQueue) {
  realm.ClearMessageQueue("nobody");  // no queue: nothing happens
  EXPECT_TRUE(realm.GetClientsIdsWithQueue().empty());

  realm.AddMessageToQueue("B", Msg("OFFER", "A", "B"));
  realm.AddMessageToQueue("D", Msg("OFFER", "A", "D"));
  auto ids = realm.GetClientsIdsWithQueue();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "D"}));

  realm.ClearMessageQueue("B");
  EXPECT_EQ(realm.GetMessageQueueByID("B"), nullptr);
  EXPECT_EQ(realm.GetClientsIdsWithQueue(), std::vector<std::string>{"D"});

  // A new first message starts a fresh queue with a fresh clock.
  clock.Advance(50);
  realm.AddMessageToQueue("B", Msg("OFFER", "A", "B"));
  EXPECT_EQ(realm.GetMessageQueueByID("B")->GetLastReadAt(), 1'000'050);
  EXPECT_EQ(realm.GetMessageQueueByID("B")->Size(), 1u);
}

// Delivering or expiring a queue takes its messages and closes it in one
// step: a sender that still holds the old queue is refused and queues anew,
// so nothing lands in a queue that nobody will read.
TEST_F(RealmTest, RetiredQueueHandsOverItsMessagesAndLateMessagesStartAFreshQueue) {
  const auto a = Msg("OFFER", "A", "B"), b = Msg("OFFER", "C", "B"), c = Msg("OFFER", "A", "B");
  realm.AddMessageToQueue("B", a);
  realm.AddMessageToQueue("B", b);
  auto old = realm.GetMessageQueueByID("B");
  ASSERT_NE(old, nullptr);

  EXPECT_EQ(realm.RetireMessageQueue("B", old), (std::vector<models::MessagePtr>{a, b}));
  EXPECT_EQ(realm.GetMessageQueueByID("B"), nullptr);
  EXPECT_EQ(old->AddMessage(c, 1), MessageQueue::AddResult::Closed);

  clock.Advance(40);
  realm.AddMessageToQueue("B", c);
  auto fresh = realm.GetMessageQueueByID("B");
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, old);
  EXPECT_EQ(fresh->GetMessages(), std::vector<models::MessagePtr>{c});
  EXPECT_EQ(fresh->GetLastReadAt(), 1'000'040);

  // Retiring the old queue again neither returns anything nor touches its successor.
  EXPECT_TRUE(realm.RetireMessageQueue("B", old).empty());
  EXPECT_EQ(realm.GetMessageQueueByID("B"), fresh);

  // A cleared queue refuses late messages too.
  realm.ClearMessageQueue("B");
  EXPECT_EQ(fresh->AddMessage(a, 1), MessageQueue::AddResult::Closed);
}

TEST_F(RealmTest, ClientsAndQueuesAreIndependent) {
  auto a = Register(realm, "A");
  realm.AddMessageToQueue("A", Msg("OFFER", "X", "A"));

  EXPECT_TRUE(realm.RemoveClient(a).removed);
  EXPECT_NE(realm.GetMessageQueueByID("A"), nullptr);

  Register(realm, "A");
  realm.ClearMessageQueue("A");
  EXPECT_NE(realm.GetClientByID("A"), nullptr);
}

// Registration is one step: what it finds decides the outcome, and only a
// success changes anything.
TEST_F(RealmTest, RegisterOutcomes) {
  auto first = std::make_shared<FakeSocket>();
  RegisterResult r = realm.Register("A", "t1", first, 2);
  ASSERT_EQ(r.outcome, Registration::Registered);
  ASSERT_NE(r.client, nullptr);
  const ClientPtr a = r.client;
  EXPECT_EQ(a->GetID(), "A");
  EXPECT_EQ(a->GetToken(), "t1");
  EXPECT_EQ(a->GetSocket(), first);
  EXPECT_EQ(a->GetLastPing(), 1'000'000);
  EXPECT_EQ(r.superseded, nullptr);
  EXPECT_EQ(realm.GetClientByID("A"), a);

  // The same token attaches the new socket to the same record, hands back
  // the one it replaces (closing it is the caller's business) and counts as
  // a sign of life.
  clock.Advance(700);
  auto second = std::make_shared<FakeSocket>();
  r = realm.Register("A", "t1", second, 2);
  EXPECT_EQ(r.outcome, Registration::Reattached);
  EXPECT_EQ(r.client, a);
  EXPECT_EQ(r.superseded, first);
  EXPECT_EQ(a->GetSocket(), second);
  EXPECT_EQ(a->GetLastPing(), 1'000'700);
  EXPECT_EQ(first->CloseCount(), 0);

  // Another token changes nothing.
  clock.Advance(100);
  r = realm.Register("A", "t2", std::make_shared<FakeSocket>(), 2);
  EXPECT_EQ(r.outcome, Registration::Taken);
  EXPECT_EQ(r.client, nullptr);
  EXPECT_EQ(a->GetSocket(), second);
  EXPECT_EQ(a->GetLastPing(), 1'000'700);

  // The limit counts records: a new id beyond it is refused, a reattachment
  // of a registered one is not.
  ASSERT_EQ(realm.Register("B", "t", nullptr, 2).outcome, Registration::Registered);
  r = realm.Register("C", "t", std::make_shared<FakeSocket>(), 2);
  EXPECT_EQ(r.outcome, Registration::Full);
  EXPECT_EQ(r.client, nullptr);
  EXPECT_EQ(realm.GetClientByID("C"), nullptr);
  EXPECT_EQ(realm.Register("A", "t1", std::make_shared<FakeSocket>(), 2).outcome,
            Registration::Reattached);
  EXPECT_EQ(realm.Register("D", "t", nullptr, 0).outcome, Registration::Full);
  EXPECT_EQ(realm.GetClientsCount(), 2u);
}

TEST_F(RealmTest, RemoveClientTakesOnlyThatRecordAndDetachesItsSocket) {
  auto socket = std::make_shared<FakeSocket>();
  auto a = Register(realm, "A", socket);
  Register(realm, "B");

  Removal removal = realm.RemoveClient(a);
  EXPECT_TRUE(removal.removed);
  EXPECT_EQ(removal.detached, socket);
  EXPECT_EQ(a->GetSocket(), nullptr);
  EXPECT_EQ(realm.GetClientByID("A"), nullptr);
  EXPECT_EQ(realm.GetClientsIds(), std::vector<std::string>{"B"});
  // The realm closes nothing.
  EXPECT_EQ(socket->CloseCount(), 0);

  // A second removal, or of nothing, finds nothing.
  EXPECT_FALSE(realm.RemoveClient(a).removed);
  EXPECT_FALSE(realm.RemoveClient(nullptr).removed);

  // A newer record under the same id is not the one removed.
  auto newer = Register(realm, "A", std::make_shared<FakeSocket>());
  EXPECT_NE(newer, a);
  removal = realm.RemoveClient(a);
  EXPECT_FALSE(removal.removed);
  EXPECT_EQ(removal.detached, nullptr);
  EXPECT_EQ(realm.GetClientByID("A"), newer);
}

TEST_F(RealmTest, RemoveClientThroughASocketOnlyWhileItIsTheCurrentOne) {
  auto old = std::make_shared<FakeSocket>();
  auto current = std::make_shared<FakeSocket>();
  auto a = Register(realm, "A", old);
  Register(realm, "A", current);  // a reconnection supersedes `old`

  EXPECT_FALSE(realm.RemoveClient(a, old.get()).removed);
  EXPECT_EQ(realm.GetClientByID("A"), a);
  EXPECT_EQ(a->GetSocket(), current);

  Removal removal = realm.RemoveClient(a, current.get());
  EXPECT_TRUE(removal.removed);
  EXPECT_EQ(removal.detached, current);
  EXPECT_EQ(realm.GetClientByID("A"), nullptr);
}

TEST_F(RealmTest, EmptyRealmListsNothing) {
  EXPECT_TRUE(realm.GetClientsIds().empty());
  EXPECT_TRUE(realm.GetClientsIdsWithQueue().empty());
  EXPECT_EQ(realm.GetClientsCount(), 0u);
  EXPECT_EQ(realm.GetClientByID(""), nullptr);
  EXPECT_EQ(realm.GetMessageQueueByID("A"), nullptr);
}

TEST_F(RealmTest, GeneratedIdsAreElevenCharactersOfTheAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = realm.GenerateClientID();
    ASSERT_EQ(id.size(), 11u) << id;
    for (char ch : id) {
      ASSERT_NE(util::kIdAlphabet.find(ch), std::string_view::npos) << id;
    }
    seen.insert(id);
  }
  // 62^11 possibilities: repeats among 50 draws mean a broken source.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(ClientTest, SocketAndLastPing) {
  Client client("A", "secret", 42);
  EXPECT_EQ(client.GetID(), "A");
  EXPECT_EQ(client.GetToken(), "secret");
  EXPECT_EQ(client.GetLastPing(), 42);
  client.SetLastPing(43);
  EXPECT_EQ(client.GetLastPing(), 43);
  EXPECT_EQ(client.GetSocket(), nullptr);

  // Each socket set hands back the one it replaces.
  auto first = std::make_shared<FakeSocket>();
  auto second = std::make_shared<FakeSocket>();
  EXPECT_EQ(client.SetSocket(first), nullptr);
  EXPECT_EQ(client.GetSocket(), first);
  EXPECT_EQ(client.SetSocket(second), first);
  EXPECT_EQ(client.SetSocket(nullptr), second);
  EXPECT_EQ(client.GetSocket(), nullptr);
  EXPECT_FALSE(first->Closed());
}

// Bounded smoke tests: many threads on one queue, one id, one realm.
TEST_F(RealmTest, ConcurrentFirstMessagesEndInOneQueueKeepingEachSendersOrder) {
  constexpr int kThreads = 8, kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        realm.AddMessageToQueue("B", Msg("OFFER", std::to_string(t), std::to_string(i)));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  ASSERT_EQ(realm.GetClientsIdsWithQueue(), std::vector<std::string>{"B"});
  auto messages = realm.GetMessageQueueByID("B")->GetMessages();
  ASSERT_EQ(messages.size(), static_cast<size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (const auto& m : messages) {
    const int t = std::stoi(m->Src);
    EXPECT_EQ(std::stoi(m->Dst), next[t]++) << "sender " << t;
  }
}

TEST_F(RealmTest, NoMessageIsLostWhileQueuesAreRetiredConcurrently) {
  constexpr int kMessages = 20000;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) realm.AddMessageToQueue("B", Msg("OFFER", "A", "B"));
    done = true;
  });
  std::size_t taken = 0;
  while (!done) {
    if (auto queue = realm.GetMessageQueueByID("B"))
      taken += realm.RetireMessageQueue("B", queue).size();
  }
  sender.join();
  if (auto queue = realm.GetMessageQueueByID("B"))
    taken += realm.RetireMessageQueue("B", queue).size();
  EXPECT_EQ(taken, static_cast<std::size_t>(kMessages));
}

TEST_F(RealmTest, ConcurrentRegistrationsAndRemovals) {
  constexpr int kThreads = 6, kIds = 100;
  std::atomic<int> removed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIds; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        Register(realm, id);
        realm.GetClientsIds();
        // Every thread also removes ids of thread 0: each removal succeeds once.
        if (realm.RemoveClient(realm.GetClientByID("0-" + std::to_string(i))).removed) ++removed;
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_LE(removed.load(), kIds);
  EXPECT_EQ(realm.GetClientsCount(), static_cast<size_t>(kThreads * kIds - removed.load()));
  EXPECT_EQ(realm.GetClientsIds().size(), realm.GetClientsCount());
}

// Threads released together at one id, each with a token of its own, round
// after round: a look-up followed by a separate store lets two of them win.
TEST_F(RealmTest, RacingRegistrationsOfOneIdHaveExactlyOneWinner) {
  constexpr int kThreads = 2, kRounds = 5000;
  std::barrier start(kThreads);
  std::atomic<int> registered{0}, taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string token = "t" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        const std::string id = "race" + std::to_string(round);
        start.arrive_and_wait();
        auto r = realm.Register(id, token, std::make_shared<FakeSocket>(), kNoLimit);
        if (r.outcome == Registration::Registered) ++registered;
        if (r.outcome == Registration::Taken) ++taken;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(registered.load(), kRounds) << "rounds with other than one winner";
  EXPECT_EQ(taken.load(), (kThreads - 1) * kRounds);
  EXPECT_EQ(realm.GetClientsCount(), static_cast<size_t>(kRounds));
}

// The limit is checked in the same step as the store: two new ids racing for
// the last free place, round after round, never both get in.
TEST_F(RealmTest, RacingRegistrationsNeverPassTheLimit) {
  constexpr int kThreads = 3, kRounds = 3000;
  std::barrier start(kThreads);
  std::atomic<int> registered{0}, full{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string id = std::to_string(t) + "-" + std::to_string(round);
        start.arrive_and_wait();
        // Each round makes room for one more.
        auto r = realm.Register(id, "t", nullptr, static_cast<std::size_t>(round) + 1);
        if (r.outcome == Registration::Registered) ++registered;
        if (r.outcome == Registration::Full) ++full;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(registered.load(), kRounds);
  EXPECT_EQ(full.load(), (kThreads - 1) * kRounds);
  EXPECT_EQ(realm.GetClientsCount(), static_cast<size_t>(kRounds));
}

// ---- queue limits ----

class QueueLimitsTest : public ::testing::Test {
 protected:
  // A message whose footprint is `bytes` exactly (at least one record's worth).
  models::MessagePtr Sized(const std::string& src, std::size_t bytes) {
    auto m = std::make_shared<models::Message>();
    m->Type = "OFFER";
    m->Src = src;
    m->payload.Metadata = "";
    const std::size_t base = models::Footprint(*m);
    EXPECT_GE(bytes, base);
    m->payload.Metadata->resize(bytes > base ? bytes - base : 0, 'x');
    return m;
  }

  ManualClock clock{1'000'000};
  static constexpr std::size_t kUnit = 2000;
  Realm realm{clock, QueueLimits{4, 10 * kUnit, 25 * kUnit}};
};

TEST_F(QueueLimitsTest, PerPeerMessagesAndBytesAndTotal) {
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;  // queued in order for one peer
    std::size_t accepted;            // how many of them fit
  };
  const Case cases[] = {
      {"four messages fit, the fifth does not", {kUnit, kUnit, kUnit, kUnit, kUnit}, 4},
      {"bytes up to the peer's limit fit", {6 * kUnit, 4 * kUnit, kUnit}, 2},
      {"one message over the peer's limit", {10 * kUnit + 1}, 0},
      {"a small one still fits after a refused big one", {9 * kUnit, 2 * kUnit, kUnit}, 2},
  };
  int peer = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "peer" + std::to_string(peer++);
    std::size_t accepted = 0;
    for (std::size_t size : c.sizes) {
      if (realm.AddMessageToQueue(id, Sized("S", size)) == QueueOutcome::Queued) ++accepted;
    }
    // Accepted messages are a prefix only where the cause is the count.
    EXPECT_EQ(accepted, c.accepted);
    auto queue = realm.GetMessageQueueByID(id);
    if (c.accepted == 0) {
      EXPECT_EQ(queue, nullptr) << "a refused message left a queue behind";
    } else {
      ASSERT_NE(queue, nullptr);
      EXPECT_EQ(queue->Size(), c.accepted);
    }
    realm.ClearMessageQueue(id);
  }
  EXPECT_EQ(realm.QueuedBytes(), 0u);

  // All queues together: 25 units, whatever the peers.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(realm.AddMessageToQueue("t" + std::to_string(i), Sized("S", 8 * kUnit)),
              QueueOutcome::Queued);
  }
  EXPECT_EQ(realm.QueuedBytes(), 24 * kUnit);
  EXPECT_NE(realm.AddMessageToQueue("t3", Sized("S", 2 * kUnit)), QueueOutcome::Queued);
  EXPECT_EQ(realm.GetMessageQueueByID("t3"), nullptr);
  EXPECT_EQ(realm.AddMessageToQueue("t3", Sized("S", kUnit)), QueueOutcome::Queued);
  EXPECT_EQ(realm.QueuedBytes(), 25 * kUnit);
}

// Bytes come back as messages leave, however they leave.
TEST_F(QueueLimitsTest, LeavingMessagesGiveTheirBytesBack) {
  ASSERT_EQ(realm.AddMessageToQueue("A", Sized("S", 5 * kUnit)), QueueOutcome::Queued);
  ASSERT_EQ(realm.AddMessageToQueue("A", Sized("S", 5 * kUnit)), QueueOutcome::Queued);
  ASSERT_EQ(realm.AddMessageToQueue("B", Sized("S", 5 * kUnit)), QueueOutcome::Queued);
  ASSERT_EQ(realm.AddMessageToQueue("C", Sized("S", 5 * kUnit)), QueueOutcome::Queued);
  EXPECT_EQ(realm.QueuedBytes(), 20 * kUnit);
  EXPECT_NE(realm.AddMessageToQueue("A", Sized("S", kUnit)), QueueOutcome::Queued);

  // Delivered or expired: the queue leaves whole.
  auto a = realm.GetMessageQueueByID("A");
  EXPECT_EQ(realm.RetireMessageQueue("A", a).size(), 2u);
  EXPECT_EQ(a->Bytes(), 0u);
  EXPECT_EQ(realm.QueuedBytes(), 10 * kUnit);
  EXPECT_EQ(realm.AddMessageToQueue("A", Sized("S", 5 * kUnit)), QueueOutcome::Queued);
  EXPECT_EQ(realm.QueuedBytes(), 15 * kUnit);

  // Cleared (its client dropped as silent).
  realm.ClearMessageQueue("B");
  EXPECT_EQ(realm.QueuedBytes(), 10 * kUnit);
  realm.ClearMessageQueue("C");
  EXPECT_EQ(realm.QueuedBytes(), 5 * kUnit);
  EXPECT_EQ(realm.RetireMessageQueue("A", realm.GetMessageQueueByID("A")).size(), 1u);
  EXPECT_EQ(realm.QueuedBytes(), 0u);
}

// The first refusal of a sender for a destination is told apart from the
// rest, until the destination's queue leaves the realm.
TEST_F(QueueLimitsTest, RefusalsAreReportedOncePerSenderAndDestination) {
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(realm.AddMessageToQueue("A", Sized("S", kUnit)), QueueOutcome::Queued);
  EXPECT_EQ(realm.AddMessageToQueue("A", Sized("S", kUnit)), QueueOutcome::Refused);
  EXPECT_EQ(realm.AddMessageToQueue("A", Sized("S", kUnit)), QueueOutcome::RefusedAgain);
  EXPECT_EQ(realm.AddMessageToQueue("A", Sized("T", kUnit)), QueueOutcome::Refused);
  EXPECT_EQ(realm.AddMessageToQueue("A", Sized("T", kUnit)), QueueOutcome::RefusedAgain);
  // Another destination is another pair.
  EXPECT_EQ(realm.AddMessageToQueue("Z", Sized("S", 11 * kUnit)), QueueOutcome::Refused);

  realm.ClearMessageQueue("A");
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(realm.AddMessageToQueue("A", Sized("S", kUnit)), QueueOutcome::Queued);
  EXPECT_EQ(realm.AddMessageToQueue("A", Sized("S", kUnit)), QueueOutcome::Refused);
}

// Many senders at once never push the total past its limit, and the bytes
// counted are the bytes held.
TEST_F(QueueLimitsTest, ConcurrentSendersStayWithinTheTotal) {
  constexpr int kThreads = 6, kPerThread = 400;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> maxSeen{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string peer = "p";
        peer += std::to_string(i % 7);  // (GCC 12 misreads "p" + to_string here)
        realm.AddMessageToQueue(peer, Sized(std::to_string(t), kUnit));
        const std::size_t used = realm.QueuedBytes();
        std::size_t prev = maxSeen.load();
        while (used > prev && !maxSeen.compare_exchange_weak(prev, used)) {
        }
        // Now and then a peer connects and takes what waited for it.
        if (i % 50 == 0) {
          if (auto queue = realm.GetMessageQueueByID(peer)) realm.RetireMessageQueue(peer, queue);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(maxSeen.load(), 25 * kUnit);
  std::size_t held = 0;
  for (const auto& id : realm.GetClientsIdsWithQueue())
    held += realm.GetMessageQueueByID(id)->Bytes();
  EXPECT_EQ(held, realm.QueuedBytes());
}

}  // namespace
}  // namespace vantri::testing
