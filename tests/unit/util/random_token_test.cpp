/*
 * Draws many tokens and checks their length, alphabet, spread and uniqueness, first on one thread
 * and then on four at once.
 */
#include "util/random_token.h"

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vantri::util {
namespace {

TEST(RandomToken, ElevenCharactersFromTheAlphabetDrawnUniformly) {
  // One counter per byte value; the cast to unsigned char below keeps the index within 0 to 255.
  std::array<int, 256> counts{};
  const int tokens = 4000;
  std::set<std::string> distinct;
  for (int i = 0; i < tokens; ++i) {
    const std::string token = RandomToken();
    ASSERT_EQ(token.size(), kIdLength);
    for (const char c : token) {
      ASSERT_NE(kIdAlphabet.find(c), std::string_view::npos) << token;
      ++counts[static_cast<unsigned char>(c)];
    }
    distinct.insert(token);
  }
  // With 62 to the power of 11 possible tokens, a chance repeat among 4000 is practically
  // impossible.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(tokens));
  // 44000 draws over 62 characters: about 710 each, standard deviation about 26.
  // The bounds are far outside chance, but catch a skewed or partial alphabet.
  for (const char c : kIdAlphabet) {
    EXPECT_GT(counts[static_cast<unsigned char>(c)], 500) << c;
    EXPECT_LT(counts[static_cast<unsigned char>(c)], 920) << c;
  }
}

TEST(RandomToken, ConcurrentCallersGetDistinctTokens) {
  std::mutex mutex;
  std::set<std::string> all;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < 500; ++i) mine.push_back(RandomToken());
      // Tokens are drawn before the lock is taken, so the threads really overlap in RandomToken;
      // only the merge is serialised.
      std::lock_guard lock(mutex);
      all.insert(mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  // Four threads with 500 tokens each; a repeat would shrink the set.
  EXPECT_EQ(all.size(), 2000u);
}

}  // namespace
}  // namespace vantri::util
