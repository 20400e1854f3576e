// What the signalling core does with a message, through the core as the
// transports call it (Message), on a node alone.
#include "signalling/signalling_core.h"
#include "signalling/single_node.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "test_helpers.h"

namespace vantri::testing {
namespace {

using Mode = FakeSocket::Mode;

class MessageHandlerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeSocket> Connect(const std::string& id, Mode mode = Mode::Succeed) {
    auto socket = std::make_shared<FakeSocket>(mode);
    Register(realm, id, socket);
    return socket;
  }
  bool Handle(const ClientPtr& client, const models::MessagePtr& message) {
    return core->Message(client, message);
  }

  ManualClock clock{5'000};
  boost::asio::io_context io;  // never run: nothing here waits for a timer
  std::shared_ptr<CaptureSink> logs = std::make_shared<CaptureSink>();
  std::unique_ptr<SignallingCore> core =
      std::make_unique<SignallingCore>(NewOptions(), io, clock, logs);
  Realm& realm = core->realm();
};

TEST_F(MessageHandlerTest, HeartbeatRefreshesTheSenderAndAnswersNothing) {
  auto socket = Connect("A");
  auto client = realm.GetClientByID("A");
  clock.Set(9'000);
  EXPECT_TRUE(Handle(client, Msg("HEARTBEAT", "A", "")));
  EXPECT_EQ(client->GetLastPing(), 9'000);
  EXPECT_EQ(socket->WriteCount(), 0u);
  // Without a client there is nothing to refresh.
  EXPECT_TRUE(Handle(nullptr, Msg("HEARTBEAT", "A", "")));
}

TEST_F(MessageHandlerTest, UnknownTypesAreNotHandled) {
  auto a = Connect("A");
  auto b = Connect("B");
  for (const char* type : {"PING", "offer", "Offer", "OPEN", "ERROR", "ID-TAKEN", ""}) {
    EXPECT_FALSE(Handle(realm.GetClientByID("A"), Msg(type, "A", "B"))) << type;
  }
  EXPECT_EQ(b->WriteCount(), 0u);
  EXPECT_EQ(a->WriteCount(), 0u);
  EXPECT_TRUE(realm.GetClientsIdsWithQueue().empty());
  EXPECT_TRUE(logs->Lines().empty());
}

TEST_F(MessageHandlerTest, RelayWritesTheReEncodedMessageToTheDestination) {
  auto a = Connect("A");
  auto b = Connect("B");
  auto offer = std::make_shared<models::Message>();
  offer->Type = "OFFER";
  offer->Src = "A";
  offer->Dst = "B";
  offer->payload.Type = "data";
  offer->payload.ConnectionID = "dc_1<&>";
  offer->payload.Reliable = true;

  EXPECT_TRUE(Handle(realm.GetClientByID("A"), offer));
  EXPECT_EQ(
      b->Texts(),
      std::vector<std::string>{
          R"({"type":"OFFER","payload":{"type":"data","connectionId":"dc_1\u003c\u0026\u003e","reliable":true},"src":"A","dst":"B"})"
          "\n"});
  EXPECT_EQ(a->WriteCount(), 0u);
}

// What each relayed type does with a connected and with an absent destination.
TEST_F(MessageHandlerTest, RoutingByTypeAndDestination) {
  struct Case {
    const char* type;
    bool queuedWhenAbsent;
  };
  const Case cases[] = {
      {"OFFER", true}, {"ANSWER", true}, {"CANDIDATE", true}, {"LEAVE", false}, {"EXPIRE", false},
  };
  auto a = Connect("A");
  auto b = Connect("B");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const size_t before = b->Texts().size();
    EXPECT_TRUE(Handle(realm.GetClientByID("A"), Msg(c.type, "A", "B")));
    ASSERT_EQ(b->Texts().size(), before + 1);
    EXPECT_NE(b->Texts().back().find(std::string("\"type\":\"") + c.type + "\""),
              std::string::npos);

    auto message = Msg(c.type, "A", "Z");
    EXPECT_TRUE(Handle(realm.GetClientByID("A"), message));
    auto queue = realm.GetMessageQueueByID("Z");
    if (c.queuedWhenAbsent) {
      ASSERT_NE(queue, nullptr);
      // The very record waits in the queue.
      EXPECT_EQ(queue->GetMessages().back(), message);
    } else if (queue) {
      for (const auto& queued : queue->GetMessages()) EXPECT_NE(queued, message);
    }
  }
  EXPECT_EQ(realm.GetMessageQueueByID("Z")->Size(), 3u);
  EXPECT_EQ(a->WriteCount(), 0u);
  EXPECT_EQ(realm.GetClientsCount(), 2u);
  EXPECT_TRUE(logs->Lines().empty());
}

TEST_F(MessageHandlerTest, MessagesWithoutDestination) {
  auto a = Connect("A");
  auto sender = realm.GetClientByID("A");
  // An OFFER without dst is dropped; the sender stays.
  EXPECT_TRUE(Handle(sender, Msg("OFFER", "A", "")));
  EXPECT_TRUE(realm.GetClientsIdsWithQueue().empty());
  EXPECT_EQ(realm.GetClientByID("A"), sender);

  // An EXPIRE without dst is dropped too.
  EXPECT_TRUE(Handle(sender, Msg("EXPIRE", "A", "")));
  EXPECT_EQ(realm.GetClientByID("A"), sender);

  // A LEAVE without dst removes the sender and closes its socket; nothing is sent.
  EXPECT_TRUE(Handle(sender, Msg("LEAVE", "A", "")));
  EXPECT_EQ(realm.GetClientByID("A"), nullptr);
  EXPECT_EQ(sender->GetSocket(), nullptr);
  EXPECT_EQ(a->WriteCount(), 0u);
  EXPECT_EQ(a->CloseCount(), 1);
  EXPECT_TRUE(realm.GetClientsIdsWithQueue().empty());
}

// A LEAVE speaks for the sender's own record only: once that record is gone,
// a LEAVE handed over with it removes no one, not whoever holds the id now.
TEST_F(MessageHandlerTest, LeaveOfADepartedRecordLeavesTheNewOwnerAlone) {
  auto first = Connect("A");
  auto departed = realm.GetClientByID("A");
  Handle(departed, Msg("LEAVE", "A", ""));
  ASSERT_EQ(realm.GetClientByID("A"), nullptr);

  auto owner = realm.Register("A", "other-token", std::make_shared<FakeSocket>(), kNoLimit);
  ASSERT_EQ(owner.outcome, Registration::Registered);
  Handle(departed, Msg("LEAVE", "A", ""));
  EXPECT_EQ(realm.GetClientByID("A"), owner.client);
  EXPECT_NE(owner.client->GetSocket(), nullptr);
  EXPECT_EQ(first->CloseCount(), 1);

  // Without a sender record there is nothing to remove either.
  Handle(nullptr, Msg("LEAVE", "A", ""));
  EXPECT_EQ(realm.GetClientByID("A"), owner.client);
}

// A message that does not fit its destination's queue is answered with
// EXPIRE, each time; the refusal is logged once per sender and destination.
TEST_F(MessageHandlerTest, MessageOverTheQueueLimitIsAnsweredWithExpire) {
  auto a = Connect("A");
  auto b = Connect("B");
  const std::size_t limit = QueueLimits{}.messagesPerPeer;
  for (std::size_t i = 0; i < limit; ++i) Handle(realm.GetClientByID("A"), Msg("OFFER", "A", "Z"));
  EXPECT_EQ(realm.GetMessageQueueByID("Z")->Size(), limit);
  EXPECT_EQ(a->WriteCount(), 0u);

  for (int i = 0; i < 3; ++i) Handle(realm.GetClientByID("A"), Msg("OFFER", "A", "Z"));
  Handle(realm.GetClientByID("B"), Msg("CANDIDATE", "B", "Z"));
  EXPECT_EQ(realm.GetMessageQueueByID("Z")->Size(), limit);
  EXPECT_EQ(a->Texts(), std::vector<std::string>(3, ExpireText("Z", "A")));
  EXPECT_EQ(b->Texts(), std::vector<std::string>{ExpireText("Z", "B")});
  EXPECT_EQ(logs->Count("warning", "Queue full for clientID=Z, refusing messages from A"), 1);
  EXPECT_EQ(logs->Count("warning", "Queue full for clientID=Z, refusing messages from B"), 1);
  EXPECT_EQ(logs->Lines().size(), 2u);
}

TEST_F(MessageHandlerTest, PeerDeadRemovesDestinationAndTellsTheSender) {
  auto a = Connect("A");
  Register(realm, "B");  // registered, socket not attached yet

  EXPECT_TRUE(Handle(realm.GetClientByID("A"), Msg("ANSWER", "A", "B")));
  EXPECT_EQ(logs->Count("warning", "Error: Peer dead"), 1);
  EXPECT_EQ(realm.GetClientByID("B"), nullptr);
  EXPECT_EQ(a->Texts(), std::vector<std::string>{LeaveText("B", "A")});
  EXPECT_TRUE(realm.GetClientsIdsWithQueue().empty());
}

TEST_F(MessageHandlerTest, FailedWriteClosesDestinationAndTellsTheSender) {
  auto a = Connect("A");
  auto b = Connect("B", Mode::Defer);

  EXPECT_TRUE(Handle(realm.GetClientByID("A"), Msg("OFFER", "A", "B")));
  // Nothing is known until the write completes.
  EXPECT_EQ(b->PendingCount(), 1u);
  EXPECT_EQ(b->CloseCount(), 0);
  EXPECT_EQ(a->WriteCount(), 0u);

  const auto error = boost::asio::error::make_error_code(boost::asio::error::connection_reset);
  ASSERT_TRUE(b->CompleteNext(error));
  EXPECT_EQ(b->CloseCount(), 1);
  EXPECT_NE(realm.GetClientByID("B"), nullptr);  // stays until the liveness sweep
  EXPECT_EQ(a->Texts(), std::vector<std::string>{LeaveText("B", "A")});
  EXPECT_EQ(logs->Count("warning", "Error: " + error.message()), 1);
}

TEST_F(MessageHandlerTest, SuccessfulDeferredWriteHasNoAftermath) {
  auto a = Connect("A");
  auto b = Connect("B", Mode::Defer);
  Handle(realm.GetClientByID("A"), Msg("CANDIDATE", "A", "B"));
  ASSERT_TRUE(b->CompleteNext());
  EXPECT_EQ(b->CloseCount(), 0);
  EXPECT_EQ(a->WriteCount(), 0u);
  EXPECT_TRUE(logs->Lines().empty());
}

// The writes a handler started may complete after it is gone, as long as
// the realm lives: the handler's parts alone, without their owner.
TEST(MessageHandlerPartsTest, FailedWriteCompletingAfterTheHandlerIsGone) {
  ManualClock clock{5'000};
  Realm realm{clock};
  auto logs = std::make_shared<CaptureSink>();
  SingleNode single(
      realm, NewOptions(), [](const models::MessagePtr&, bool) {}, nullptr, logs);
  auto handler = std::make_unique<MessageHandler>(realm, single, NewOptions(), nullptr, logs);
  auto a = std::make_shared<FakeSocket>();
  auto b = std::make_shared<FakeSocket>(Mode::Defer);
  Register(realm, "A", a);
  Register(realm, "B", b);

  handler->Handle(realm.GetClientByID("A"), Msg("OFFER", "A", "B"));
  handler.reset();
  ASSERT_TRUE(b->CompleteNext(boost::asio::error::make_error_code(boost::asio::error::eof)));
  EXPECT_EQ(b->CloseCount(), 1);
  EXPECT_EQ(a->Texts(), std::vector<std::string>{LeaveText("B", "A")});
}

TEST_F(MessageHandlerTest, FailedLeaveNoticeIsNotAnsweredAgain) {
  // Both ends broken and both registered: the chain stops after the first notice.
  auto a = Connect("A", Mode::Fail);
  auto b = Connect("B", Mode::Fail);

  EXPECT_TRUE(Handle(realm.GetClientByID("A"), Msg("OFFER", "A", "B")));
  EXPECT_EQ(b->WriteCount(), 1u);
  EXPECT_EQ(a->WriteCount(), 1u);
  EXPECT_EQ(a->Writes()[0].data, LeaveText("B", "A"));
  EXPECT_EQ(a->CloseCount(), 1);
  EXPECT_EQ(b->CloseCount(), 1);
  EXPECT_EQ(logs->Count("warning", "Error: "), 2);
  EXPECT_EQ(realm.GetClientsCount(), 2u);
}

TEST_F(MessageHandlerTest, PeerLeaveThatFailsIsAnsweredOnce) {
  // A LEAVE from a peer is an ordinary relay: its failure is answered.
  auto a = Connect("A");
  auto b = Connect("B", Mode::Fail);
  Handle(realm.GetClientByID("A"), Msg("LEAVE", "A", "B"));
  EXPECT_EQ(a->Texts(), std::vector<std::string>{LeaveText("B", "A")});
}

TEST_F(MessageHandlerTest, NoticeToAnAbsentOrDeadSenderIsDropped) {
  // Sender not registered: the LEAVE notice is neither sent nor queued.
  auto b = Connect("B", Mode::Fail);
  Handle(nullptr, Msg("OFFER", "A", "B"));
  EXPECT_TRUE(realm.GetClientsIdsWithQueue().empty());
  EXPECT_NE(realm.GetClientByID("B"), nullptr);

  // Sender registered without a socket: it is removed as dead, and the
  // failed notice gets no answer of its own.
  auto sender = Register(realm, "C");
  Handle(sender, Msg("OFFER", "C", "B"));
  EXPECT_EQ(realm.GetClientByID("C"), nullptr);
  EXPECT_EQ(b->WriteCount(), 2u);  // the two OFFERs, no LEAVE back to B
  EXPECT_EQ(logs->Count("warning", "Error: Peer dead"), 1);
  EXPECT_TRUE(realm.GetClientsIdsWithQueue().empty());
}

}  // namespace
}  // namespace vantri::testing
