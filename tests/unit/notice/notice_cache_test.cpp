/*
 * Exercises NoticeCache with a hand-driven clock and fetch functions supplied by the tests, so
 * expiry needs no real waiting. A lookup goes to the cached notice or, on a miss, to the fetch,
 * and the fetch count tells which happened. Later tests cover threading: which thread runs a
 * callback, how simultaneous misses share a fetch, and what destruction does with a pending one.
 * Objects captured by the fetch lambdas are declared before the cache, so they outlive it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "notice/notice_cache.h"

namespace vantri::notice {
namespace {

constexpr int64_t kSecond = 1000;

// A fetch that counts its calls and returns a notice naming the call.
struct CountingFetch {
  // Atomic because the fetch need not run on the thread that reads the count.
  std::atomic<int> calls{0};
  AppNotice operator()() {
    int n = ++calls;
    return AppNotice{"/public/images/" + std::to_string(n) + ".jpg", "hint", "link"};
  }
};

// Lookup whose result is known on return: a hit calls back at once; a miss
// is waited for here.
AppNotice lookup(NoticeCache& cache) { return cache.GetAppNotice(); }

TEST(NoticeCache, LookupsWithin600sKeepTheNoticeForever) {
  ManualClock clock(1'700'000'000'000);
  CountingFetch fetch;
  NoticeCache cache(clock, [&] { return fetch(); });

  const AppNotice first = lookup(cache);
  // The steps add up to 50 * 599 = 29,950 s, far past one 600 s lifetime, yet no single gap
  // reaches it.
  for (int i = 0; i < 50; ++i) {
    clock.Advance(599 * kSecond);
    EXPECT_EQ(lookup(cache), first);
  }
  EXPECT_EQ(fetch.calls, 1);
}

TEST(NoticeCache, LifetimeCountsFromTheLastLookupNotTheStore) {
  ManualClock clock(0);
  CountingFetch fetch;
  NoticeCache cache(clock, [&] { return fetch(); });

  lookup(cache);  // stored at 0
  clock.Advance(500 * kSecond);
  lookup(cache);                 // hit at 500 s restarts the lifetime
  clock.Advance(500 * kSecond);  // 1000 s after the store, 500 s after the lookup
  lookup(cache);
  EXPECT_EQ(fetch.calls, 1);
}

TEST(NoticeCache, GapOfMoreThan600sFetchesAgain) {
  ManualClock clock(0);
  CountingFetch fetch;
  NoticeCache cache(clock, [&] { return fetch(); });

  const AppNotice first = lookup(cache);
  // One millisecond past the limit: 600,001 ms since the last lookup.
  clock.Advance(600 * kSecond + 1);
  const AppNotice second = lookup(cache);
  EXPECT_EQ(fetch.calls, 2);
  EXPECT_NE(first, second);
  // The fresh entry lives from its own store time.
  clock.Advance(599 * kSecond);
  EXPECT_EQ(lookup(cache), second);
  EXPECT_EQ(fetch.calls, 2);
}

TEST(NoticeCache, FailedFetchIsCachedToo) {
  ManualClock clock(0);
  std::atomic<int> calls{0};
  NoticeCache cache(clock, [&] {
    ++calls;
    return AppNotice{};  // what an unreachable service yields
  });

  EXPECT_EQ(lookup(cache), AppNotice{});
  clock.Advance(120 * kSecond);
  EXPECT_EQ(lookup(cache), AppNotice{});
  EXPECT_EQ(calls, 1);
}

TEST(NoticeCache, ThrowingFetchYieldsTheEmptyNoticeAndKeepsWorking) {
  ManualClock clock(0);
  std::atomic<int> calls{0};
  NoticeCache cache(clock, [&]() -> AppNotice {
    if (++calls == 1) throw std::runtime_error("boom");
    return AppNotice{"x", "y", "z"};
  });

  EXPECT_EQ(lookup(cache), AppNotice{});
  // The empty notice from the throwing call is still cached, so the clock must pass its 600 s
  // lifetime before the second fetch can run.
  clock.Advance(601 * kSecond);
  EXPECT_EQ(lookup(cache), (AppNotice{"x", "y", "z"}));
}

TEST(NoticeCache, HitCallsBackAtOnceOnTheCallersThread) {
  ManualClock clock(0);
  CountingFetch fetch;
  NoticeCache cache(clock, [&] { return fetch(); });
  lookup(cache);

  // Plain variables are enough here: the callback is expected to run inside the call, and the
  // checks follow without waiting.
  bool called = false;
  std::thread::id where;
  cache.GetAppNoticeAsync([&](AppNotice) {
    called = true;
    where = std::this_thread::get_id();
  });
  EXPECT_TRUE(called);
  EXPECT_EQ(where, std::this_thread::get_id());
}

TEST(NoticeCache, ConcurrentMissesShareOneFetch) {
  constexpr int kCallers = 8;
  ManualClock clock(0);

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> calls{0};
  std::atomic<std::thread::id> fetchThread{};
  NoticeCache cache(clock, [&] {
    ++calls;
    fetchThread = std::this_thread::get_id();
    std::unique_lock lock(mu);
    // The predicate also covers a release set before this wait begins, when the notification alone
    // would be missed.
    cv.wait(lock, [&] { return release; });  // held until every caller has missed
    return AppNotice{"/public/images/a.jpg", "h", "l"};
  });

  // Counts one delivery per caller, so the main thread can wait for the 8 callbacks.
  std::latch delivered(kCallers);
  std::mutex resultsMu;
  std::vector<AppNotice> results;
  std::vector<std::thread::id> callbackThreads;
  {
    // Leaving this scope joins the callers, so their requests are in before the fetch is released.
    // A caller that blocked for its result would deadlock here.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        cache.GetAppNoticeAsync([&](AppNotice n) {
          {
            std::lock_guard lock(resultsMu);
            results.push_back(std::move(n));
            callbackThreads.push_back(std::this_thread::get_id());
          }
          // Counted down after the result is stored, so once wait() returns the main thread can
          // read both vectors without the lock.
          delivered.count_down();
        });
      });
    }
  }  // every caller has queued its callback and returned without blocking
  {
    std::lock_guard lock(mu);
    // Set under the mutex the fetch waits with, so the change cannot slip between its predicate
    // check and its sleep.
    release = true;
  }
  cv.notify_all();
  delivered.wait();

  EXPECT_EQ(calls, 1);
  ASSERT_EQ(results.size(), static_cast<size_t>(kCallers));
  for (const AppNotice& n : results) EXPECT_EQ(n.ImageUrl, "/public/images/a.jpg");
  for (std::thread::id id : callbackThreads) EXPECT_EQ(id, fetchThread.load());
  // And the shared result is now cached.
  EXPECT_EQ(lookup(cache).Hint, "h");
  EXPECT_EQ(calls, 1);
}

TEST(NoticeCache, DestroyingWhileAFetchRunsStillAnswersItsWaiters) {
  ManualClock clock(0);
  std::latch fetchStarted(1);
  std::atomic<bool> answered{false};
  {
    NoticeCache cache(clock, [&] {
      fetchStarted.count_down();
      return AppNotice{"i", "h", "l"};
    });
    cache.GetAppNoticeAsync([&](AppNotice n) { answered = n.Hint == "h"; });
    // Makes sure the fetch has begun before the cache is destroyed at the closing brace. The
    // callback may run before or during destruction, but must have run by the check below.
    fetchStarted.wait();
  }
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace vantri::notice
