/*
 * Keeps a fixed number of clients registering over and over on one io_context and counts how many
 * open within a timed window. StartOne() launches a client, OnOpen() takes its sample and closes
 * it, and OnClosed() or OnFail() calls Next(), which launches the replacement. One timer steps
 * through warm-up, measurement and a bounded wind-down. The handlers share plain fields without
 * locks because a single thread runs the context.
 */
#include "loadgen/registrations.h"

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "loadgen/peer_client.h"
#include "loadgen/peerjs_messages.h"

namespace vantri::bench {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

Clock::duration Seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

class RegistrationsRun : public ClientObserver {
 public:
  explicit RegistrationsRun(const RegistrationsConfig& config)
      : config_(config), settings_(config.target.ClientSettingsFor()), timer_(ioc_) {
    settings_.heartbeat = false;  // a client lives for one round trip
  }

  RegistrationsResult Run() {
    for (size_t i = 0; i < config_.concurrency; ++i) StartOne();
    timer_.expires_after(Seconds(config_.warmup_s));
    timer_.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      measuring_ = true;
      // Taken as measuring_ turns on, so the CPU window and the counted registrations cover the
      // same span.
      from_ = CpuSnapshot::Take(config_.target.server_pid);
      timer_.expires_after(Seconds(config_.duration_s));
      timer_.async_wait([this](boost::system::error_code ec2) {
        if (ec2) return;
        measuring_ = false;
        // From here Next() starts no replacements, so active_ can only fall.
        running_ = false;
        result_.cpu = CpuUse::Between(from_, CpuSnapshot::Take(config_.target.server_pid));
        result_.completed = true;
        // Let the workers' last rounds end, boundedly.
        timer_.expires_after(std::chrono::seconds(5));
        timer_.async_wait([this](boost::system::error_code ec3) {
          if (!ec3) ioc_.stop();
        });
        // The stop in Next() needs a worker to finish; with a concurrency of 0 there is none, so
        // the run ends here.
        if (active_ == 0) ioc_.stop();
      });
    });
    ioc_.run();
    result_.time_to_open = ComputePercentiles(samples_us_);
    // wall_s stays 0 unless the window ran to its end, and the rate then stays 0 too. 10000
    // registrations over 5 s give 2000.
    if (result_.cpu.wall_s > 0) {
      result_.per_s = static_cast<double>(result_.registrations_measured) / result_.cpu.wall_s;
    }
    return result_;
  }

  void OnOpen(PeerClient& client) override {
    auto took = Clock::now() - client.started_at();
    ++result_.registrations_total;
    // An open counts by when it happens, so a client started during warm-up may still be measured.
    if (measuring_) {
      ++result_.registrations_measured;
      samples_us_.push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    }
    client.Close();
  }

  void OnMessage(PeerClient&, std::string_view) override {}

  void OnFail(PeerClient&, std::string_view reason) override {
    if (result_.failures++ == 0) result_.first_failure = std::string(reason);
    Next();
  }

  void OnClosed(PeerClient&, bool by_us) override {
    if (!by_us) ++result_.closed_by_server;
    Next();
  }

 private:
  void StartOne() {
    ++active_;
    const std::string id = Join("r", std::to_string(next_id_++), "x", run_);
    auto client = std::make_shared<PeerClient>(
        ioc_, settings_,
        SocketTarget(config_.target.key, id, Join("t", run_),
                     config_.target.partner_in_query ? id : std::string_view{}),
        *this, next_id_);
    client->Start();
  }

  // Must run once per started client, from either OnFail() or OnClosed(): active_ counts the
  // clients not yet finished, and a second call would take away another worker's place.
  void Next() {
    --active_;
    if (running_) {
      StartOne();
    } else if (active_ == 0) {
      ioc_.stop();
    }
  }

  const RegistrationsConfig& config_;
  net::io_context ioc_{1};
  ClientSettings settings_;
  net::steady_timer timer_;
  const std::string run_ = RandomWord(6);
  uint64_t next_id_ = 0;
  size_t active_ = 0;
  bool running_ = true;
  bool measuring_ = false;
  std::vector<uint32_t> samples_us_;
  CpuSnapshot from_;
  RegistrationsResult result_;
};

}  // namespace

RegistrationsResult RunRegistrations(const RegistrationsConfig& config) {
  return RegistrationsRun(config).Run();
}

boost::json::object ToJson(const RegistrationsResult& r) {
  boost::json::object o;
  o["scenario"] = "registrations";
  o["completed"] = r.completed;
  o["registrations_measured"] = r.registrations_measured;
  o["registrations_total"] = r.registrations_total;
  o["failures"] = r.failures;
  o["first_failure"] = r.first_failure;
  o["closed_by_server"] = r.closed_by_server;
  o["seconds"] = r.cpu.wall_s;
  o["per_s"] = r.per_s;
  o["open_p50_us"] = r.time_to_open.p50_us;
  o["open_p99_us"] = r.time_to_open.p99_us;
  o["open_max_us"] = r.time_to_open.max_us;
  o["loadgen_cpu_pct"] = r.cpu.loadgen_pct;
  // Left out of the object, not written as 0, when no server CPU figure was obtained.
  if (r.cpu.server_pct) o["server_cpu_pct"] = *r.cpu.server_pct;
  return o;
}

}  // namespace vantri::bench
