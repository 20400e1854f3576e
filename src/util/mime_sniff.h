#pragma once
// Content-type sniffing by the WHATWG MIME Sniffing rules ("text/html;
// charset=utf-8", "image/png", "application/octet-stream", …), over at most
// the first 512 bytes of `data`. Pure and thread-safe.
#include <string_view>

namespace vantri::util {

std::string_view DetectContentType(std::string_view data);

}  // namespace vantri::util
