/*
 * Measures how a server's resident memory reacts when one client floods it with offers to ids that
 * are not there. A single registered client queues a round of messages, counts the EXPIRE answers,
 * waits for memory to settle, then begins the next round or ends the run. Everything advances
 * through callbacks and timers on one io_context thread, so the counters need no lock. Run()
 * blocks in the event loop until a callback stops it and only then prints the JSON result.
 */
#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "loadgen/peer_client.h"
#include "loadgen/peerjs_messages.h"
#include "loadgen/proc_stats.h"
#include "loadgen/scenarios.h"

namespace vantri::bench {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

// Rounds of: OFFERs to `count` absent ids, all EXPIRE notices back, a settle
// pause. Memory is sampled every few milliseconds from the first OPEN on.
class BurstRun : public ClientObserver {
 public:
  BurstRun(const Args& args, const Target& target)
      : target_(target),
        settings_(target.ClientSettingsFor()),
        count_(static_cast<size_t>(args.GetInt("count", 10000))),
        rounds_(static_cast<int>(args.GetInt("rounds", 1))),
        settle_(std::chrono::milliseconds(static_cast<long>(args.GetDouble("settle", 2) * 1000))),
        timeout_(std::chrono::seconds(args.GetInt("timeout", 60))),
        sample_every_(std::chrono::milliseconds(args.GetInt("sample-ms", 20))),
        run_(RandomWord(6)),
        sample_timer_(ioc_),
        phase_timer_(ioc_),
        deadline_(ioc_) {}

  int Run() {
    client_ = std::make_shared<PeerClient>(
        ioc_, settings_, SocketTarget(target_.key, Join("s", run_), Join("t", run_)), *this, 0);
    client_->Start();
    // One budget covers the whole run rather than each round: --timeout 60 with --rounds 3 gives
    // 60 * 3 + 10 = 190 seconds.
    deadline_.expires_after(timeout_ * rounds_ + std::chrono::seconds(10));
    deadline_.async_wait([this](boost::system::error_code ec) {
      if (!ec) Finish("timed out");
    });
    ioc_.run();

    boost::json::object o;
    o["scenario"] = "burst";
    o["count"] = count_;
    o["rounds"] = rounds_;
    o["sent"] = sent_;
    o["expires"] = expires_;
    o["unexpected"] = unexpected_;
    o["error"] = error_;
    o["baseline_kib"] = baseline_kib_;
    o["peak_kib"] = peak_kib_;
    o["after_kib"] = after_kib_;
    // The baseline stays 0 when the server's memory could not be read; the ratio is then left out
    // instead of dividing by zero.
    if (baseline_kib_ > 0) {
      o["after_over_baseline"] =
          static_cast<double>(after_kib_) / static_cast<double>(baseline_kib_);
    }
    o["last_round_seconds_to_expired"] = seconds_to_expired_;
    std::cout << boost::json::serialize(o) << std::endl;
    return error_.empty() ? 0 : 1;
  }

  void OnOpen(PeerClient&) override {
    Sample();
    // A short quiet spell so the baseline includes this client's own memory.
    phase_timer_.expires_after(std::chrono::milliseconds(500));
    phase_timer_.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      baseline_kib_ = Rss();
      StartRound();
    });
  }

  // Close() does nothing on a client that has already failed and no OnClosed follows, so here the
  // loop ends through the five-second timer set in Finish().
  void OnFail(PeerClient&, std::string_view reason) override {
    Finish(Join("sender failed to register: ", reason));
  }

  void OnClosed(PeerClient&, bool by_us) override {
    // For a close by the server, Finish() must record the error before the loop stops. A close
    // begun by Finish() has its result already and needs only the stop.
    if (!by_us) Finish("sender closed by the server");
    ioc_.stop();
  }

  void OnMessage(PeerClient&, std::string_view text) override {
    if (FindMessageType(text) != "EXPIRE") {
      ++unexpected_;
      return;
    }
    ++expires_;
    // The time is taken as the last notice arrives, before the settle pause, so the pause is not
    // counted in it.
    if (++round_expires_ == count_) {
      seconds_to_expired_ = std::chrono::duration<double>(Clock::now() - round_started_).count();
      phase_timer_.expires_after(settle_);
      phase_timer_.async_wait([this](boost::system::error_code ec) {
        if (ec) return;
        after_kib_ = Rss();
        if (++round_ < rounds_) {
          StartRound();
        } else {
          Finish("");
        }
      });
    }
  }

 private:
  void StartRound() {
    round_expires_ = 0;
    // The clock starts before the messages are built, so the reported time includes building and
    // queueing them.
    round_started_ = Clock::now();
    for (size_t i = 0; i < count_; ++i) {
      // Run word, round and index keep the ids of all rounds distinct: "ab12cd", round 1 and i = 7
      // give "xab12cdr1n7".
      const std::string dst = Join("x", run_, "r", std::to_string(round_), "n", std::to_string(i));
      client_->Send(std::make_shared<const std::string>(
          templates_.Build(SignalKind::Offer, MakeConnectionId(i), dst)));
      ++sent_;
    }
  }

  // Gives 0 when there is no pid or the reading fails, which leaves the peak as it was. Baseline
  // and settled readings come through here too, so the peak is never below either.
  long Rss() {
    if (target_.server_pid <= 0) return 0;
    long kib = ProcessRssKiB(target_.server_pid).value_or(0);
    peak_kib_ = std::max(peak_kib_, kib);
    return kib;
  }

  void Sample() {
    Rss();
    sample_timer_.expires_after(sample_every_);
    sample_timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) Sample();
    });
  }

  void Finish(const std::string& error) {
    // The deadline, a failure and the last round can all lead here; the first caller decides the
    // result.
    if (finished_) return;
    finished_ = true;
    if (error_.empty()) error_ = error;
    sample_timer_.cancel();
    phase_timer_.cancel();
    deadline_.cancel();
    client_->Close();
    // Bounded wait for the close handshake.
    deadline_.expires_after(std::chrono::seconds(5));
    deadline_.async_wait([this](boost::system::error_code ec) {
      if (!ec) ioc_.stop();
    });
  }

  const Target& target_;
  // Stands before the timers because members are initialised in declaration order and each timer
  // is built from it.
  net::io_context ioc_{1};
  ClientSettings settings_;
  MessageTemplates templates_;
  size_t count_;
  int rounds_;
  Clock::duration settle_;
  std::chrono::seconds timeout_;
  std::chrono::milliseconds sample_every_;
  std::string run_;
  net::steady_timer sample_timer_;
  net::steady_timer phase_timer_;
  net::steady_timer deadline_;
  std::shared_ptr<PeerClient> client_;
  int round_ = 0;
  size_t round_expires_ = 0;
  Clock::time_point round_started_;
  uint64_t sent_ = 0;
  uint64_t expires_ = 0;
  uint64_t unexpected_ = 0;
  long baseline_kib_ = 0;
  long peak_kib_ = 0;
  long after_kib_ = 0;
  // Stays -1 until a round completes; each later round overwrites it.
  double seconds_to_expired_ = -1;
  bool finished_ = false;
  std::string error_;
};

}  // namespace

int RunBurst(const Args& args, const Target& target) { return BurstRun(args, target).Run(); }

}  // namespace vantri::bench
