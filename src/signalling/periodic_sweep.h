#pragma once
// A step run every kSweepPeriod on a strand of its own until stopped: the
// loop behind the realm's sweeps. Steps never overlap; ticks that fall due
// during a step collapse into one. Start and Stop may be called from any
// thread; destroying the sweep waits for a step that runs on another thread.
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace vantri {

// How often the realm is swept, on every node: silent clients, expired queues.
inline constexpr std::chrono::milliseconds kSweepPeriod{300};

class PeriodicSweep {
 public:
  PeriodicSweep(boost::asio::any_io_executor executor, std::function<void()> step);
  ~PeriodicSweep();
  void Start();
  // The loop ends at its next wait; a running step finishes first. Idempotent.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vantri
