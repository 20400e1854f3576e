/*
 * Takes a raw request target apart and puts paths back into URL form. ParseTarget separates path
 * and query before it decodes, so an escaped "?" ("%3F") stays part of the path, and it leaves the
 * query encoded for QueryValue to decode pair by pair. CleanPath works on the text it is given
 * without decoding, and RedirectLocation encodes a decoded path again. PercentDecode serves both
 * paths and query components, which differ in how they read "+".
 */
#include "http/path_clean.h"

#include <vector>

#include <boost/url/parse.hpp>

namespace vantri::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Two digits must follow. In "%4" i + 2 equals the size, 2, and the text is refused; "%41"
      // passes (2 < 3) and gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Characters that may stand unescaped in a URL path.
bool PathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      // "%" lands here too, so a literal percent sign in a decoded path goes out as "%25" and
      // decodes to itself again.
      return false;
  }
}

}  // namespace

std::optional<RequestTarget> ParseTarget(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    // The absolute form ("http://host/path?query"), which a server must
    // accept too; its path and query are what the origin form would carry.
    auto uri = boost::urls::parse_absolute_uri(target);
    if (!uri || (uri->scheme_id() != boost::urls::scheme::http &&
                 uri->scheme_id() != boost::urls::scheme::https)) {
      return std::nullopt;
    }
    std::string origin(uri->encoded_path());
    if (origin.empty()) origin = "/";
    if (uri->has_query()) {
      origin += '?';
      origin += uri->encoded_query();
    }
    // The rebuilt text takes the same checks and decoding as a target sent in origin form.
    return ParseTarget(origin);
  }
  if (target.empty()) return std::nullopt;
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  RequestTarget out;
  std::string_view rawPath = target;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    rawPath = target.substr(0, q);
    out.rawQuery = std::string(target.substr(q + 1));
  }
  auto decoded = PercentDecode(rawPath, false);
  if (!decoded) return std::nullopt;
  out.path = std::move(*decoded);
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  const bool trailingSlash = path.back() == '/';
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  // For "/a//b/../c/" the kept segments grow to a, b, shrink to a, then end as a, c, which gives
  // "/a/c/". Unless nothing is left, the final slash depends on the input's last character alone:
  // "/a/b/.." gives "/a".
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else {
      segments.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (trailingSlash) out.push_back('/');
  return out;
}

std::string RedirectLocation(std::string_view cleanPath, std::string_view rawQuery) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(cleanPath.size() + rawQuery.size() + 1);
  // Unsigned, so that bytes from 0x80 up still shift to a table index of 0 to 15: 0xC3 becomes
  // "%C3".
  for (unsigned char c : cleanPath) {
    if (PathSafe(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (!rawQuery.empty()) {
    out.push_back('?');
    out.append(rawQuery);
  }
  return out;
}

std::optional<std::string> DecodeQueryComponent(std::string_view text) {
  return PercentDecode(text, true);
}

std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view name) {
  std::size_t i = 0;
  while (i <= rawQuery.size()) {
    std::size_t amp = rawQuery.find('&', i);
    if (amp == std::string_view::npos) amp = rawQuery.size();
    std::string_view pair = rawQuery.substr(i, amp - i);
    // Advanced before the `continue`s below, so that a skipped pair is not looked at again.
    i = amp + 1;
    if (pair.empty()) continue;
    std::string_view rawKey = pair;
    std::string_view rawValue;
    // Only the first "=" divides: "a=b=c" gives "b=c" for a, while a bare "a" counts as present
    // with an empty value.
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      rawKey = pair.substr(0, eq);
      rawValue = pair.substr(eq + 1);
    }
    auto key = DecodeQueryComponent(rawKey);
    if (!key || *key != name) continue;
    auto value = DecodeQueryComponent(rawValue);
    // A bad escape in the value skips just this pair: looking for a in "a=%zz&a=2" gives "2".
    if (!value) continue;
    return value;
  }
  return std::nullopt;
}

}  // namespace vantri::http
