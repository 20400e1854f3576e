#pragma once
// Relay scenario: P pairs of clients bounce signalling messages A→B→A through
// the server, each pair with a fixed number of messages in flight. Every
// fourth exchange is an OFFER answered by an ANSWER, the others are CANDIDATE
// messages both ways, as in a real connection set-up. Reports messages per
// second through the server and the one-way latency of each hop (send on one
// client to receipt on the other).
#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "loadgen/options.h"
#include "loadgen/proc_stats.h"
#include "loadgen/stats.h"

namespace vantri::bench {

struct RelayConfig {
  Target target;
  // Another node of the same realm for the B side of every pair (0: the
  // target's own port), so that every message crosses nodes.
  unsigned short b_port = 0;
  size_t pairs = 1;
  size_t window = 1;  // messages in flight per pair
  double warmup_s = 1;
  double duration_s = 5;
  size_t connect_concurrency = 128;
  double setup_timeout_s = 60;
  double drain_timeout_s = 5;
};

struct RelayResult {
  size_t clients_opened = 0;
  size_t clients_failed = 0;
  std::string first_failure;
  uint64_t sent_total = 0;       // messages written by the clients
  uint64_t delivered_total = 0;  // messages received by the clients
  uint64_t delivered_measured = 0;
  double msgs_per_s = 0;
  Percentiles latency;
  CpuUse cpu;
  std::optional<double> server_cpu_us_per_msg;
  uint64_t wrong_kind = 0;  // a relayed message of another type than sent
  uint64_t unexpected = 0;  // LEAVE, EXPIRE or anything else not ours
  uint64_t closed_by_server = 0;
  uint64_t undrained = 0;  // still in flight when the run ended
  bool completed = false;  // set-up succeeded and the measuring window ran
};

RelayResult RunRelay(const RelayConfig& config);
boost::json::object ToJson(const RelayResult& result);

}  // namespace vantri::bench
