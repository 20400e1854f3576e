#pragma once
// Registrations scenario: a fixed number of workers each open a socket, wait
// for OPEN, close it cleanly and start over. Reports registrations per second
// and the time from connect to OPEN.
#include <cstdint>
#include <string>

#include <boost/json/object.hpp>

#include "loadgen/options.h"
#include "loadgen/proc_stats.h"
#include "loadgen/stats.h"

namespace vantri::bench {

struct RegistrationsConfig {
  Target target;
  size_t concurrency = 32;
  double warmup_s = 1;
  double duration_s = 5;
};

struct RegistrationsResult {
  uint64_t registrations_measured = 0;
  uint64_t registrations_total = 0;
  uint64_t failures = 0;
  uint64_t closed_by_server = 0;
  std::string first_failure;
  double per_s = 0;
  Percentiles time_to_open;
  CpuUse cpu;
  bool completed = false;
};

RegistrationsResult RunRegistrations(const RegistrationsConfig& config);
boost::json::object ToJson(const RegistrationsResult& result);

}  // namespace vantri::bench
