#pragma once
// One fetch of the notice from the remote notice service, image included.
#include <chrono>
#include <string>

#include "notice/app_notice.h"

namespace vantri::notice {

// Where the notice service listens unless VANTRI_NOTICE_ADDR (host:port) says
// otherwise.
inline constexpr const char* kDefaultNoticeAddress = "127.0.0.1:6116";
inline constexpr const char* kNoticeAddressEnv = "VANTRI_NOTICE_ADDR";
inline constexpr std::chrono::seconds kFetchDeadline{15};

// Relative to the working directory; also the URL path the image is served on.
inline constexpr const char* kImagesDir = "public/images";
inline constexpr const char* kFallbackImageUrl = "static/img/file_drop.0ee25792.jpg";

// The service address in effect: VANTRI_NOTICE_ADDR when set and non-empty,
// else kDefaultNoticeAddress.
std::string NoticeAddress();

// Calls FetchConfig at `address` over a fresh plaintext channel (15 s
// deadline), then downloads the reply's image into public/images/<md5>.jpg.
// Never fails: no reply gives the empty notice; a reply whose image could not
// be stored gives kFallbackImageUrl with the reply's hint and link. Blocking.
AppNotice FetchClientNotice(const std::string& address);

// FetchClientNotice(NoticeAddress()).
AppNotice FetchClientNotice();

}  // namespace vantri::notice
