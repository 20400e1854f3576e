#include "emitter/emitter.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <latch>
#include <system_error>
#include <thread>

namespace vantri {

namespace {

// Threads that run listeners. A task never waits for a free thread: when no
// worker is idle a new one starts, so listeners of one event always run at
// the same time, and a listener that emits in turn cannot starve the pool.
// Idle workers are reused and retire after a while.
class ListenerPool {
 public:
  void Post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (idle_ >= tasks_.size()) {
      wake_.notify_one();
      return;
    }
    try {
      std::thread([this] { Work(); }).detach();
    } catch (...) {
      tasks_.pop_back();
      throw;
    }
  }

 private:
  static constexpr auto kIdleLifetime = std::chrono::seconds(30);

  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (tasks_.empty()) {
        ++idle_;
        const bool woken = wake_.wait_for(lock, kIdleLifetime, [this] { return !tasks_.empty(); });
        --idle_;
        if (!woken) return;
      }
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
};

ListenerPool& Pool() {
  // Never destroyed: detached workers may still be waiting at exit.
  static ListenerPool* pool = new ListenerPool;
  return *pool;
}

void WriteToStdout(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Emitter::Emitter(std::function<void(std::string_view)> warn)
    : warn_(warn ? std::move(warn) : std::function<void(std::string_view)>(WriteToStdout)) {}

void Emitter::On(const std::string& event, Listener listener) {
  std::size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    if (auto it = listeners_.find(event); it != listeners_.end()) count = it->second->size();
  }
  if (count >= kMaxListeners) {
    warn_("Warning: event `" + event + "` has exceeded the maximum number of listeners of " +
          std::to_string(kMaxListeners) + ".\n");
  }
  std::lock_guard lock(mutex_);
  // Lists are replaced, never changed, so Emit can run a list without the lock.
  auto& slot = listeners_[event];
  auto list = slot ? std::make_shared<std::vector<Listener>>(*slot)
                   : std::make_shared<std::vector<Listener>>();
  list->push_back(std::move(listener));
  slot = std::move(list);
}

void Emitter::Emit(std::string_view event, const std::any& value) const {
  std::shared_ptr<const std::vector<Listener>> list;
  {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(event);
    if (it == listeners_.end()) return;
    list = it->second;
  }
  const std::size_t n = list->size();
  if (n == 0) return;
  if (n == 1) {
    (*list)[0](value);
    return;
  }
  std::latch done(static_cast<std::ptrdiff_t>(n - 1));
  for (std::size_t i = 0; i + 1 < n; ++i) {
    auto run = [&list, &value, &done, i] {
      (*list)[i](value);
      done.count_down();
    };
    try {
      Pool().Post(run);
    } catch (const std::system_error&) {
      run();  // out of threads: run it here rather than lose it
    }
  }
  // The last listener runs here; the others refer to `value` and `list`, so
  // even when it throws the wait comes first.
  std::exception_ptr thrown;
  try {
    list->back()(value);
  } catch (...) {
    thrown = std::current_exception();
  }
  done.wait();
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace vantri
