/*
 * Answers a request from the embedded table in three steps: look the path up, choose a content
 * type, then apply the Range value if there is one. ServeEmbeddedFile drives this and builds the
 * 200, 206 and 416 replies, while a failed lookup ends early in NotFound. ParseRange does the
 * range arithmetic and reports its verdict as a RangeOutcome, which the caller turns into a
 * status. The functions share only constants, so calls need no particular order.
 */
#include "webapp/file_server.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <utility>

#include "util/mime_sniff.h"
#include "webapp/embedded_fs.h"

namespace vantri::webapp {

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kNotFound = "404 page not found\n";
constexpr std::string_view kBadRange = "invalid range\n";

// Keys include the dot, because ContentTypeFor compares from the last dot onward.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kTypesByExtension{{
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".jpg", "image/jpeg"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    // Browsers read a manifest served under another type, but flag it.
    {".webmanifest", "application/manifest+json"},
}};

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char other than EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::optional<std::uint64_t> ParseNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit, so the end check is what rejects "12x". A value too
  // large for 64 bits sets ec and counts as malformed, not as a very large number.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct ByteRange {
  std::uint64_t first;
  std::uint64_t last;  // inclusive
};

// The ByteRange is filled in only for kRange.
enum class RangeOutcome { kWhole, kRange, kInvalid, kUnsatisfiable };

// One "bytes=…" range against a file of `size` bytes.
RangeOutcome ParseRange(std::string_view header, std::uint64_t size, ByteRange& out) {
  header = Trim(header);
  if (header.empty()) return RangeOutcome::kWhole;
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size() || !EqualsIgnoreCase(header.substr(0, kUnit.size()), kUnit)) {
    return RangeOutcome::kInvalid;
  }
  std::string_view ranges = Trim(header.substr(kUnit.size()));
  // Several ranges would need a multipart reply; the whole file serves them all.
  if (ranges.find(',') != std::string_view::npos) return RangeOutcome::kWhole;
  auto dash = ranges.find('-');
  if (dash == std::string_view::npos) return RangeOutcome::kInvalid;
  std::string_view a = Trim(ranges.substr(0, dash));
  std::string_view b = Trim(ranges.substr(dash + 1));
  if (a.empty()) {
    // Suffix range: the last n bytes.
    auto n = ParseNumber(b);
    if (!n) return RangeOutcome::kInvalid;
    // Testing for an empty file here also keeps size - 1 below from wrapping around.
    if (*n == 0 || size == 0) return RangeOutcome::kUnsatisfiable;
    // For 100 bytes, "-30" gives 70 to 99, and "-500" is cut to the whole file, 0 to 99.
    std::uint64_t count = *n < size ? *n : size;
    out = {size - count, size - 1};
    return RangeOutcome::kRange;
  }
  auto first = ParseNumber(a);
  if (!first) return RangeOutcome::kInvalid;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto parsed = ParseNumber(b);
    if (!parsed || *parsed < *first) return RangeOutcome::kInvalid;
    // An end past the file is clamped: "90-200" of 100 bytes becomes 90 to 99.
    if (*parsed < last) last = *parsed;
  }
  // Also catches every start in an empty file, where last was set to 0 only to avoid wrapping.
  if (*first >= size) return RangeOutcome::kUnsatisfiable;
  out = {*first, last};
  return RangeOutcome::kRange;
}

FileReply NotFound() {
  FileReply r;
  r.status = 404;
  r.contentType = kPlainText;
  r.body = kNotFound;
  r.noSniff = true;
  return r;
}

}  // namespace

bool IsServiceWorkerScript(std::string_view path) {
  constexpr std::string_view kPrefix = "static/js/service-worker.";
  constexpr std::string_view kSuffix = ".js";
  constexpr std::size_t kHashDigits = 8;
  // The exact length leaves just the eight hash characters between prefix and suffix, so the loop
  // below checks everything not yet matched.
  if (path.size() != kPrefix.size() + kHashDigits + kSuffix.size() || !path.starts_with(kPrefix) ||
      !path.ends_with(kSuffix)) {
    return false;
  }
  for (char c : path.substr(kPrefix.size(), kHashDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string_view ContentTypeFor(std::string_view path, std::string_view data) {
  // Cutting at the last slash first keeps a dot in a directory name from being taken for an
  // extension.
  std::string_view name =
      path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = name.substr(dot);
    for (const auto& [e, type] : kTypesByExtension) {
      if (EqualsIgnoreCase(ext, e)) return type;
    }
  }
  return util::DetectContentType(data.substr(0, 512));
}

FileReply ServeEmbeddedFile(std::string_view requestPath,
                            std::optional<std::string_view> rangeHeader) {
  std::string_view rel = requestPath;
  if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  // The root directory answers with its index page.
  std::string_view name = rel.empty() ? std::string_view("index.html") : rel;
  const EmbeddedFile* file = FindEmbeddedFile(name);
  if (file == nullptr) return NotFound();

  FileReply reply;
  // Chosen from the whole file before any slicing, so a partial reply carries the same type as the
  // full one.
  reply.contentType = ContentTypeFor(file->path, file->data);
  reply.body = file->data;
  reply.wholeSiteWorker = IsServiceWorkerScript(file->path);
  if (!rangeHeader) return reply;

  const std::uint64_t size = file->data.size();
  ByteRange range{};
  switch (ParseRange(*rangeHeader, size, range)) {
    case RangeOutcome::kWhole:
      return reply;
    case RangeOutcome::kRange:
      reply.status = 206;
      // Both ends are inclusive, hence the + 1: 90 to 99 is 10 bytes.
      reply.body = file->data.substr(range.first, range.last - range.first + 1);
      reply.contentRange = "bytes " + std::to_string(range.first) + "-" +
                           std::to_string(range.last) + "/" + std::to_string(size);
      return reply;
    case RangeOutcome::kInvalid:
    case RangeOutcome::kUnsatisfiable:
      break;
  }
  // Starts from a fresh reply so that the file's type and worker flag do not reach the error.
  FileReply bad;
  bad.status = 416;
  bad.contentType = kPlainText;
  bad.body = kBadRange;
  bad.contentRange = "bytes */" + std::to_string(size);
  bad.noSniff = true;
  return bad;
}

}  // namespace vantri::webapp
