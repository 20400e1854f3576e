/*
 * Supplies the process-wide wall clock in milliseconds, which can jump when the system time is
 * adjusted.
 */
#include "util/clock.h"

#include <chrono>

namespace vantri {

namespace {

class WallClock final : public IClock {
 public:
  int64_t Now() const override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  }
};

}  // namespace

const IClock& SystemClock() {
  // Built on first use; the language makes that initialisation thread-safe.
  static const WallClock clock;
  return clock;
}

int64_t getTime() { return SystemClock().Now(); }

}  // namespace vantri
