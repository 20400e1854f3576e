// A flood of 100,000 OFFERs to peers that never come: the queues expire, each
// connected sender hears EXPIRE for every peer it wrote to, and the server's
// memory comes back down once the queues are gone.
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "abuse_fixture.h"
#include "support/ws_client.h"

namespace vantri::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Field(const std::string& text, const std::string& key) {
  const std::string marker = "\"" + key + "\":\"";
  const size_t at = text.find(marker);
  if (at == std::string::npos) return {};
  const size_t start = at + marker.size();
  return text.substr(start, text.find('"', start) - start);
}

struct Round {
  double sendSeconds = 0;
  double processSeconds = 0;  // until the server had handled every OFFER
  double expireSeconds = 0;
  long peakKiB = 0;
  long afterKiB = 0;
  int notices = 0;
};

constexpr int kSenders = 10;
constexpr int kAbsent = 1000;
constexpr int kPerPair = 10;  // 10 senders × 1,000 absent ids × 10 = 100,000 OFFERs

// Every sender writes kPerPair OFFERs to each absent id, then waits until it
// has heard EXPIRE from every one of them.
// A sender's messages are handled in order, so when its closing message to
// the connected probe arrives, every OFFER it sent before has been handled.
Round Flood(pid_t pid, std::vector<std::unique_ptr<RawWs>>& senders, RawWs& probe,
            const std::string& tag, int perPair) {
  Round r;
  const auto start = Clock::now();
  for (int s = 0; s < kSenders; ++s) {
    std::string batch;
    for (int k = 0; k < perPair; ++k) {
      for (int id = 0; id < kAbsent; ++id) {
        batch += EncodeClientFrame(Opcode::Text, Offer("absent-" + std::to_string(id), tag));
        if (batch.size() > 256 * 1024) {
          EXPECT_TRUE(senders[s]->SendRaw(batch, 30s));
          batch.clear();
        }
      }
    }
    batch += EncodeClientFrame(Opcode::Text, Offer("flood-probe", "done-" + tag));
    EXPECT_TRUE(senders[s]->SendRaw(batch, 30s));
  }
  r.sendSeconds = Seconds(Clock::now() - start);
  for (int s = 0; s < kSenders; ++s) {
    r.peakKiB = std::max(r.peakKiB, ResidentKiB(pid).value_or(0));
    EXPECT_TRUE(probe.ReadTextContaining("done-" + tag, 60s))
        << "the server never got through the flood";
  }
  r.processSeconds = Seconds(Clock::now() - start);

  std::vector<std::set<std::string>> heard(kSenders);
  const auto deadline = Clock::now() + 60s;
  bool all = false;
  while (!all && Clock::now() < deadline) {
    r.peakKiB = std::max(r.peakKiB, ResidentKiB(pid).value_or(0));
    all = true;
    for (int s = 0; s < kSenders; ++s) {
      while (heard[s].size() < static_cast<size_t>(kAbsent)) {
        auto f = senders[s]->Read(50ms);
        if (!f) break;
        if (f->payload.find(R"("type":"EXPIRE")") == std::string::npos) continue;
        ++r.notices;
        const std::string src = Field(f->payload, "src");
        EXPECT_EQ(src.rfind("absent-", 0), 0u) << f->payload;
        EXPECT_EQ(Field(f->payload, "dst"), "flooder-" + std::to_string(s)) << f->payload;
        heard[s].insert(src);
      }
      all = all && heard[s].size() == static_cast<size_t>(kAbsent);
    }
  }
  r.expireSeconds = Seconds(Clock::now() - start);
  for (int s = 0; s < kSenders; ++s) {
    EXPECT_EQ(heard[s].size(), static_cast<size_t>(kAbsent))
        << "flooder-" << s << " missed EXPIRE notices";
  }
  // Let the sweep's last step and the freed queues settle, then take memory.
  std::this_thread::sleep_for(1s);
  r.afterKiB = ResidentKiB(pid).value_or(0);
  return r;
}

TEST(FloodAbuse, OffersToAbsentPeersExpireAndMemoryComesBack) {
  auto server = StartServer({{"PEER_EXPIRETIMEOUT", "2000"}});
  ASSERT_TRUE(server);
  const pid_t pid = server->process->pid();
  auto probe = Register(server->port, "flood-probe");
  ASSERT_TRUE(probe);
  std::vector<std::unique_ptr<RawWs>> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(Register(server->port, "flooder-" + std::to_string(s)));
    ASSERT_TRUE(senders.back());
  }
  // A small round first, so that the baseline includes the server's warm-up
  // (thread pools, allocator arenas) and not only its idle state.
  const Round warm = Flood(pid, senders, *probe, "warm", 1);
  const long baseline = warm.afterKiB;
  const Round first = Flood(pid, senders, *probe, "first", kPerPair);
  const Round second = Flood(pid, senders, *probe, "second", kPerPair);

  std::printf(
      "[figure] 100,000 OFFERs to absent ids, twice: sent in %.2f / %.2f s, handled in %.2f / %.2f "
      "s, "
      "all EXPIREs in %.2f / %.2f s (%d / %d notices); RSS baseline %ld KiB, peak %ld / %ld KiB, "
      "after expiry %ld / %ld KiB\n",
      first.sendSeconds, second.sendSeconds, first.processSeconds, second.processSeconds,
      first.expireSeconds, second.expireSeconds, first.notices, second.notices, baseline,
      first.peakKiB, second.peakKiB, first.afterKiB, second.afterKiB);
  // The allocator may keep some freed pages, but a second identical flood
  // must not leave more behind than the first (no growth per flood), and what
  // stays must be a small part of what the flood took.
  const long growth = std::max(first.peakKiB, second.peakKiB) - baseline;
  if (!kSanitizedBuild) {
    EXPECT_LE(second.afterKiB - first.afterKiB, std::max(4L * 1024, growth / 4))
        << "memory grows with every flood";
    EXPECT_LE(second.afterKiB - baseline, std::max(16L * 1024, growth / 2))
        << "memory not returned after expiry";
  }

  // The queues are gone: an absent peer that arrives one expiry period after
  // the server handled the last OFFER (a straggler may have begun a new queue
  // after the first expiry) gets nothing old.
  std::this_thread::sleep_for(3s);
  auto late = Register(server->port, "absent-0");
  ASSERT_TRUE(late);
  const auto stale = late->ReadTextContaining("OFFER", 1s);
  EXPECT_FALSE(stale.has_value()) << "an expired OFFER was delivered: " << stale.value_or("");
  ExpectFreshClientsServed(server->port, "flood");
}

}  // namespace
}  // namespace vantri::testing
