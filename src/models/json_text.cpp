#include "models/json_text.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "models/message.h"

namespace vantri::models {
namespace detail {

std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) -> unsigned {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
  };
  const auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
  const unsigned b0 = at(0);
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned b1 = at(1);
    // E0 excludes overlong forms, ED excludes the UTF-16 surrogates.
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    return b1 >= lo && b1 <= hi && cont(at(2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned b1 = at(1);
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return b1 >= lo && b1 <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    const std::size_t n = Utf8SequenceLength(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

namespace {

// The code unit of the four hex digits at text[at], if they are there.
std::optional<unsigned> HexUnit(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned unit = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const char c = text[k];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    unit = (unit << 4) | digit;
  }
  return unit;
}

bool IsHighSurrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::optional<std::string> ReplaceLoneSurrogateEscapes(std::string_view text) {
  std::optional<std::string> out;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) continue;
    if (text[i + 1] != 'u') {
      ++i;  // a one-character escape (an escaped backslash too)
      continue;
    }
    const auto unit = HexUnit(text, i + 2);
    if (!unit) continue;  // malformed: the parser reports it
    if (IsHighSurrogate(*unit) && i + 7 < text.size() && text[i + 6] == '\\' &&
        text[i + 7] == 'u') {
      if (const auto next = HexUnit(text, i + 8); next && IsLowSurrogate(*next)) {
        i += 11;  // a pair
        continue;
      }
    }
    if (IsHighSurrogate(*unit) || IsLowSurrogate(*unit)) {
      // Same length, so positions in the copy stay those of the text.
      if (!out) out.emplace(text);
      out->replace(i, 6, "\\ufffd");
    }
    i += 5;
  }
  return out;
}

std::optional<double> ParseJsonNumber(std::string_view text) {
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)ptr;
  if (ec != std::errc::result_out_of_range) return value;
  // Out of range: decide between overflow and underflow from the decimal
  // exponent of the leading significant digit.
  const bool negative = !text.empty() && text.front() == '-';
  std::size_t i = negative ? 1 : 0;
  long long lead = 0;  // exponent of the first significant digit, before "e"
  bool seenDigit = false;
  long long intDigits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (seenDigit || text[i] != '0') {
      seenDigit = true;
      ++intDigits;
    }
  }
  if (seenDigit) {
    lead = intDigits - 1;
  } else if (i < text.size() && text[i] == '.') {
    long long zeros = 0;
    for (++i; i < text.size() && text[i] == '0'; ++i) ++zeros;
    lead = -(zeros + 1);
  }
  const std::size_t e = text.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
    if (r.ec == std::errc::result_out_of_range) {
      exponent = digits.front() == '-' ? -(1LL << 40) : (1LL << 40);
    }
  }
  if (lead + exponent > 0) return std::nullopt;
  return negative ? -0.0 : 0.0;
}

void AppendJsonNumber(std::string& out, double value) {
  if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
    return;
  }
  // The shortest digits that read back as `value`, as "[-]d[.ddd]e±XX".
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = text.find('e');
  const bool negative = text.front() == '-';
  std::string_view mantissa = text.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
  int exponent = 0;
  std::string_view expText = text.substr(e + 1);
  if (expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exponent);

  const double magnitude = std::fabs(value);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out.append(text.data(), e + 1);
    out += exponent < 0 ? '-' : '+';
    out += std::to_string(exponent < 0 ? -exponent : exponent);
    return;
  }
  // Fixed notation built from the same digits, so that a large integral value
  // comes out as 18446744073709552000 rather than its exact binary expansion.
  std::string digits;
  digits += mantissa.front();
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));
  const long pointPos = static_cast<long>(exponent) + 1;  // digits before the point
  const long count = static_cast<long>(digits.size());
  if (negative) out += '-';
  if (pointPos <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-pointPos), '0');
    out += digits;
  } else if (pointPos >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(pointPos - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(pointPos));
    out += '.';
    out.append(digits, static_cast<std::size_t>(pointPos));
  }
}

}  // namespace detail

namespace {

// 0: copied as is; 1: ASCII that needs an escape; 2: start of a multi-byte sequence.
constexpr std::array<uint8_t, 256> MakeEscapeClass() {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 1;
  table['"'] = table['\\'] = table['<'] = table['>'] = table['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) table[c] = 2;
  return table;
}
constexpr std::array<uint8_t, 256> kEscapeClass = MakeEscapeClass();

// The position of the first byte at or after `i` whose class is not 0, or the
// end. Relayed texts are mostly plain ASCII (an SDP is kilobytes of it), so
// sixteen bytes are checked at a time where the CPU allows it.
std::size_t SkipPlain(std::string_view text, std::size_t i) {
  const std::size_t size = text.size();
#if defined(__SSE2__)
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  for (; i + 16 <= size; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, less));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, greater));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, amp));
    // Bytes up to 0x1F (as unsigned): the maximum with 0x1F is 0x1F itself.
    special = _mm_or_si128(special, _mm_cmpeq_epi8(_mm_max_epu8(v, lastControl), lastControl));
    // The top bit of `v` itself marks the bytes from 0x80 on.
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special) | _mm_movemask_epi8(v));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
  }
#endif
  while (i < size && kEscapeClass[static_cast<unsigned char>(text[i])] == 0) ++i;
  return i;
}

void AppendAsciiEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 6);
    }
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t runStart = 0;
  std::size_t i = 0;
  const std::size_t size = text.size();
  while (i < size) {
    i = SkipPlain(text, i);
    if (i == size) break;
    const auto c = static_cast<unsigned char>(text[i]);
    const uint8_t kind = kEscapeClass[c];
    if (kind == 2) {
      const std::size_t n = detail::Utf8SequenceLength(text, i);
      // U+2028 and U+2029 end lines in JavaScript sources, so they are escaped.
      const bool lineSeparator = n == 3 && c == 0xE2 &&
                                 static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                                 (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8;
      if (n != 0 && !lineSeparator) {
        i += n;
        continue;
      }
      out.append(text.data() + runStart, i - runStart);
      if (n == 0) {
        out += "\\ufffd";
        i += 1;
      } else {
        out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
      }
      runStart = i;
      continue;
    }
    out.append(text.data() + runStart, i - runStart);
    AppendAsciiEscape(out, c);
    runStart = ++i;
  }
  out.append(text.data() + runStart, size - runStart);
  out += '"';
}

}  // namespace vantri::models
