// Soak: thousands of signalling clients for minutes, connecting, relaying
// numbered OFFERs, leaving and coming back at random.
//
// What must hold, checked message by message:
//  - a message sent while both ends are connected arrives exactly once, and
//    the messages of one sender to one peer arrive in the order sent;
//  - a message sent to a peer that is away is delivered when that peer comes
//    back, or its sender hears EXPIRE for that peer (unless the sender itself
//    was away when the queue expired, when the notice has nobody to go to);
//  - at the end, with everyone gone, the server's descriptors and memory are
//    back to where they started.
//
// VANTRI_SOAK_CLIENTS (default 2000) and VANTRI_SOAK_SECONDS (default 600) size
// the run; `make soak` runs it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/hardening_clients.h"
#include "support/redis_server.h"
#include "support/server_process.h"
#include "support/ws_client.h"

namespace vantri::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

std::string Field(std::string_view text, std::string_view key) {
  std::string marker = "\"";
  marker.append(key).append("\":\"");
  const size_t at = text.find(marker);
  if (at == std::string::npos) return {};
  const size_t start = at + marker.size();
  return std::string(text.substr(start, text.find('"', start) - start));
}

constexpr int64_t kExpireTimeoutMs = 5000;
// A leaving client stops being a target this long before it closes, so that
// what was sent to it while it was connected has arrived.
constexpr Ms kLeaveGrace{1000};
// After its close completes, a client is left alone this long before it is
// treated as away (the server removes it right after the close echo).
constexpr Ms kSettle{500};

enum class St { Offline, Connecting, Online, Leaving, Closing, Settling };

struct Client {
  St state = St::Offline;
  Clock::time_point due;  // when the current state's next step falls due
  Clock::time_point nextHeartbeat;
  int onlineIndex = -1;   // position in the online set
  int offlineIndex = -1;  // position in the away set
  int reconnects = 0;
};

// One numbered message from S to D.
struct Rec {
  bool queued;  // sent while D was away
  bool delivered = false;
  bool covered = false;  // its sender heard EXPIRE or LEAVE for D afterwards
  bool excused = false;  // its sender was away when its notice could come
  Clock::time_point sentAt;
};

struct Pair {
  std::vector<Rec> recs;  // by sequence number
  int64_t lastLive = -1;
  int64_t lastQueued = -1;
  size_t coverCursor = 0;
};

struct Figures {
  long live = 0, queued = 0, delivered = 0, deliveredQueued = 0, coveredByExpire = 0, excused = 0;
  long expireNotices = 0, leaveNotices = 0, heartbeats = 0;
  long duplicates = 0, outOfOrder = 0, liveLost = 0, queuedLost = 0, strays = 0;
  long leaves = 0, reconnects = 0, unexpectedDrops = 0, stuckConnects = 0, failedConnects = 0;
  std::vector<double> latencies;  // seconds, live messages
};

class Soak {
 public:
  // Each connection goes to one of `ports` (the nodes of one realm), chosen at random.
  Soak(std::vector<int> ports, int clients, Ms duration)
      : clients_(static_cast<size_t>(clients)),
        duration_(duration),
        ports_(std::move(ports)),
        pool_(ports_.front(), clients,
              {[this](int c) { onOpen(c); }, [this](int c, std::string_view t) { onText(c, t); },
               [this](int c, bool clean) { onEnded(c, clean); }}) {}

  // Ends the run at the next tick (the server went away).
  void Cancel() { cancelled_ = true; }

  // Runs the whole soak; returns when every client has left.
  Figures Run(const std::function<void(const char*)>& milestone) {
    milestone_ = milestone;
    pool_.Start();
    start_ = Clock::now();
    pool_.Run([this] {
      // Everyone connects during the first five seconds.
      for (size_t i = 0; i < clients_.size(); ++i) {
        clients_[i].due = start_ + Ms(rng_() % 5000);
        addOffline(static_cast<int>(i));
      }
      schedule();
    });
    done_.get_future().wait();
    pool_.Stop();
    return figures_;
  }

 private:
  static std::string Id(int c) { return "soak-" + std::to_string(c); }
  uint64_t Key(int s, int d) const {
    return static_cast<uint64_t>(s) * clients_.size() + static_cast<uint64_t>(d);
  }

  void addOnline(int c) {
    clients_[c].onlineIndex = static_cast<int>(online_.size());
    online_.push_back(c);
  }
  void removeOnline(int c) {
    const int at = clients_[c].onlineIndex;
    if (at < 0) return;
    online_[at] = online_.back();
    clients_[online_[at]].onlineIndex = at;
    online_.pop_back();
    clients_[c].onlineIndex = -1;
  }
  void addOffline(int c) {
    clients_[c].offlineIndex = static_cast<int>(away_.size());
    away_.push_back(c);
  }
  void removeOffline(int c) {
    const int at = clients_[c].offlineIndex;
    if (at < 0) return;
    away_[at] = away_.back();
    clients_[away_[at]].offlineIndex = at;
    away_.pop_back();
    clients_[c].offlineIndex = -1;
  }

  // Every 100 ms a tenth of the clients take their step.
  void schedule() {
    pool_.After(100ms, [this] {
      tick();
      if (!finished_) schedule();
    });
  }

  void tick() {
    if (cancelled_) {
      finished_ = true;
      done_.set_value();
      return;
    }
    const auto now = Clock::now();
    const bool traffic = now - start_ < duration_;
    if (!traffic && !drainStarted_) {
      drainStarted_ = true;
      drainUntil_ = now + Ms(kExpireTimeoutMs + 2500);
      milestone_("traffic over; waiting for the last queues to expire");
    }
    const bool leaveAll = drainStarted_ && now >= drainUntil_;
    if (leaveAll && !leaveAllStarted_) {
      leaveAllStarted_ = true;
      milestone_("everyone leaves");
    }
    slot_ = (slot_ + 1) % 10;
    for (size_t i = slot_; i < clients_.size(); i += 10)
      step(static_cast<int>(i), now, traffic, leaveAll);
    if (leaveAll && online_.size() == 0 &&
        std::all_of(clients_.begin(), clients_.end(), [](const Client& c) {
          return c.state == St::Offline || c.state == St::Settling;
        })) {
      finished_ = true;
      done_.set_value();
    }
  }

  void step(int c, Clock::time_point now, bool traffic, bool leaveAll) {
    Client& cl = clients_[c];
    switch (cl.state) {
      case St::Offline:
        if (!drainStarted_ && now >= cl.due) {
          removeOffline(c);
          cl.state = St::Connecting;
          cl.due = now + 15s;  // OPEN must come by then
          pool_.Connect(c, SignalTarget(Id(c), "t-" + std::to_string(c)),
                        ports_[rng_() % ports_.size()]);
        }
        break;
      case St::Connecting:
        if (now >= cl.due) {
          ++figures_.stuckConnects;
          pool_.Reset(c);
        }
        break;
      case St::Online:
        if (now >= cl.nextHeartbeat) {
          pool_.Send(c, R"({"type":"HEARTBEAT"})");
          ++figures_.heartbeats;
          cl.nextHeartbeat = now + 5s;
        }
        if (leaveAll) {
          startLeaving(c, now);
        } else if (traffic) {
          sendOne(c, now);
          if (rng_() % 60 == 0) startLeaving(c, now);  // about a minute online on average
        }
        break;
      case St::Leaving:
        if (now >= cl.due) {
          cl.state = St::Closing;
          cl.due = now + 15s;
          pool_.Leave(c);
        }
        break;
      case St::Closing:
        if (now >= cl.due) {
          ++figures_.stuckConnects;
          pool_.Reset(c);
        }
        break;
      case St::Settling:
        if (now >= cl.due) {
          cl.state = St::Offline;
          // Away for 0.5 to 12 s: some come back before their queue expires,
          // some after.
          cl.due = now + Ms(500 + rng_() % 11500);
          addOffline(c);
        }
        break;
    }
  }

  void startLeaving(int c, Clock::time_point now) {
    Client& cl = clients_[c];
    removeOnline(c);
    cl.state = St::Leaving;
    cl.due = now + kLeaveGrace;
    ++figures_.leaves;
    // Messages it sent to peers that are away: if their queue expires while
    // it is gone, the EXPIRE has nobody to go to.
    const auto window = Ms(kExpireTimeoutMs + 1500);
    for (int d : sentQueuedTo_[c]) {
      Pair& p = pairs_[Key(c, d)];
      for (size_t i = p.coverCursor; i < p.recs.size(); ++i) {
        Rec& r = p.recs[i];
        if (r.queued && !r.delivered && !r.covered && now - r.sentAt < window) r.excused = true;
      }
    }
    sentQueuedTo_[c].clear();
  }

  void sendOne(int s, Clock::time_point now) {
    // Mostly to a connected peer, sometimes to one that is away.
    const bool toAway = !away_.empty() && rng_() % 100 < 15;
    if (!toAway && online_.size() < 2) return;
    int d;
    do {
      d = toAway ? away_[rng_() % away_.size()] : online_[rng_() % online_.size()];
    } while (d == s);
    Pair& p = pairs_[Key(s, d)];
    const size_t seq = p.recs.size();
    p.recs.push_back(Rec{toAway, false, false, false, now});
    if (toAway) {
      ++figures_.queued;
      sentQueuedTo_[s].push_back(d);
    } else {
      ++figures_.live;
    }
    pool_.Send(s, std::string(R"({"type":"OFFER","payload":{"type":"data","connectionId":"m-)") +
                      std::to_string(s) + "-" + std::to_string(d) + "-" + std::to_string(seq) +
                      R"("},"dst":")" + Id(d) + "\"}");
  }

  void onOpen(int c) {
    Client& cl = clients_[c];
    if (cl.state != St::Connecting) return;
    cl.state = St::Online;
    cl.nextHeartbeat = Clock::now() + 5s;
    if (cl.reconnects++ > 0) ++figures_.reconnects;
    addOnline(c);
  }

  void onText(int c, std::string_view text) {
    const std::string type = Field(text, "type");
    if (type == "OFFER") return onOffer(c, text);
    if (type == "EXPIRE" || type == "LEAVE") {
      (type == "EXPIRE" ? figures_.expireNotices : figures_.leaveNotices)++;
      const std::string src = Field(text, "src");
      if (src.rfind("soak-", 0) != 0 || Field(text, "dst") != Id(c)) return void(++figures_.strays);
      const int d = std::atoi(src.c_str() + 5);
      auto it = pairs_.find(Key(c, d));
      if (it == pairs_.end()) return void(++figures_.strays);
      Pair& p = it->second;
      const auto now = Clock::now();
      for (size_t i = p.coverCursor; i < p.recs.size(); ++i) {
        Rec& r = p.recs[i];
        if (!r.delivered && !r.covered && r.sentAt <= now) {
          r.covered = true;
          if (type == "EXPIRE") ++figures_.coveredByExpire;
        }
      }
      p.coverCursor = p.recs.size();
      return;
    }
    ++figures_.strays;
  }

  void onOffer(int d, std::string_view text) {
    const std::string tag = Field(text, "connectionId");
    int s = -1, dst = -1;
    long long seq = -1;
    if (std::sscanf(tag.c_str(), "m-%d-%d-%lld", &s, &dst, &seq) != 3 || dst != d || s < 0 ||
        s >= static_cast<int>(clients_.size()) || Field(text, "src") != Id(s)) {
      ++figures_.strays;
      return;
    }
    auto it = pairs_.find(Key(s, d));
    if (it == pairs_.end() || seq >= static_cast<long long>(it->second.recs.size()))
      return void(++figures_.strays);
    Pair& p = it->second;
    Rec& r = p.recs[static_cast<size_t>(seq)];
    if (r.delivered) return void(++figures_.duplicates);
    r.delivered = true;
    ++figures_.delivered;
    if (r.queued) {
      ++figures_.deliveredQueued;
      if (seq <= p.lastQueued) ++figures_.outOfOrder;
      p.lastQueued = std::max<int64_t>(p.lastQueued, seq);
    } else {
      figures_.latencies.push_back(std::chrono::duration<double>(Clock::now() - r.sentAt).count());
      if (seq <= p.lastLive) ++figures_.outOfOrder;
      p.lastLive = std::max<int64_t>(p.lastLive, seq);
    }
  }

  void onEnded(int c, bool clean) {
    Client& cl = clients_[c];
    const auto now = Clock::now();
    switch (cl.state) {
      case St::Closing:
        if (!clean) ++figures_.unexpectedDrops;
        break;
      case St::Connecting:
        ++figures_.failedConnects;
        break;
      default:
        ++figures_.unexpectedDrops;
        removeOnline(c);
        break;
    }
    cl.state = St::Settling;
    cl.due = now + kSettle;
  }

 public:
  // Final accounting, once the run is over.
  void Settle() {
    for (auto& [key, p] : pairs_) {
      for (auto& r : p.recs) {
        if (r.delivered) continue;
        if (!r.queued) {
          ++figures_.liveLost;
        } else if (r.covered) {
          continue;
        } else if (r.excused) {
          ++figures_.excused;
        } else {
          ++figures_.queuedLost;
        }
      }
    }
  }
  const Figures& figures() const { return figures_; }

 private:
  Figures figures_;
  std::vector<Client> clients_;
  std::vector<int> online_;
  std::vector<int> away_;
  std::unordered_map<uint64_t, Pair> pairs_;
  std::unordered_map<int, std::vector<int>> sentQueuedTo_;
  Ms duration_;
  std::vector<int> ports_;
  LoadPool pool_;
  std::mt19937_64 rng_{20261215};
  Clock::time_point start_;
  size_t slot_ = 0;
  bool drainStarted_ = false;
  bool leaveAllStarted_ = false;
  bool finished_ = false;
  std::atomic<bool> cancelled_{false};
  Clock::time_point drainUntil_;
  std::promise<void> done_;
  std::function<void(const char*)> milestone_;
};

// Runs the soak against `nodes` (one, or several sharing a realm) and checks
// every message and, at the end, each node's descriptors and memory.
void RunSoak(const std::vector<ServerProcess*>& nodes, const std::vector<int>& ports) {
  const int clients = EnvInt("VANTRI_SOAK_CLIENTS", 2000);
  const int seconds = EnvInt("VANTRI_SOAK_SECONDS", 600);
  const size_t n = nodes.size();
  // Baseline after one request, so that lazily built state is in it.
  std::vector<int> fdsBefore(n);
  std::vector<long> rssBefore(n);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(HttpRequest(ports[i], "GET", "/peerjs/peers").status, 200);
    fdsBefore[i] = OpenDescriptors(nodes[i]->pid()).value_or(-1);
    rssBefore[i] = ResidentKiB(nodes[i]->pid()).value_or(0);
  }

  // Samples of the nodes while the soak runs.
  std::atomic<bool> sampling{true};
  std::atomic<bool> serverGone{false};
  std::vector<std::atomic<long>> rssPeak(n);
  std::vector<std::atomic<int>> fdsPeak(n);
  const auto start = Clock::now();
  Soak soak(ports, clients, Ms(seconds * 1000L));
  std::thread sampler([&] {
    while (sampling) {
      for (size_t i = 0; i < n; ++i) {
        if (nodes[i]->WaitExit(0ms)) {
          serverGone = true;
          soak.Cancel();
          return;
        }
        const pid_t pid = nodes[i]->pid();
        rssPeak[i] = std::max(rssPeak[i].load(), ResidentKiB(pid).value_or(0));
        fdsPeak[i] = std::max(fdsPeak[i].load(), OpenDescriptors(pid).value_or(0));
      }
      std::this_thread::sleep_for(250ms);
    }
  });

  soak.Run([&](const char* what) {
    std::printf("[soak] %.0f s: %s (first node RSS %ld KiB, %d fds)\n",
                std::chrono::duration<double>(Clock::now() - start).count(), what,
                ResidentKiB(nodes[0]->pid()).value_or(0),
                OpenDescriptors(nodes[0]->pid()).value_or(0));
    std::fflush(stdout);
  });
  sampling = false;
  sampler.join();
  for (ServerProcess* node : nodes) {
    ASSERT_FALSE(serverGone) << "a node went down during the soak; its log ends:\n"
                             << node->Stderr().substr(node->Stderr().size() > 8000
                                                          ? node->Stderr().size() - 8000
                                                          : 0);
  }
  soak.Settle();

  // Everyone is gone: each node gives back its descriptors and its memory.
  std::vector<int> fdsAfter(n, -1);
  std::vector<long> rssAfter(n);
  std::vector<std::string> peers(n);
  const auto deadline = Clock::now() + 20s;
  for (;;) {
    bool settled = true;
    for (size_t i = 0; i < n; ++i) {
      fdsAfter[i] = OpenDescriptors(nodes[i]->pid()).value_or(-1);
      peers[i] = HttpRequest(ports[i], "GET", "/peerjs/peers").body;
      settled = settled && fdsAfter[i] <= fdsBefore[i] && peers[i] == "[]";
    }
    if (settled || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(100ms);
  }
  for (size_t i = 0; i < n; ++i) rssAfter[i] = ResidentKiB(nodes[i]->pid()).value_or(0);

  Figures f = soak.figures();
  std::sort(f.latencies.begin(), f.latencies.end());
  auto pct = [&](double q) {
    return f.latencies.empty() ? 0.0
                               : f.latencies[static_cast<size_t>(q * (f.latencies.size() - 1))];
  };
  std::printf(
      "[figure] soak: %d clients over %zu node(s), %d s: %ld live + %ld queued OFFERs sent; %ld "
      "delivered (%ld on return); "
      "%ld covered by EXPIRE, %ld excused (sender away); notices: %ld EXPIRE, %ld LEAVE; %ld "
      "heartbeats; "
      "%ld leaves, %ld returns; live latency median %.4f s, p99 %.4f s, max %.4f s; "
      "problems: %ld duplicates, %ld out of order, %ld live lost, %ld queued lost, %ld strays, %ld "
      "unexpected "
      "drops, %ld stuck, %ld failed connects\n",
      clients, n, seconds, f.live, f.queued, f.delivered, f.deliveredQueued, f.coveredByExpire,
      f.excused, f.expireNotices, f.leaveNotices, f.heartbeats, f.leaves, f.reconnects, pct(0.5),
      pct(0.99), pct(1.0), f.duplicates, f.outOfOrder, f.liveLost, f.queuedLost, f.strays,
      f.unexpectedDrops, f.stuckConnects, f.failedConnects);
  for (size_t i = 0; i < n; ++i) {
    std::printf("[figure] node %zu: fds %d before / %d peak / %d after, RSS %ld / %ld / %ld KiB\n",
                i, fdsBefore[i], fdsPeak[i].load(), fdsAfter[i], rssBefore[i], rssPeak[i].load(),
                rssAfter[i]);
  }

  EXPECT_GT(f.live, 0);
  EXPECT_GT(f.deliveredQueued, 0) << "no peer ever came back to a queue";
  EXPECT_GT(f.coveredByExpire, 0) << "no queue ever expired";
  EXPECT_EQ(f.duplicates, 0);
  EXPECT_EQ(f.outOfOrder, 0);
  EXPECT_EQ(f.liveLost, 0);
  EXPECT_EQ(f.queuedLost, 0);
  EXPECT_EQ(f.strays, 0);
  EXPECT_EQ(f.unexpectedDrops, 0);
  EXPECT_EQ(f.stuckConnects, 0);
  EXPECT_EQ(f.failedConnects, 0);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(peers[i], "[]") << "node " << i;
    EXPECT_LE(fdsAfter[i], fdsBefore[i]) << "descriptors leaked on node " << i;
    // The allocator may keep part of what it was given; what stays must be a
    // small part of the peak, not a sum over the run.
    EXPECT_LE(rssAfter[i] - rssBefore[i],
              std::max(32L * 1024, (rssPeak[i].load() - rssBefore[i]) / 2))
        << "memory not returned on node " << i;
  }
  for (ServerProcess* node : nodes) {
    ASSERT_TRUE(node->Signal(SIGTERM));
    EXPECT_EQ(node->WaitExit(30s), 0);
  }
}

std::unique_ptr<ServerProcess> StartNode(const std::string& dir, int port, const Env& extra) {
  Env env = {{"PEER_HOST", "127.0.0.1"},
             {"PEER_PORT", std::to_string(port)},
             {"PEER_EXPIRETIMEOUT", std::to_string(kExpireTimeoutMs)}};
  env.insert(env.end(), extra.begin(), extra.end());
  auto node = ServerProcess::Start(ServerBinary(), dir, env);
  if (node && !node->WaitForStderr("Server started listening", 30s)) {
    ADD_FAILURE() << node->Stderr();
    return nullptr;
  }
  return node;
}

TEST(Soak, ThousandsOfClientsRelayLeaveAndReturnWithoutLossOrLeak) {
  const std::string dir = MakeTempDir();
  const int port = FindFreePort();
  auto server = StartNode(dir, port, {});
  ASSERT_TRUE(server);
  RunSoak({server.get()}, {port});
  RemoveTree(dir);
}

// The same with the clients spread over three nodes of one realm: every
// connection picks a node at random, so most messages cross nodes, queues
// wait in Redis and peers come back on another node than they left.
TEST(Soak, ThreeNodesThroughRedisRelayWithoutLossOrLeak) {
  RedisServer redis;
  ASSERT_TRUE(redis.Start());
  std::vector<std::string> dirs;
  std::vector<int> ports;
  std::vector<std::unique_ptr<ServerProcess>> nodes;
  for (int i = 0; i < 3; ++i) {
    dirs.push_back(MakeTempDir());
    ports.push_back(FindFreePort());
    nodes.push_back(StartNode(dirs.back(), ports.back(), {{"PEER_CLUSTER", redis.Url()}}));
    ASSERT_TRUE(nodes.back());
  }
  RunSoak({nodes[0].get(), nodes[1].get(), nodes[2].get()}, ports);
  for (const auto& dir : dirs) RemoveTree(dir);
}

}  // namespace
}  // namespace vantri::testing
