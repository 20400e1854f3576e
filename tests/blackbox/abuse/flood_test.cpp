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
    // Generous: a sanitized build on a loaded machine needs well over a minute.
    EXPECT_TRUE(probe.ReadTextContaining("done-" + tag, 240s))
        << "the server never got through the flood";
  }
  r.processSeconds = Seconds(Clock::now() - start);

  std::vector<std::set<std::string>> heard(kSenders);
  const auto deadline = Clock::now() + 120s;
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
  // The sweep's last step frees the queues and hands the pages back a moment
  // later, later still on a loaded machine: take the lowest figure seen until
  // it has stopped falling for a second (at most 8 s).
  r.afterKiB = ResidentKiB(pid).value_or(0);
  auto lastFall = Clock::now();
  const auto settleDeadline = lastFall + 8s;
  while (Clock::now() - lastFall < 1s && Clock::now() < settleDeadline) {
    std::this_thread::sleep_for(100ms);
    const long now = ResidentKiB(pid).value_or(r.afterKiB);
    if (now < r.afterKiB) {
      r.afterKiB = now;
      lastFall = Clock::now();
    }
  }
  return r;
}

TEST(FloodAbuse, OffersToAbsentPeersExpireAndMemoryComesBack) {
  // The clients never send a heartbeat: on a slow (sanitized, loaded)
  // machine the test may outlast the default AliveTimeout.
  auto server = StartServer({{"PEER_EXPIRETIMEOUT", "2000"}, {"PEER_ALIVETIMEOUT", "600000"}});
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

// Large OFFERs to peers that never come: what waits for them stays within
// the queue limits (1 MiB per peer, 64 MiB in all), and every OFFER that does
// not fit is answered with EXPIRE at once, long before any queue expires.
TEST(FloodAbuse, LargeOffersToAbsentPeersStayWithinTheQueueLimits) {
  struct Case {
    const char* name;
    int offers;
    int absentIds;  // the OFFERs go round these
    int mayQueue;   // OFFERs that fit the limits, at most
    long maxGrowthKiB;
  };
  constexpr long kSlackKiB = 32 * 1024;  // read buffers, allocator, the server's own figures
  const Case cases[] = {
      {"one absent id", 100, 1, 1, kSlackKiB},
      {"many absent ids", 200, 200, 67, 64 * 1024 + kSlackKiB},  // 64 MiB holds 67 of 1 MB
  };
  // One frame of 1 MB sent again and again: only the three digits of its
  // destination change, patched in place under the frame's mask (masked
  // byte ^ old ^ new), so the test spends its time sending, not building.
  const std::string json =
      R"({"type":"OFFER","dst":"absent-000","payload":{"connectionId":"flood",)"
      R"("metadata":")" +
      std::string(1000 * 1000, 'm') + R"("}})";
  std::string frame = EncodeClientFrame(Opcode::Text, json);
  const std::size_t digitsAt = frame.size() - json.size() + json.find("000");
  std::string digits = "000";
  auto setDestination = [&](int n) {
    char next[4];
    std::snprintf(next, sizeof next, "%03d", n);
    for (int k = 0; k < 3; ++k) frame[digitsAt + k] ^= static_cast<char>(digits[k] ^ next[k]);
    digits.assign(next, 3);
  };
  const std::string warmFrame = EncodeClientFrame(
      Opcode::Text,
      R"({"type":"OFFER","dst":"probe","payload":{"connectionId":"warm","metadata":")" +
          std::string(1000 * 1000, 'm') + R"("}})");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer({{"PEER_EXPIRETIMEOUT", "600000"}, {"PEER_ALIVETIMEOUT", "600000"}});
    ASSERT_TRUE(server);
    const pid_t pid = server->process->pid();
    auto probe = Register(server->port, "probe");
    auto flooder = Register(server->port, "flooder");
    ASSERT_TRUE(probe && flooder);
    // Large messages relayed first, so that the baseline has the buffers
    // that reading them takes.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(flooder->SendRaw(warmFrame, 30s));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(probe->ReadTextContaining("warm", 30s));
    const long baseline = ResidentKiB(pid).value_or(0);

    const auto start = Clock::now();
    int expires = 0;
    std::set<std::string> expiredFor;
    auto take = [&](const Frame& f) {
      if (f.payload.find(R"("type":"EXPIRE")") == std::string::npos) return;
      ++expires;
      expiredFor.insert(Field(f.payload, "src"));
    };
    long peak = baseline;
    for (int i = 0; i < c.offers; ++i) {
      setDestination(i % c.absentIds);
      ASSERT_TRUE(flooder->SendRaw(frame, 30s));
      while (auto f = flooder->Read(std::chrono::milliseconds(0))) take(*f);
      if (i % 10 == 0) peak = std::max(peak, ResidentKiB(pid).value_or(0));
    }
    // The flooder's messages are handled in order: once this one arrives,
    // every OFFER before it has been.
    ASSERT_TRUE(flooder->SendText(Offer("probe", "after-flood")));
    ASSERT_TRUE(probe->ReadTextContaining("after-flood", 60s));
    const double handled = Seconds(Clock::now() - start);
    peak = std::max(peak, ResidentKiB(pid).value_or(0));
    const int refused = c.offers - c.mayQueue;
    while (expires < refused) {
      auto f = flooder->Read(5s);
      if (!f) break;
      take(*f);
    }
    std::printf(
        "[figure] %s: %d OFFERs of 1 MB handled in %.2f s; %d EXPIREs; RSS baseline %ld "
        "KiB, peak %ld KiB (+%ld)\n",
        c.name, c.offers, handled, expires, baseline, peak, peak - baseline);
    EXPECT_GE(expires, refused) << "refused OFFERs without EXPIRE";
    EXPECT_LE(expires, c.offers);
    if (!kSanitizedBuild)
      EXPECT_LE(peak - baseline, c.maxGrowthKiB) << "queues grew past their limits";
    // The refusal is logged once per sender and destination, not per OFFER.
    const std::string log = server->process->Stderr();
    std::size_t lines = 0;
    for (auto at = log.find("Queue full for clientID="); at != std::string::npos;
         at = log.find("Queue full for clientID=", at + 1))
      ++lines;
    EXPECT_EQ(lines, expiredFor.size());
    ExpectFreshClientsServed(server->port, "large-flood");
  }
}

}  // namespace
}  // namespace vantri::testing
