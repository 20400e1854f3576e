/*
 * Computes nearest-rank percentiles, so each one is a measured sample, not an interpolated value.
 * NearestRank() needs sorted input, which ComputePercentiles() provides by sorting the caller's
 * vector in place.
 */
#include "loadgen/stats.h"

#include <algorithm>
#include <cmath>

namespace vantri::bench {

uint32_t NearestRank(const std::vector<uint32_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  // Rank ceil(q·n), 1-based; the small epsilon keeps 0.99·100 at rank 99.
  auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size()) - 1e-9));
  // Keeps the rank valid at the ends: q = 0 gives rank 0, which becomes 1.
  rank = std::clamp<size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

Percentiles ComputePercentiles(std::vector<uint32_t>& samples_us) {
  Percentiles p;
  p.count = samples_us.size();
  if (samples_us.empty()) return p;
  std::sort(samples_us.begin(), samples_us.end());
  p.p50_us = NearestRank(samples_us, 0.50);
  p.p99_us = NearestRank(samples_us, 0.99);
  p.p999_us = NearestRank(samples_us, 0.999);
  p.max_us = samples_us.back();
  return p;
}

}  // namespace vantri::bench
