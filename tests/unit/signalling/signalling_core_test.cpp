// The signalling core as its transports and routes call it, on a node that
// is the whole realm (the cluster is covered by the black-box cluster tests).
#include "signalling/signalling_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "test_helpers.h"

namespace vantri::testing {
namespace {

using NameOutcome = ISharedRealm::NameOutcome;
using Submitted = ISharedRealm::Submitted;

class SignallingCoreTest : public ::testing::Test {
 protected:
  explicit SignallingCoreTest(Options opts = NewOptions()) : opts_(opts) {
    core = std::make_unique<SignallingCore>(opts_, io, clock, logs);
    core->OnLeft([this](const ClientPtr& client) { left.push_back(client); });
  }

  // Registers through the core, as the endpoint does; the outcome comes at once.
  RegisterResult Join(const std::string& id, const std::string& token,
                      std::shared_ptr<FakeSocket> socket) {
    std::optional<RegisterResult> outcome;
    core->Register(id, token, socket, [&](RegisterResult r) { outcome = std::move(r); });
    EXPECT_TRUE(outcome) << "a node alone decides at once";
    return outcome ? *outcome : RegisterResult{Registration::Taken, nullptr, nullptr};
  }
  Submitted Post(const std::string& id, const std::string& token, models::MessagePtr message) {
    std::optional<Submitted> outcome;
    core->Post(id, token, std::move(message), [&](Submitted s) { outcome = s; });
    EXPECT_TRUE(outcome);
    return outcome.value_or(Submitted::Unknown);
  }
  NameOutcome SetName(const std::string& id, const std::string& token,
                      std::optional<std::string> name) {
    std::optional<NameOutcome> outcome;
    core->SetName(id, token, std::move(name), [&](NameOutcome o) { outcome = o; });
    EXPECT_TRUE(outcome);
    return outcome.value_or(NameOutcome::Unavailable);
  }

  Options opts_;
  ManualClock clock{1'000'000};
  boost::asio::io_context io;  // never run: sweeps are stepped by hand
  std::shared_ptr<CaptureSink> logs = std::make_shared<CaptureSink>();
  std::unique_ptr<SignallingCore> core;
  std::vector<ClientPtr> left;
};

TEST_F(SignallingCoreTest, RegistrationIsDecidedInTheRealm) {
  auto first = std::make_shared<FakeSocket>();
  RegisterResult a = Join("A", "tok", first);
  ASSERT_EQ(a.outcome, Registration::Registered);
  EXPECT_EQ(core->realm().GetClientByID("A"), a.client);
  EXPECT_EQ(a.client->GetSocket(), first);

  EXPECT_EQ(Join("A", "other", std::make_shared<FakeSocket>()).outcome, Registration::Taken);
  clock.Advance(50);
  auto second = std::make_shared<FakeSocket>();
  RegisterResult again = Join("A", "tok", second);
  EXPECT_EQ(again.outcome, Registration::Reattached);
  EXPECT_EQ(again.client, a.client);
  EXPECT_EQ(again.superseded, first);
  EXPECT_EQ(a.client->GetLastPing(), 1'000'050);
  EXPECT_TRUE(left.empty());
}

// ConcurrentLimit as the options give it; a negative one admits nobody new.
TEST(SignallingCoreLimitTest, ConcurrentLimitComesFromTheOptions) {
  struct Case {
    int64_t limit;
    int admitted;
  };
  for (const Case c : {Case{2, 2}, Case{0, 0}, Case{-5, 0}}) {
    SCOPED_TRACE(c.limit);
    Options opts = NewOptions();
    opts.ConcurrentLimit = c.limit;
    boost::asio::io_context io;
    ManualClock clock;
    SignallingCore core(opts, io, clock, std::make_shared<CaptureSink>());
    int admitted = 0;
    for (const char* id : {"A", "B", "C"}) {
      core.Register(id, "t", std::make_shared<FakeSocket>(), [&](RegisterResult r) {
        if (r.outcome == Registration::Registered)
          ++admitted;
        else
          EXPECT_EQ(r.outcome, Registration::Full);
      });
    }
    EXPECT_EQ(admitted, c.admitted);
    // A registered client reconnects whatever the count.
    if (c.admitted > 0) {
      std::optional<Registration> reconnect;
      core.Register("A", "t", std::make_shared<FakeSocket>(),
                    [&](RegisterResult r) { reconnect = r.outcome; });
      EXPECT_EQ(reconnect, Registration::Reattached);
    }
  }
}

// What waited for an id goes out once its socket is registered, oldest
// first, behind what the socket has already; then the queue is gone.
TEST_F(SignallingCoreTest, RegisteredDeliversWhatWaitedInArrivalOrder) {
  auto a = std::make_shared<FakeSocket>();
  Join("A", "tok", a);
  const ClientPtr sender = core->realm().GetClientByID("A");
  core->Message(sender, Msg("OFFER", "A", "B"));
  core->Message(sender, Msg("CANDIDATE", "A", "B"));
  core->Message(sender, Msg("ANSWER", "A", "B"));
  ASSERT_EQ(core->realm().GetMessageQueueByID("B")->Size(), 3u);

  auto b = std::make_shared<FakeSocket>();
  RegisterResult joined = Join("B", "tok", b);
  b->SendText(std::make_shared<const std::string>("OPEN\n"));  // what the endpoint writes first
  EXPECT_EQ(b->WriteCount(), 1u) << "nothing goes out before Registered";
  core->Registered(joined.client);

  const auto texts = b->Texts();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "OPEN\n");
  EXPECT_NE(texts[1].find("\"OFFER\""), std::string::npos);
  EXPECT_NE(texts[2].find("\"CANDIDATE\""), std::string::npos);
  EXPECT_NE(texts[3].find("\"ANSWER\""), std::string::npos);
  EXPECT_EQ(core->realm().GetMessageQueueByID("B"), nullptr);
  EXPECT_EQ(core->realm().QueuedBytes(), 0u);

  // A reconnection finds nothing more waiting.
  core->Registered(Join("B", "tok", b).client);
  EXPECT_EQ(b->WriteCount(), 4u);
}

TEST_F(SignallingCoreTest, GoneRemovesOnlyThroughTheCurrentSocket) {
  auto first = std::make_shared<FakeSocket>();
  auto second = std::make_shared<FakeSocket>();
  const ClientPtr client = Join("A", "tok", first).client;
  Join("A", "tok", second);

  // The superseded socket speaks for no one.
  core->Gone(client, *first);
  EXPECT_EQ(core->realm().GetClientByID("A"), client);
  EXPECT_TRUE(left.empty());

  core->Gone(client, *second);
  EXPECT_EQ(core->realm().GetClientByID("A"), nullptr);
  EXPECT_EQ(client->GetSocket(), nullptr);
  EXPECT_EQ(left, std::vector<ClientPtr>{client});
  // Gone again, or for a record that left: nothing more.
  core->Gone(client, *second);
  EXPECT_EQ(left.size(), 1u);
  // The socket itself is the transport's to close.
  EXPECT_FALSE(second->Closed());
}

// Every way out of the realm is heard once, by whoever listens.
TEST_F(SignallingCoreTest, EveryDepartureIsHeardOnce) {
  auto leaver = std::make_shared<FakeSocket>();
  const ClientPtr byLeave = Join("leaver", "t", leaver).client;
  core->Message(byLeave, Msg("LEAVE", "leaver", ""));

  const ClientPtr dead = Join("dead", "t", nullptr).client;  // registered, no socket
  auto sender = std::make_shared<FakeSocket>();
  const ClientPtr live = Join("sender", "t", sender).client;
  core->Message(live, Msg("OFFER", "sender", "dead"));

  auto silent = std::make_shared<FakeSocket>();
  const ClientPtr quiet = Join("silent", "t", silent).client;
  live->SetLastPing(clock.Now() + opts_.AliveTimeout);
  clock.Advance(opts_.AliveTimeout);
  core->checkBrokenConnections().checkConnections();

  EXPECT_EQ(left, (std::vector<ClientPtr>{byLeave, dead, quiet}));
  EXPECT_TRUE(leaver->Closed());
  EXPECT_TRUE(silent->Closed());
  EXPECT_EQ(core->realm().GetClientsIds(), std::vector<std::string>{"sender"});
}

TEST_F(SignallingCoreTest, PostedMessagesGoAsTheClientsOwn) {
  auto a = std::make_shared<FakeSocket>();
  auto b = std::make_shared<FakeSocket>();
  Join("A", "tok", a);
  Join("B", "tok", b);

  EXPECT_EQ(Post("A", "tok", Msg("OFFER", "A", "B")), Submitted::Sent);
  ASSERT_EQ(b->Texts().size(), 1u);
  EXPECT_NE(b->Texts()[0].find("\"src\":\"A\""), std::string::npos);

  // A body that did not decode: the id is known, nothing is handled.
  EXPECT_EQ(Post("B", "tok", nullptr), Submitted::Sent);
  EXPECT_EQ(a->WriteCount(), 0u);

  // Nobody holds the id: on a node alone, nobody anywhere.
  EXPECT_EQ(Post("nobody", "tok", Msg("OFFER", "nobody", "B")), Submitted::Unknown);
  EXPECT_EQ(Post("nobody", "tok", nullptr), Submitted::Unknown);
  EXPECT_EQ(b->Texts().size(), 1u);
}

TEST_F(SignallingCoreTest, ListsAreThisNodesClients) {
  Join("A", "tok", std::make_shared<FakeSocket>());
  Join("B", "tok", std::make_shared<FakeSocket>());
  std::vector<std::string> ids;
  core->ListIds([&](Result<std::vector<std::string>> r) { ids = r.value(); });
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "B"}));

  EXPECT_EQ(SetName("A", "tok", "Desk"), NameOutcome::Set);
  std::vector<std::pair<std::string, std::string>> names;
  core->ListNames(
      [&](Result<std::vector<std::pair<std::string, std::string>>> r) { names = r.value(); });
  EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{{"A", "Desk"}}));
}

// A node alone knows its clients at once, so a caller it does not know is
// refused before its name is looked at.
TEST_F(SignallingCoreTest, SetNameChecksTheCallerFirst) {
  Join("A", "tok", std::make_shared<FakeSocket>());
  struct Case {
    const char* id;
    const char* token;
    std::optional<std::string> name;
    NameOutcome outcome;
  };
  const Case cases[] = {
      {"A", "tok", "Desk", NameOutcome::Set},
      {"A", "tok", std::nullopt, NameOutcome::Refused},
      {"A", "wrong", "Mallory", NameOutcome::Unauthorized},
      {"A", "wrong", std::nullopt, NameOutcome::Unauthorized},
      {"nobody", "tok", "Mallory", NameOutcome::Unauthorized},
      {"nobody", "tok", std::nullopt, NameOutcome::Unauthorized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + "/" + c.token);
    EXPECT_EQ(SetName(c.id, c.token, c.name), c.outcome);
  }
  EXPECT_EQ(core->realm().GetClientByID("A")->GetName(), "Desk");
}

TEST(SignallingCoreStartTest, ClusterUrlThatCannotBeUsedFailsTheStart) {
  boost::asio::io_context io;
  Options alone = NewOptions();
  EXPECT_FALSE(SignallingCore(alone, io).Start());

  Options bad = NewOptions();
  bad.Cluster = "http://example.org/";
  SignallingCore core(bad, io);
  const std::optional<Error> error = core.Start();
  ASSERT_TRUE(error);
  EXPECT_NE(error->message.find("invalid Cluster URL"), std::string::npos) << error->message;
  // Until then the node is alone: registrations are decided at once.
  bool decided = false;
  core.Register("A", "t", std::make_shared<FakeSocket>(), [&](RegisterResult) { decided = true; });
  EXPECT_TRUE(decided);
  core.Stop();
}

TEST(SignallingCoreMetricsTest, CountedOnlyWithTheOption) {
  boost::asio::io_context io;
  ManualClock clock;
  EXPECT_EQ(SignallingCore(NewOptions(), io, clock).metrics(), nullptr);

  Options opts = NewOptions();
  opts.Metrics = true;
  SignallingCore core(opts, io, clock, std::make_shared<CaptureSink>());
  ASSERT_NE(core.metrics(), nullptr);
  auto a = std::make_shared<FakeSocket>();
  auto b = std::make_shared<FakeSocket>();
  Register(core.realm(), "A", a);
  Register(core.realm(), "B", b);
  const ClientPtr sender = core.realm().GetClientByID("A");
  for (const char* type : {"OFFER", "CANDIDATE", "CANDIDATE", "HEARTBEAT", "PING"}) {
    core.Message(sender, Msg(type, "A", "B"));
  }
  core.Message(sender, Msg("ANSWER", "A", "absent"));
  const RelayMetrics& m = *core.metrics();
  // OFFER, ANSWER, CANDIDATE, LEAVE, EXPIRE
  EXPECT_EQ(m.relayed(0), 1u);
  EXPECT_EQ(m.relayed(1), 0u);
  EXPECT_EQ(m.relayed(2), 2u);
  EXPECT_EQ(m.queued(), 1u);

  // The queued ANSWER expires, and its sender hears of it.
  clock.Advance(opts.ExpireTimeout);
  core.messagesExpire().pruneOutstanding();
  EXPECT_EQ(m.expired(), 1u);
  EXPECT_EQ(m.relayed(4), 1u);
  EXPECT_EQ(a->Texts(), std::vector<std::string>{ExpireText("absent", "A")});
}

}  // namespace
}  // namespace vantri::testing
