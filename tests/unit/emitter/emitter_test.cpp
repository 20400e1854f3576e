/*
 * Exercises Emitter with listeners that record what they saw, on which thread and how many at
 * once. A listener is added with On and runs when Emit raises the same event name; Emit must not
 * return before its listeners are done. The tests lean on that wait, reading their counters right
 * after Emit without further synchronisation. Rendezvous proves real overlap, and the nested and
 * throwing cases check that the wait neither hangs nor is cut short.
 */
#include "emitter/emitter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vantri {
namespace {

using namespace std::chrono_literals;

// Passes only when `parties` threads are inside it at the same time; gives
// up after a bounded wait and reports whether everyone arrived.
class Rendezvous {
 public:
  explicit Rendezvous(int parties) : parties_(parties) {}
  bool Meet() {
    std::unique_lock lock(mutex_);
    // The last thread to arrive wakes the others and then passes its own wait at once, as the
    // condition already holds.
    if (++arrived_ == parties_) cv_.notify_all();
    // The condition is tested under the lock before sleeping, so an earlier notification is not
    // lost. The count is not reset, so one object serves one meeting.
    return cv_.wait_for(lock, 5s, [this] { return arrived_ >= parties_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int arrived_ = 0;
  const int parties_;
};

TEST(Emitter, EventWithoutListenersReturnsAtOnce) {
  Emitter emitter;
  std::atomic<int> calls = 0;
  // Listens to a different event, so a nonzero count would mean that names are mixed up.
  emitter.On("message", [&](const std::any&) { ++calls; });
  emitter.Emit("connection", std::any(1));
  emitter.Emit("", std::any());
  EXPECT_EQ(calls, 0);
}

TEST(Emitter, SingleListenerRunsOnTheRaisingThreadWithTheValue) {
  Emitter emitter;
  // Plain variables suffice because a lone listener runs on the raising thread. On another thread
  // these writes would need synchronising.
  std::thread::id ranOn;
  int seen = 0;
  emitter.On("message", [&](const std::any& v) {
    ranOn = std::this_thread::get_id();
    seen = std::any_cast<int>(v);
  });
  emitter.Emit("message", std::any(42));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(seen, 42);
}

TEST(Emitter, ListenersOfOneEventRunTogetherAndAreAllAwaited) {
  for (const int n : {2, 5, 12}) {
    // The empty sink swallows the warnings that twelve listeners cause.
    Emitter emitter([](std::string_view) {});
    Rendezvous rendezvous(n);
    std::atomic<int> met = 0;
    std::atomic<int> finished = 0;
    for (int i = 0; i < n; ++i) {
      emitter.On("message", [&](const std::any& v) {
        EXPECT_EQ(std::any_cast<std::string>(v), "value");
        // Run one after another, the first listener would wait alone for five seconds and fail,
        // leaving met below n.
        if (rendezvous.Meet()) ++met;
        // Gives an Emit that does not wait a chance to return before the count goes up.
        std::this_thread::yield();
        ++finished;
      });
    }
    emitter.Emit("message", std::any(std::string("value")));
    EXPECT_EQ(met, n) << n << " listeners did not overlap";
    EXPECT_EQ(finished, n) << "Emit returned before its listeners finished";
  }
}

TEST(Emitter, EleventhListenerWarnsAndIsStillAdded) {
  std::vector<std::string> warnings;
  Emitter emitter([&](std::string_view line) { warnings.emplace_back(line); });
  std::atomic<int> calls = 0;
  for (int i = 0; i < 10; ++i) emitter.On("connection", [&](const std::any&) { ++calls; });
  // Listeners are counted per event: this is the eleventh overall but the first for its name, so
  // no warning is due.
  emitter.On("other", [&](const std::any&) {});
  EXPECT_TRUE(warnings.empty());
  emitter.On("connection", [&](const std::any&) { ++calls; });
  emitter.On("connection", [&](const std::any&) { ++calls; });
  const std::string line =
      "Warning: event `connection` has exceeded the maximum number of listeners of 10.\n";
  // The twelfth listener warns again, so the same line appears twice.
  EXPECT_EQ(warnings, (std::vector<std::string>{line, line}));
  emitter.Emit("connection", std::any());
  EXPECT_EQ(calls, 12);
}

TEST(Emitter, NestedEmitsFromManyThreadsComplete) {
  // Listeners that emit again while raisers on several threads wait: a pool
  // of fixed size would run out of threads and hang here.
  Emitter inner([](std::string_view) {});
  std::atomic<int> innerCalls = 0;
  for (int i = 0; i < 3; ++i) inner.On("close", [&](const std::any&) { ++innerCalls; });
  Emitter outer([](std::string_view) {});
  for (int i = 0; i < 4; ++i) {
    outer.On("message", [&](const std::any& v) { inner.Emit("close", v); });
  }
  const int raisers = 16;
  const int rounds = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < raisers; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < rounds; ++r) outer.Emit("message", std::any(r));
    });
  }
  for (auto& t : threads) t.join();
  // 16 raisers times 20 rounds, 4 outer and 3 inner listeners make 3840 calls.
  EXPECT_EQ(innerCalls, raisers * rounds * 4 * 3);
}

TEST(Emitter, ThrowingListenerReachesTheRaiserAfterTheOthersFinish) {
  Emitter emitter;
  std::atomic<int> finished = 0;
  emitter.On("error", [&](const std::any&) {
    std::this_thread::sleep_for(20ms);  // finishes well after the thrower
    ++finished;
  });
  emitter.On("error", [](const std::any&) { throw std::runtime_error("listener failed"); });
  EXPECT_THROW(emitter.Emit("error", std::any()), std::runtime_error);
  // Holds only if Emit waited for the sleeping listener before passing the exception on.
  EXPECT_EQ(finished, 1);
}

}  // namespace
}  // namespace vantri
