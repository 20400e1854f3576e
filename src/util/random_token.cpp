/*
 * Draws fixed-length ids from one generator shared by the whole process, created on first use and
 * guarded by its own mutex.
 */
#include "util/random_token.h"

#include <chrono>
#include <mutex>
#include <random>

namespace vantri::util {

namespace {

// The process-wide source behind new peer ids, seeded once from the clock.
struct IdSource {
  std::mutex mutex;
  std::mt19937_64 engine{
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count())};
};

IdSource& idSource() {
  static IdSource source;
  return source;
}

}  // namespace

std::string RandomToken() {
  // The upper bound is inclusive: 62 characters give indexes 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, kIdAlphabet.size() - 1);
  std::string token(kIdLength, '\0');
  IdSource& source = idSource();
  // Each draw changes the engine's state, so the lock spans the whole loop.
  std::lock_guard lock(source.mutex);
  for (char& c : token) c = kIdAlphabet[pick(source.engine)];
  return token;
}

}  // namespace vantri::util
