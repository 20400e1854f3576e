/*
 * Writes a notice as JSON by hand, which fixes the key order; empty fields are still written.
 */
#include "notice/app_notice.h"

#include "models/message.h"

namespace vantri::notice {

std::string EncodeAppNotice(const AppNotice& notice) {
  std::string out;
  // 40 covers 34 characters of keys and punctuation plus six quotes.
  out.reserve(40 + notice.ImageUrl.size() + notice.Hint.size() + notice.LinkUrl.size());
  out += "{\"image_url\":";
  models::AppendJsonString(out, notice.ImageUrl);
  out += ",\"hint\":";
  models::AppendJsonString(out, notice.Hint);
  out += ",\"link_url\":";
  models::AppendJsonString(out, notice.LinkUrl);
  out += '}';
  return out;
}

}  // namespace vantri::notice
