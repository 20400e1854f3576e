// The load generator against the reference forwarder, in one process, over
// loopback: every message sent must come back, of the kind sent, and nothing
// may be lost or closed on the way. Counts only; no timing is asserted.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "loadgen/registrations.h"
#include "loadgen/relay.h"
#include "reference-forwarder/forwarder.h"

namespace vantri::bench {
namespace {

// A loopback port that was free a moment ago and that nobody listens on.
unsigned short ClosedPort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = forwarder_.Start();
    ASSERT_TRUE(port) << port.error();
    target_.port = port.value();
    target_.partner_in_query = true;
  }

  Forwarder forwarder_{"127.0.0.1", 0, 2};
  Target target_;
};

TEST_F(ForwarderTest, RelayDeliversEveryMessageToThePartner) {
  RelayConfig c;
  c.target = target_;
  c.pairs = 3;
  c.window = 3;
  c.warmup_s = 0.1;
  c.duration_s = 0.4;
  auto r = RunRelay(c);
  EXPECT_TRUE(r.completed) << r.first_failure;
  EXPECT_EQ(r.clients_opened, 6u);
  EXPECT_EQ(r.clients_failed, 0u);
  EXPECT_GT(r.delivered_measured, 0u);
  EXPECT_EQ(r.latency.count, r.delivered_measured);
  EXPECT_EQ(r.delivered_total, r.sent_total);
  EXPECT_EQ(r.undrained, 0u);
  EXPECT_EQ(r.wrong_kind, 0u);
  EXPECT_EQ(r.unexpected, 0u);
  EXPECT_EQ(r.closed_by_server, 0u);
}

TEST_F(ForwarderTest, RelayReportsMessagesThatNeverArrive) {
  // Without the partner parameter the forwarder has nowhere to send a frame.
  RelayConfig c;
  c.target = target_;
  c.target.partner_in_query = false;
  c.pairs = 2;
  c.window = 2;
  c.warmup_s = 0.05;
  c.duration_s = 0.1;
  c.drain_timeout_s = 0.2;
  auto r = RunRelay(c);
  EXPECT_EQ(r.clients_opened, 4u);
  EXPECT_EQ(r.delivered_total, 0u);
  EXPECT_EQ(r.undrained, 4u);
  EXPECT_EQ(r.msgs_per_s, 0);
}

TEST_F(ForwarderTest, RegistrationsCycleOpenAndClose) {
  RegistrationsConfig c;
  c.target = target_;
  c.concurrency = 4;
  c.warmup_s = 0.05;
  c.duration_s = 0.3;
  auto r = RunRegistrations(c);
  EXPECT_TRUE(r.completed);
  EXPECT_GT(r.registrations_measured, 0u);
  EXPECT_EQ(r.time_to_open.count, r.registrations_measured);
  EXPECT_EQ(r.failures, 0u) << r.first_failure;
  EXPECT_EQ(r.closed_by_server, 0u);
}

TEST_F(ForwarderTest, RegistrationFailureIsReported) {
  RegistrationsConfig c;
  c.target = target_;
  c.target.port = ClosedPort();
  c.concurrency = 2;
  c.warmup_s = 0.05;
  c.duration_s = 0.1;
  auto r = RunRegistrations(c);
  EXPECT_EQ(r.registrations_total, 0u);
  EXPECT_GT(r.failures, 0u);
  EXPECT_FALSE(r.first_failure.empty());
}

}  // namespace
}  // namespace vantri::bench
