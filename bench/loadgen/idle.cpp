/*
 * Opens many clients, holds them idle with only heartbeats flowing, then closes them all and
 * reports how many survived. Connecting is paced: a first batch starts at once, and each success
 * or failure starts one more client until none are left. The hold timer or a signal leads to
 * Leave(), which closes the clients, and the loop stops when every opened client has reported its
 * close. The counters are shared by all clients without locks because the callbacks run on one
 * thread.
 */
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "loadgen/peer_client.h"
#include "loadgen/peerjs_messages.h"
#include "loadgen/scenarios.h"

namespace vantri::bench {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

// Each started client adds to opened_ or failed_, and an opened one later adds to one of the two
// closed counters. The ready and stop tests compare these sums, so a client must not be counted
// twice.
class IdleRun : public ClientObserver {
 public:
  IdleRun(const Args& args, const Target& target)
      : target_(target),
        settings_(target.ClientSettingsFor()),
        count_(static_cast<size_t>(args.GetInt("count", 1000))),
        concurrency_(static_cast<size_t>(args.GetInt("connect-concurrency", 200))),
        hold_(std::chrono::seconds(args.GetInt("hold", 600))),
        prefix_(args.Get("id-prefix", Join("i", RandomWord(5)))),
        signals_(ioc_, SIGINT, SIGTERM),
        timer_(ioc_) {}

  int Run() {
    started_ = Clock::now();
    for (size_t i = 0; i < count_; ++i) {
      // Neighbours are partners for the reference forwarder; a heartbeat
      // forwarded to a partner is ignored there.
      const std::string id = Join(prefix_, "n", std::to_string(i));
      // Flipping the lowest bit pairs 0 with 1, 2 with 3 and so on. With an odd count the last
      // client names a partner that is not created: for 5 clients, index 4 names 5.
      const std::string partner = Join(prefix_, "n", std::to_string(i ^ 1));
      clients_.push_back(std::make_shared<PeerClient>(
          ioc_, settings_,
          SocketTarget(target_.key, id, Join("t", prefix_),
                       target_.partner_in_query ? std::string_view(partner) : std::string_view{}),
          *this, i));
    }
    signals_.async_wait([this](boost::system::error_code ec, int) {
      if (!ec) Leave();
    });
    // The hold runs from before the first connect, so time spent connecting counts towards it.
    timer_.expires_after(hold_);
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) Leave();
    });
    while (next_ < clients_.size() && next_ < concurrency_) clients_[next_++]->Start();
    // With no clients Step() never runs, so readiness has to be announced here.
    if (clients_.empty()) Ready();
    ioc_.run();

    uint64_t heartbeats = 0;
    for (auto& c : clients_) heartbeats += c->heartbeats_sent();
    boost::json::object o;
    o["scenario"] = "idle";
    o["count"] = count_;
    o["opened"] = opened_;
    o["failed"] = failed_;
    o["first_failure"] = first_failure_;
    o["ready_seconds"] = ready_seconds_;
    o["closed_by_server"] = closed_by_server_;
    o["closed_by_us"] = closed_by_us_;
    o["heartbeats_sent"] = heartbeats;
    o["unexpected"] = unexpected_;
    std::cout << boost::json::serialize(o) << std::endl;
    // Failed or dropped clients do not change the exit code; they show only in the JSON counts.
    return 0;
  }

  void OnOpen(PeerClient&) override {
    ++opened_;
    Step();
  }
  void OnFail(PeerClient&, std::string_view reason) override {
    if (failed_++ == 0) first_failure_ = std::string(reason);
    Step();
  }
  void OnMessage(PeerClient&, std::string_view text) override {
    if (FindMessageType(text) != "HEARTBEAT") ++unexpected_;
  }
  void OnClosed(PeerClient&, bool by_us) override {
    (by_us ? closed_by_us_ : closed_by_server_)++;
    if (leaving_ && closed_by_us_ + closed_by_server_ == opened_) ioc_.stop();
  }

 private:
  void Step() {
    // One result starts one client, which keeps the number still connecting at or below the first
    // batch: with 1000 clients and a concurrency of 200, the first result starts index 200.
    if (next_ < clients_.size() && !leaving_) clients_[next_++]->Start();
    if (opened_ + failed_ == clients_.size()) Ready();
  }

  void Ready() {
    ready_seconds_ = std::chrono::duration<double>(Clock::now() - started_).count();
    // This line goes to standard output ahead of the JSON object, and std::endl flushes it so that
    // a reader on a pipe sees it while the clients are still held.
    std::cout << "READY " << opened_ << ' ' << failed_ << std::endl;
  }

  void Leave() {
    if (leaving_) return;
    leaving_ = true;
    signals_.cancel();
    for (auto& c : clients_) c->Close();
    // Re-arming the timer also cancels a hold still pending after a signal; that handler gets an
    // error and does nothing. Ten seconds bound the wait for close handshakes.
    timer_.expires_after(std::chrono::seconds(10));
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) ioc_.stop();
    });
    // If no opened client is left, no OnClosed will come to stop the loop, so it is stopped here.
    if (closed_by_us_ + closed_by_server_ == opened_) ioc_.stop();
  }

  const Target& target_;
  net::io_context ioc_{1};
  ClientSettings settings_;
  size_t count_;
  size_t concurrency_;
  std::chrono::seconds hold_;
  std::string prefix_;
  net::signal_set signals_;
  net::steady_timer timer_;
  std::vector<std::shared_ptr<PeerClient>> clients_;
  size_t next_ = 0;
  size_t opened_ = 0;
  size_t failed_ = 0;
  std::string first_failure_;
  size_t closed_by_server_ = 0;
  size_t closed_by_us_ = 0;
  uint64_t unexpected_ = 0;
  bool leaving_ = false;
  Clock::time_point started_;
  double ready_seconds_ = -1;
};

}  // namespace

int RunIdle(const Args& args, const Target& target) { return IdleRun(args, target).Run(); }

}  // namespace vantri::bench
