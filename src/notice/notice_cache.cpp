#include "notice/notice_cache.h"

#include <future>

#include "notice/notice_client.h"

namespace vantri::notice {

NoticeCache::NoticeCache(const IClock& clock, FetchFn fetch)
    : clock_(clock), fetch_(std::move(fetch)), worker_([this] { workerLoop(); }) {}

NoticeCache::~NoticeCache() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void NoticeCache::GetAppNoticeAsync(std::function<void(AppNotice)> done) {
  std::unique_lock lock(mu_);
  const int64_t now = clock_.Now();
  // The entry lives until 600 s have passed since its last lookup (or its store).
  if (entry_ && now - lastLookup_ <= kNoticeLifetimeMs) {
    lastLookup_ = now;
    AppNotice copy = *entry_;
    lock.unlock();
    done(std::move(copy));
    return;
  }
  entry_.reset();
  waiters_.push_back(std::move(done));
  if (!fetchWanted_) {
    fetchWanted_ = true;
    lock.unlock();
    wake_.notify_one();
  }
  // Otherwise a fetch is already wanted or running; this miss shares its result.
}

AppNotice NoticeCache::GetAppNotice() {
  std::promise<AppNotice> result;
  std::future<AppNotice> ready = result.get_future();
  GetAppNoticeAsync([&result](AppNotice n) { result.set_value(std::move(n)); });
  return ready.get();
}

void NoticeCache::workerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return fetchWanted_ || stopping_; });
    if (!fetchWanted_) return;  // stopping with nobody waiting

    lock.unlock();
    AppNotice fresh;
    try {
      fresh = fetch_();
    } catch (...) {
      // A fetch never fails outward: whatever went wrong reads as no reply.
      fresh = AppNotice{};
    }
    lock.lock();

    // Stored even when the fetch failed, so a dead service is not asked again
    // while the entry lives.
    entry_ = fresh;
    lastLookup_ = clock_.Now();
    fetchWanted_ = false;
    std::vector<std::function<void(AppNotice)>> waiters;
    waiters.swap(waiters_);

    lock.unlock();
    for (auto& done : waiters) done(fresh);
    lock.lock();
  }
}

std::unique_ptr<NoticeCache> NewNoticeCache(const IClock& clock) {
  // The address is settled at start-up, like the rest of the configuration.
  return std::make_unique<NoticeCache>(
      clock, [address = NoticeAddress()] { return FetchClientNotice(address); });
}

}  // namespace vantri::notice
