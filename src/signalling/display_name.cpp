/*
 * Decodes a raw name into code points that remember their byte positions, then trims, measures and
 * checks it on those points. The result is cut from the original bytes, not encoded again. The
 * first check to fail decides the error.
 */
#include "signalling/display_name.h"

#include <vector>

namespace vantri {

namespace {

struct CodePoint {
  char32_t value;
  std::size_t offset;  // of its first byte
  std::size_t length;  // in bytes
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool DecodeUtf8(std::string_view text, std::vector<CodePoint>& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length;
    char32_t value;
    // Smallest value that needs this many bytes. C0 80 decodes to 0, below 0x80, so it is refused
    // as overlong.
    char32_t min;
    if (lead < 0x80) {
      out.push_back({lead, i, 1});
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, value = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, value = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, value = lead & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails here, before the loop would read past it.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    out.push_back({value, i, length});
    i += length;
  }
  return true;
}

// What String.prototype.trim removes, so the page and the server agree.
bool IsTrimmedSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

Result<std::string> NormalizeDisplayName(std::string_view raw) {
  std::vector<CodePoint> points;
  if (!DecodeUtf8(raw, points)) return Error{"Name is not valid UTF-8"};
  std::size_t first = 0;
  std::size_t last = points.size();
  while (first < last && IsTrimmedSpace(points[first].value)) ++first;
  while (last > first && IsTrimmedSpace(points[last - 1].value)) --last;
  if (first == last) return Error{"Name is empty"};
  // Counted after trimming: forty two-byte letters fit although they take 80 bytes.
  if (last - first > kDisplayNameMaxCodePoints) {
    return Error{"Name is longer than " + std::to_string(kDisplayNameMaxCodePoints) +
                 " characters"};
  }
  // Trimming came first, so a tab at either end is dropped while one inside the name is an error.
  for (std::size_t k = first; k < last; ++k) {
    if (IsControl(points[k].value)) return Error{"Name contains a control character"};
  }
  // For C2 A0, "Bob" and a space, first is 1 and last is 4; begin is 2, end is 4 + 1, leaving
  // three bytes.
  const std::size_t begin = points[first].offset;
  const std::size_t end = points[last - 1].offset + points[last - 1].length;
  return std::string(raw.substr(begin, end - begin));
}

}  // namespace vantri
