// SIGTERM while 1,000 clients relay: the server logs "Server stopped" and
// exits with status 0.
#include <signal.h>

#include <atomic>
#include <thread>

#include "abuse_fixture.h"

namespace vantri::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(StopUnderLoad, SigtermWhileAThousandClientsRelayStopsCleanly) {
  constexpr int kClients = 1000;  // 500 pairs bouncing an OFFER back and forth
  auto server = StartServer();
  ASSERT_TRUE(server);

  // The pool's callbacks capture these locals by reference. Declared before the pool, they outlive
  // it even when a failed ASSERT returns early.
  std::atomic<int> opened{0};
  std::atomic<long> relayed{0};
  std::atomic<int> ended{0};
  std::vector<bool> open(kClients, false);  // pool thread only
  // The callbacks must exist before the pool they send through, so they reach it by this pointer,
  // which is set before Start.
  LoadPool* poolPtr = nullptr;
  auto id = [](int i) { return "load-" + std::to_string(i); };
  // Flipping the lowest bit names the partner: 6 sends to 7 and 7 to 6.
  auto serve = [&](int from) { poolPtr->Send(from, Offer(id(from ^ 1), "ball")); };
  LoadPool pool(server->port, kClients,
                {[&](int c) {
                   // Marked before the partner is checked, so whichever opens second sees both
                   // flags set. Clearing the low bit makes the even client serve: for 6 and 7,
                   // client 6 throws.
                   open[c] = true;
                   ++opened;
                   // The second of a pair to open throws the first ball.
                   if (open[c ^ 1]) serve(c & ~1);
                 },
                 [&](int c, std::string_view text) {
                   // Other messages, such as OPEN, must not trigger a reply; one send per OFFER
                   // keeps a single ball per pair.
                   if (text.find(R"("type":"OFFER")") == std::string_view::npos) return;
                   ++relayed;
                   serve(c);
                 },
                 [&](int, bool) { ++ended; }});
  poolPtr = &pool;
  pool.Start();
  pool.Run([&] {
    for (int i = 0; i < kClients; ++i) pool.Connect(i, SignalTarget(id(i), "tok"));
  });
  const auto openDeadline = Clock::now() + 60s;
  while (opened < kClients && Clock::now() < openDeadline) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(opened.load(), kClients) << "clients not all registered";
  // Relaying is in full swing: wait for a good number of bounces.
  const long before = relayed.load();
  const auto relayDeadline = Clock::now() + 30s;
  // 20,000 further relays, an average of 40 per pair.
  while (relayed < before + 20 * kClients && Clock::now() < relayDeadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(relayed.load(), before + 20 * kClients) << "relaying too slow to be under load";

  const long atSignal = relayed.load();
  const auto signalled = Clock::now();
  ASSERT_TRUE(server->process->Signal(SIGTERM));
  const auto status = server->process->WaitExit(30s);
  const double exitSeconds = std::chrono::duration<double>(Clock::now() - signalled).count();
  // Stopped only after the wait, so the clients keep answering OFFERs while the server shuts down.
  pool.Stop();
  std::printf(
      "[figure] SIGTERM under load: %d clients, %ld relays before the signal, exit after %.3f s "
      "with %s\n",
      kClients, atSignal, exitSeconds, status ? std::to_string(*status).c_str() : "no exit");
  // Checked after the figure is printed, so a timeout still leaves its numbers in the output.
  ASSERT_TRUE(status.has_value()) << "server did not exit";
  EXPECT_EQ(*status, 0) << server->process->Stderr().substr(0, 4000);
  const std::string log = server->process->Stderr();
  EXPECT_NE(log.find("msg=\"Server stopped\""), std::string::npos) << "no stop line";
}

}  // namespace
}  // namespace vantri::testing
