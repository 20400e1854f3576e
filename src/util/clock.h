#pragma once
// The time base of the whole server: milliseconds since the Unix epoch.
// Components take an IClock so that tests can drive time instead of sleeping.
#include <atomic>
#include <cstdint>

namespace vantri {

class IClock {
 public:
  virtual ~IClock() = default;
  // Wall-clock milliseconds since 1970-01-01T00:00:00Z, truncated. Thread-safe.
  virtual int64_t Now() const = 0;
};

// The real wall clock; lives for the whole process.
const IClock& SystemClock();

// getTime() of the system clock.
int64_t getTime();

// A clock that only moves when told to. Thread-safe.
class ManualClock : public IClock {
 public:
  explicit ManualClock(int64_t start = 0) : now_(start) {}
  int64_t Now() const override { return now_.load(std::memory_order_relaxed); }
  void Set(int64_t ms) { now_.store(ms, std::memory_order_relaxed); }
  void Advance(int64_t ms) { now_.fetch_add(ms, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> now_;
};

}  // namespace vantri
