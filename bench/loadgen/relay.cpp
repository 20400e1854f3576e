/*
 * Bounces messages between pairs of clients through a server and measures throughput and the
 * latency of each hop, on one io_context thread. Run() builds the clients and starts a first
 * batch; SetupStep() starts the rest and hands over to StartTraffic() once all have opened. From
 * then on arrivals drive the traffic: OnMessage() on the B side answers, and on the A side frees a
 * place that SendNext() fills. One timer, re-armed for each phase, bounds set-up, warm-up,
 * measurement, drain and close in turn. CloseAll() and Stop() end a run whether it succeeded or
 * failed.
 */
#include "loadgen/relay.h"

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "loadgen/peer_client.h"
#include "loadgen/peerjs_messages.h"

namespace vantri::bench {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Smallest power of two not below n: 5 gives 8, and 0 or 1 gives 1. Minus one, the result is a bit
// mask that stands in for a modulo.
size_t RoundUpPow2(size_t n) {
  size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

class RelayRun : public ClientObserver {
 public:
  explicit RelayRun(const RelayConfig& config)
      : config_(config),
        settings_(config.target.ClientSettingsFor()),
        b_settings_(BSideSettings(config)),
        phase_timer_(ioc_),
        ring_mask_(RoundUpPow2(std::max<size_t>(config.window, 1)) - 1) {}

  RelayResult Run() {
    const std::string run = RandomWord(6);
    pairs_.resize(config_.pairs);
    for (size_t p = 0; p < config_.pairs; ++p) {
      Pair& pair = pairs_[p];
      pair.a_id = Join("a", std::to_string(p), "x", run);
      pair.b_id = Join("b", std::to_string(p), "x", run);
      // At least one slot per message in flight: a window of 5 gets 8 slots, and seq 13 lands in
      // slot 13 & 7 = 5.
      pair.sent_ab.assign(ring_mask_ + 1, 0);
      pair.sent_ba.assign(ring_mask_ + 1, 0);
      const bool partner = config_.target.partner_in_query;
      // The order carries meaning: A of pair p sits at index 2p and B at 2p + 1, and the same
      // number is the client's tag, from which OnMessage() derives pair and side.
      clients_.push_back(std::make_shared<PeerClient>(
          ioc_, settings_,
          SocketTarget(config_.target.key, pair.a_id, Join("t", RandomWord(8)),
                       partner ? pair.b_id : std::string_view{}),
          *this, 2 * p));
      clients_.push_back(std::make_shared<PeerClient>(
          ioc_, b_settings_,
          SocketTarget(config_.target.key, pair.b_id, Join("t", RandomWord(8)),
                       partner ? pair.a_id : std::string_view{}),
          *this, 2 * p + 1));
    }
    // Registration is part of set-up, not of the measurement.
    phase_timer_.expires_after(Seconds(config_.setup_timeout_s));
    phase_timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) Finish("set-up timed out");
    });
    while (next_to_start_ < clients_.size() && next_to_start_ < config_.connect_concurrency) {
      clients_[next_to_start_++]->Start();
    }
    ioc_.run();
    result_.sent_total = sent_total_;
    result_.delivered_total = delivered_total_;
    result_.latency = ComputePercentiles(samples_us_);
    if (result_.cpu.wall_s > 0) {
      result_.msgs_per_s = static_cast<double>(result_.delivered_measured) / result_.cpu.wall_s;
      // 2 s of server CPU over 400000 deliveries make 5 us per message; a full round trip counts
      // as two deliveries.
      if (result_.cpu.server_cpu_s && result_.delivered_measured > 0) {
        result_.server_cpu_us_per_msg =
            *result_.cpu.server_cpu_s * 1e6 / static_cast<double>(result_.delivered_measured);
      }
    }
    // A message counts as in flight from A's send until the reply is back at A, so this adds up
    // unfinished round trips.
    for (const Pair& p : pairs_) result_.undrained += p.inflight;
    return result_;
  }

  void OnOpen(PeerClient&) override {
    ++result_.clients_opened;
    SetupStep();
  }

  void OnFail(PeerClient&, std::string_view reason) override {
    if (result_.clients_failed++ == 0) result_.first_failure = std::string(reason);
    SetupStep();
  }

  void OnClosed(PeerClient&, bool by_us) override {
    if (!by_us) ++result_.closed_by_server;
    if (++closed_ == result_.clients_opened && closing_all_) Stop();
  }

  void OnMessage(PeerClient& client, std::string_view text) override {
    const int64_t now = NowNs();
    auto seq = ParseConnectionId(FindConnectionId(text));
    if (!seq) {
      // A forwarder passes the partner's heartbeats through; they are not ours.
      if (FindMessageType(text) != "HEARTBEAT") ++result_.unexpected;
      return;
    }
    ++delivered_total_;
    Pair& pair = pairs_[client.tag() / 2];
    const bool at_b = client.tag() % 2 == 1;
    // Both sides work out the kind from the sequence number alone: seq 8 is an OFFER towards B and
    // an ANSWER back, seq 9 a CANDIDATE both ways.
    const bool offer_round = *seq % 4 == 0;
    std::string_view expected =
        at_b ? (offer_round ? "OFFER" : "CANDIDATE") : (offer_round ? "ANSWER" : "CANDIDATE");
    if (FindMessageType(text) != expected) ++result_.wrong_kind;
    // The slot still holds this message's send time as long as a pair's messages arrive in order,
    // since no more than a window of them is open at once.
    const int64_t sent = at_b ? pair.sent_ab[*seq & ring_mask_] : pair.sent_ba[*seq & ring_mask_];
    if (measuring_) {
      ++result_.delivered_measured;
      samples_us_.push_back(static_cast<uint32_t>(std::max<int64_t>(0, now - sent) / 1000));
    }
    if (at_b) {
      // A fresh stamp for the return hop: the checks above count towards neither hop, while
      // building the reply falls into the second.
      pair.sent_ba[*seq & ring_mask_] = NowNs();
      Send(client, templates_.Build(offer_round ? SignalKind::Answer : SignalKind::Candidate,
                                    FindConnectionId(text), pair.a_id));
      return;
    }
    --pair.inflight;
    // One reply back lets one message out, which holds the pair at its window. Once sending has
    // stopped, the last reply triggers the close.
    if (sending_) SendNext(client.tag() / 2);
    if (!sending_) MaybeDrained();
  }

 private:
  struct Pair {
    std::string a_id, b_id;
    uint64_t next_seq = 0;
    size_t inflight = 0;
    std::vector<int64_t> sent_ab, sent_ba;  // send times by seq & ring_mask_
  };

  static std::chrono::steady_clock::duration Seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  }

  void Send(PeerClient& from, std::string text) {
    ++sent_total_;
    from.Send(std::make_shared<const std::string>(std::move(text)));
  }

  void SendNext(size_t p) {
    Pair& pair = pairs_[p];
    const uint64_t seq = pair.next_seq++;
    pair.sent_ab[seq & ring_mask_] = NowNs();
    ++pair.inflight;
    Send(*clients_[2 * p],
         templates_.Build(seq % 4 == 0 ? SignalKind::Offer : SignalKind::Candidate,
                          MakeConnectionId(seq), pair.b_id));
  }

  // Runs as each client opens or fails, and starts one waiting client in its place, so the number
  // of attempts under way stays bounded. Failures count as settled and the verdict waits for the
  // last client: of 4 clients, 3 opened and 1 failed ends the run, 4 opened starts the traffic.
  void SetupStep() {
    const size_t done = result_.clients_opened + result_.clients_failed;
    if (next_to_start_ < clients_.size()) clients_[next_to_start_++]->Start();
    if (done < clients_.size()) return;
    if (result_.clients_failed > 0) return Finish("some clients failed to register");
    StartTraffic();
  }

  void StartTraffic() {
    sending_ = true;
    for (size_t p = 0; p < pairs_.size(); ++p) {
      for (size_t w = 0; w < config_.window; ++w) SendNext(p);
    }
    // Re-arming the timer cancels the set-up wait; its handler then gets an error code and does
    // not call Finish().
    phase_timer_.expires_after(Seconds(config_.warmup_s));
    phase_timer_.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      measuring_ = true;
      cpu_from_ = CpuSnapshot::Take(config_.target.server_pid);
      phase_timer_.expires_after(Seconds(config_.duration_s));
      phase_timer_.async_wait([this](boost::system::error_code ec2) {
        if (ec2) return;
        measuring_ = false;
        sending_ = false;
        result_.cpu = CpuUse::Between(cpu_from_, CpuSnapshot::Take(config_.target.server_pid));
        result_.completed = true;
        phase_timer_.expires_after(Seconds(config_.drain_timeout_s));
        phase_timer_.async_wait([this](boost::system::error_code ec3) {
          if (!ec3) CloseAll();
        });
        // Comes after the drain timer is armed: with nothing in flight, CloseAll() re-arms the
        // same timer for its own limit, and arming the drain later would cancel that.
        MaybeDrained();
      });
    });
  }

  void MaybeDrained() {
    for (const Pair& p : pairs_) {
      if (p.inflight != 0) return;
    }
    CloseAll();
  }

  void Finish(const std::string& why) {
    if (result_.first_failure.empty()) result_.first_failure = why;
    CloseAll();
  }

  void CloseAll() {
    if (closing_all_) return;
    // Set before the clients are closed, so that OnClosed() may stop the run and a second call
    // returns at once.
    closing_all_ = true;
    sending_ = false;
    measuring_ = false;
    for (auto& c : clients_) c->Close();
    // Bounded: whatever has not closed by then is dropped with the process.
    phase_timer_.expires_after(std::chrono::seconds(5));
    phase_timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) Stop();
    });
    // Covers the case where no OnClosed() is still to come, for example when no client ever
    // opened.
    if (closed_ == result_.clients_opened) Stop();
  }

  void Stop() {
    for (auto& c : clients_) c->Abort();
    ioc_.stop();
  }

  const RelayConfig& config_;
  net::io_context ioc_{1};
  static ClientSettings BSideSettings(const RelayConfig& config) {
    Target b = config.target;
    if (config.b_port != 0) b.port = config.b_port;
    return b.ClientSettingsFor();
  }

  ClientSettings settings_;
  ClientSettings b_settings_;
  net::steady_timer phase_timer_;
  MessageTemplates templates_;
  size_t ring_mask_;
  std::vector<Pair> pairs_;
  std::vector<std::shared_ptr<PeerClient>> clients_;
  size_t next_to_start_ = 0;
  size_t closed_ = 0;
  bool sending_ = false;
  bool measuring_ = false;
  bool closing_all_ = false;
  uint64_t sent_total_ = 0;
  uint64_t delivered_total_ = 0;
  std::vector<uint32_t> samples_us_;
  CpuSnapshot cpu_from_;
  RelayResult result_;
};

}  // namespace

RelayResult RunRelay(const RelayConfig& config) { return RelayRun(config).Run(); }

boost::json::object ToJson(const RelayResult& r) {
  boost::json::object o;
  o["scenario"] = "relay";
  o["completed"] = r.completed;
  o["clients_opened"] = r.clients_opened;
  o["clients_failed"] = r.clients_failed;
  o["first_failure"] = r.first_failure;
  o["sent_total"] = r.sent_total;
  o["delivered_total"] = r.delivered_total;
  o["delivered_measured"] = r.delivered_measured;
  o["seconds"] = r.cpu.wall_s;
  o["msgs_per_s"] = r.msgs_per_s;
  o["lat_p50_us"] = r.latency.p50_us;
  o["lat_p99_us"] = r.latency.p99_us;
  o["lat_p999_us"] = r.latency.p999_us;
  o["lat_max_us"] = r.latency.max_us;
  o["loadgen_cpu_pct"] = r.cpu.loadgen_pct;
  if (r.cpu.server_pct) o["server_cpu_pct"] = *r.cpu.server_pct;
  if (r.server_cpu_us_per_msg) o["server_cpu_us_per_msg"] = *r.server_cpu_us_per_msg;
  o["wrong_kind"] = r.wrong_kind;
  o["unexpected"] = r.unexpected;
  o["closed_by_server"] = r.closed_by_server;
  o["undrained"] = r.undrained;
  return o;
}

}  // namespace vantri::bench
