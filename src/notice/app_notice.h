#pragma once
// The notice panel's content as the web app sees it.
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

}  // namespace vantri::notice
