#pragma once
// The process's notice cache: one entry, kept for 600 s after its last lookup
// (failed fetches included), refilled by one fetch that every concurrent miss
// shares.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "notice/app_notice.h"
#include "util/clock.h"

namespace vantri::notice {

inline constexpr int64_t kNoticeLifetimeMs = 600'000;

class NoticeCache {
 public:
  using FetchFn = std::function<AppNotice()>;

  // `clock` must outlive the cache. `fetch` runs on the cache's own worker
  // thread, one call at a time.
  NoticeCache(const IClock& clock, FetchFn fetch);
  // Waits for a fetch in flight, hands its result to the waiters, then stops
  // the worker.
  ~NoticeCache();
  NoticeCache(const NoticeCache&) = delete;
  NoticeCache& operator=(const NoticeCache&) = delete;

  // A hit calls `done` at once on the caller's thread and restarts the
  // lifetime. A miss queues `done`; it is called on the worker thread when
  // the fetch that the miss started or joined completes.
  void GetAppNoticeAsync(std::function<void(AppNotice)> done);

  // Blocks until the notice is available. Not to be called from `done`.
  AppNotice GetAppNotice();

 private:
  void workerLoop();

  const IClock& clock_;
  FetchFn fetch_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::optional<AppNotice> entry_;
  int64_t lastLookup_ = 0;
  bool fetchWanted_ = false;
  bool stopping_ = false;
  std::vector<std::function<void(AppNotice)>> waiters_;
  std::thread worker_;  // last: starts after everything above is ready
};

// The server's notice source: a NoticeCache over FetchClientNotice() at the
// NoticeAddress() in effect when it is created.
std::unique_ptr<NoticeCache> NewNoticeCache(const IClock& clock);

// The notice from a process-wide cache on the system clock. Blocking.
AppNotice GetAppNotice();

}  // namespace vantri::notice
