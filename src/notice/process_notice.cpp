// The process-wide cache behind the blocking GetAppNotice(); kept apart so
// that code using only NoticeCache does not pull in the system clock.
#include "notice/notice_cache.h"
#include "notice/notice_client.h"

namespace vantri::notice {

AppNotice GetAppNotice() {
  static NoticeCache cache(SystemClock(), [] { return FetchClientNotice(); });
  return cache.GetAppNotice();
}

}  // namespace vantri::notice
