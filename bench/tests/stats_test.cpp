/*
 * Checks ComputePercentiles against ranks worked out by hand for ascending, descending, single and
 * empty sample sets.
 */
#include "loadgen/stats.h"

#include <gtest/gtest.h>

#include <numeric>

namespace vantri::bench {
namespace {

TEST(Percentiles, NearestRankOnKnownSamples) {
  std::vector<uint32_t> hundred(100);
  std::iota(hundred.begin(), hundred.end(), 1);  // 1..100
  std::vector<uint32_t> thousand(1000);
  std::iota(thousand.rbegin(), thousand.rend(), 1);  // 1000..1, unsorted on purpose
  std::vector<uint32_t> one{42};
  std::vector<uint32_t> none;

  struct Case {
    std::vector<uint32_t>* samples;
    size_t count;
    double p50, p99, p999, max;
  };
  // The rank is q times the count, rounded up: for 100 samples p999 is ceil(99.9) = 100, the
  // maximum, while 1000 samples give rank 999. A p50 of 50, not 50.5, shows that nothing is
  // interpolated.
  const Case cases[] = {
      {&hundred, 100, 50, 99, 100, 100},
      {&thousand, 1000, 500, 990, 999, 1000},
      {&one, 1, 42, 42, 42, 42},
      {&none, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto p = ComputePercentiles(*c.samples);
    EXPECT_EQ(p.count, c.count);
    EXPECT_EQ(p.p50_us, c.p50);
    EXPECT_EQ(p.p99_us, c.p99);
    EXPECT_EQ(p.p999_us, c.p999);
    EXPECT_EQ(p.max_us, c.max);
  }
}

}  // namespace
}  // namespace vantri::bench
