#pragma once
// The notice panel's content as the web app sees it, and the asynchronous
// source the config route reads it from.
#include <functional>
#include <string>

namespace vantri::notice {

struct AppNotice {
  std::string ImageUrl;  // "/public/images/<md5>.jpg", the fallback image path, or empty
  std::string Hint;
  std::string LinkUrl;
  bool operator==(const AppNotice&) const = default;
};

// {"image_url":…,"hint":…,"link_url":…}: compact, these keys in this order,
// <, > and & escaped as \u003c, \u003e, \u0026.
std::string EncodeAppNotice(const AppNotice& notice);

class INoticeSource {
 public:
  virtual ~INoticeSource() = default;
  // Calls `done` exactly once with the notice: at once on a cache hit, or
  // from a worker thread after a fetch. Never blocks the caller, never fails.
  virtual void GetAppNoticeAsync(std::function<void(AppNotice)> done) = 0;
};

}  // namespace vantri::notice
