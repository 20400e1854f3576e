#include "signalling/periodic_sweep.h"

#include <atomic>
#include <mutex>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace vantri {

namespace {

enum Phase : int { kIdle, kRunning, kStopped };

}  // namespace

// Everything the loop's handlers touch. They hold it only weakly, so a
// handler that runs after the sweep is gone finds nothing and returns.
struct PeriodicSweep::State : std::enable_shared_from_this<PeriodicSweep::State> {
  State(boost::asio::any_io_executor executor, std::function<void()> stepFn)
      : strand(boost::asio::make_strand(executor)), timer(strand), step(std::move(stepFn)) {}

  // On the strand.
  void Arm() {
    timer.expires_at(next);
    timer.async_wait(
        boost::asio::bind_executor(strand, [weak = weak_from_this()](boost::system::error_code ec) {
          if (auto self = weak.lock()) self->Tick(ec);
        }));
  }

  // On the strand, so steps never overlap.
  void Tick(boost::system::error_code ec) {
    if (ec || phase.load() != kRunning) return;
    {
      // Held for the whole step so that the destructor can wait for it.
      std::lock_guard<std::mutex> lock(stepMutex);
      if (phase.load() != kRunning) return;
      step();
    }
    if (phase.load() != kRunning) return;
    // Ticks that fell due during the step collapse into one, taken at once.
    next += kSweepPeriod;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    Arm();
  }

  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::steady_timer timer;
  std::function<void()> step;
  std::mutex stepMutex;
  std::atomic<int> phase{kIdle};
  std::chrono::steady_clock::time_point next;  // strand only
};

PeriodicSweep::PeriodicSweep(boost::asio::any_io_executor executor, std::function<void()> step)
    : state_(std::make_shared<State>(std::move(executor), std::move(step))) {}

PeriodicSweep::~PeriodicSweep() {
  state_->phase.store(kStopped);
  // A step running on another thread may still use its owner: wait for it.
  // From inside the step itself there is nothing to wait for.
  if (!state_->strand.running_in_this_thread()) {
    std::lock_guard<std::mutex> wait(state_->stepMutex);
  }
  // Dropping the state destroys the timer, which cancels its pending wait.
}

void PeriodicSweep::Start() {
  int expected = kIdle;
  if (!state_->phase.compare_exchange_strong(expected, kRunning)) return;
  boost::asio::post(state_->strand, [weak = std::weak_ptr<State>(state_)] {
    auto self = weak.lock();
    if (!self || self->phase.load() != kRunning) return;
    self->next = std::chrono::steady_clock::now() + kSweepPeriod;
    self->Arm();
  });
}

void PeriodicSweep::Stop() {
  // Only a running loop is stopped; before Start and after the first Stop
  // there is nothing to do.
  int expected = kRunning;
  if (!state_->phase.compare_exchange_strong(expected, kStopped)) return;
  boost::asio::post(state_->strand, [weak = std::weak_ptr<State>(state_)] {
    if (auto self = weak.lock()) self->timer.cancel();
  });
}

}  // namespace vantri
