#pragma once
// Latency percentiles and CPU-use arithmetic for the load generator's
// reports. Pure functions.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantri::bench {

struct Percentiles {
  size_t count = 0;
  double p50_us = 0;
  double p99_us = 0;
  double p999_us = 0;
  double max_us = 0;
};

// Nearest-rank percentiles of latency samples in microseconds. Reorders the
// samples. An empty set gives all zeros.
Percentiles ComputePercentiles(std::vector<uint32_t>& samples_us);

// Nearest-rank percentile (0 < q <= 1) of a sorted sequence.
uint32_t NearestRank(const std::vector<uint32_t>& sorted, double q);

}  // namespace vantri::bench
