#include "models/fast_decode.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "models/message_fields.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantri::models::detail {

namespace {

bool IsSpecial(char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }

// The first '"', '\' or control byte in [p, end), or end. A string runs on
// between them, so whole runs are copied at once; an SDP is kilobytes of them.
const char* FindSpecial(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    // Bytes up to 0x1F (as unsigned): the maximum with 0x1F is 0x1F itself.
    special = _mm_or_si128(special, _mm_cmpeq_epi8(_mm_max_epu8(v, lastControl), lastControl));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (p < end && !IsSpecial(*p)) ++p;
  return p;
}

// The character a one-letter escape stands for, or 0 for \u and anything
// that is no escape: those are left to the general decoder.
char ShortEscape(char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

// Every member function returns false as soon as the text leaves the subset it
// reads, whether or not the text is valid JSON.
class CommonDecoder {
 public:
  explicit CommonDecoder(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Message> Run() {
    Message m;
    SkipSpace();
    if (!Object(kMessageKeys, [&](Field field) { return MessageMember(m, field); })) {
      return std::nullopt;
    }
    SkipSpace();
    if (p_ != end_) return std::nullopt;
    return m;
  }

 private:
  bool MessageMember(Message& m, Field field) {
    switch (field) {
      case Field::Type:
        return StringOrNull(m.Type);
      case Field::Payload:
        if (Literal("null")) return true;
        return Object(kPayloadKeys, [&](Field f) { return PayloadMember(m.payload, f); });
      case Field::Src:
        return StringOrNull(m.Src);
      case Field::Dst:
        return StringOrNull(m.Dst);
      default:
        return false;
    }
  }

  bool PayloadMember(Payload& p, Field field) {
    switch (field) {
      case Field::PayloadType:
        return StringOrNull(p.Type);
      case Field::ConnectionID:
        return StringOrNull(p.ConnectionID);
      case Field::Label:
        return StringOrNull(p.Label);
      case Field::Serialization:
        return StringOrNull(p.Serialization);
      case Field::Reliable:
        if (Literal("true")) {
          p.Reliable = true;
          return true;
        }
        return Literal("false") || Literal("null");
      case Field::Candidate: {
        if (Literal("null")) return true;
        IceCandidate& c = p.Candidate.emplace();
        return Object(kCandidateKeys, [&](Field f) { return CandidateMember(c, f); });
      }
      case Field::SDP: {
        if (Literal("null")) return true;
        SdpDescription& d = p.SDP.emplace();
        return Object(kSdpKeys, [&](Field f) { return SdpMember(d, f); });
      }
      case Field::Browser:
        return StringOrNull(p.Browser);
      case Field::Msg:
        return StringOrNull(p.Msg);
      case Field::Metadata:
        return Metadata(p.Metadata);
      default:
        return false;
    }
  }

  // "metadata" is any JSON value, kept in canonical form: its text goes to
  // the general decoder on its own, at the depth where it stood, so that the
  // canonical form is made in one place. A small value is cheap to read that
  // way; the kilobytes of SDP beside it are not.
  bool Metadata(std::optional<std::string>& out) {
    const char* const start = p_;
    if (!SkipValue()) return false;
    std::string alone = R"({"payload":{"metadata":)";
    alone.append(start, p_);
    alone += "}}";
    Result<Message> read = DecodeWithoutFastPath(alone);
    if (!read) return false;
    out = std::move(read.value().payload.Metadata);
    return true;
  }

  // Moves past one value without reading it: strings and brackets only
  // matter for finding where it ends, and the general decoder checks the rest.
  bool SkipValue() {
    std::size_t depth = 0;
    while (p_ != end_) {
      switch (*p_) {
        case '"': {
          const char* q = FindSpecial(p_ + 1, end_);
          while (q != end_ && *q != '"') {
            if (*q == '\\' && ++q == end_) return false;
            q = FindSpecial(q + 1, end_);
          }
          if (q == end_) return false;
          p_ = q + 1;
          if (depth == 0) return true;
          continue;
        }
        case '{':
        case '[':
          ++depth;
          break;
        case '}':
        case ']':
          if (depth == 0) return true;  // what follows a scalar
          if (--depth == 0) {
            ++p_;
            return true;
          }
          break;
        case ',':
        case ' ':
        case '\t':
        case '\n':
        case '\r':
          if (depth == 0) return true;
          break;
        default:
          break;
      }
      ++p_;
    }
    return depth == 0;
  }

  bool CandidateMember(IceCandidate& c, Field field) {
    switch (field) {
      case Field::CandidateText:
        return StringOrNull(c.candidate);
      case Field::SdpMid:
        return OptionalString(c.sdpMid);
      case Field::SdpMLineIndex:
        return Index(c.sdpMLineIndex);
      case Field::UsernameFragment:
        return OptionalString(c.usernameFragment);
      default:
        return false;
    }
  }

  bool SdpMember(SdpDescription& d, Field field) {
    if (field == Field::SdpText) return StringOrNull(d.sdp);
    if (Literal("null")) return true;  // stays Unset
    std::string kind;
    if (!String(kind)) return false;
    const std::optional<SdpKind> parsed = SdpKindFromName(kind);
    if (!parsed) return false;  // the general decoder reports it
    d.type = *parsed;
    return true;
  }

  // An object whose members are all among `keys` as spelled there, each at
  // most once; the cursor is on the value when `member` is called with the
  // key's field.
  template <std::size_t N, class Member>
  bool Object(const KeyName (&keys)[N], Member&& member) {
    if (p_ == end_ || *p_ != '{') return false;
    ++p_;
    SkipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    unsigned seen = 0;
    for (;;) {
      std::string_view key;
      if (!Key(key)) return false;
      std::size_t index = 0;
      while (index < N && keys[index].wire != key) ++index;
      if (index == N || (seen & (1u << index)) != 0) return false;
      seen |= 1u << index;
      SkipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      SkipSpace();
      if (!member(keys[index].field)) return false;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      SkipSpace();
    }
  }

  // A key without escapes.
  bool Key(std::string_view& key) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = p_ + 1;
    const char* close = FindSpecial(start, end_);
    if (close == end_ || *close != '"') return false;
    key = std::string_view(start, static_cast<std::size_t>(close - start));
    p_ = close + 1;
    return true;
  }

  bool String(std::string& out) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* const start = p_ + 1;
    const char* q = FindSpecial(start, end_);
    if (q == end_) return false;
    if (*q == '"') {
      out.assign(start, q);
      p_ = q + 1;
      return true;
    }
    // Escapes: find the closing quote first, checking each escape on the way,
    // so that the text is sized once.
    std::size_t escapes = 0;
    while (*q == '\\') {
      if (end_ - q < 2 || ShortEscape(q[1]) == 0) return false;
      ++escapes;
      q = FindSpecial(q + 2, end_);
      if (q == end_) return false;
    }
    if (*q != '"') return false;  // a raw control byte
    const char* const close = q;
    out.clear();
    out.reserve(static_cast<std::size_t>(close - start) - escapes);
    const char* run = start;
    for (;;) {
      // Before the closing quote only backslashes stop the scan now.
      const char* stop = FindSpecial(run, close);
      out.append(run, stop);
      if (stop == close) break;
      out += ShortEscape(stop[1]);
      run = stop + 2;
    }
    p_ = close + 1;
    return true;
  }

  // null leaves a plain field as it is (empty: no key comes twice here).
  bool StringOrNull(std::string& out) { return Literal("null") || String(out); }

  bool OptionalString(std::optional<std::string>& out) {
    if (Literal("null")) return true;
    return String(out.emplace());
  }

  // A plain non-negative integer that fits 16 bits; a sign, fraction,
  // exponent or leading zero is left to the general decoder.
  bool Index(std::optional<uint16_t>& out) {
    if (Literal("null")) return true;
    const char* q = p_;
    uint32_t value = 0;
    while (q != end_ && *q >= '0' && *q <= '9') {
      if (q - p_ == 5) return false;
      value = value * 10 + static_cast<uint32_t>(*q - '0');
      ++q;
    }
    const auto digits = q - p_;
    if (digits == 0 || (digits > 1 && *p_ == '0') || value > 65535) return false;
    // Whatever follows must close the member: Object checks it.
    out = static_cast<uint16_t>(value);
    p_ = q;
    return true;
  }

  bool Literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  const char* p_;
  const char* const end_;
};

}  // namespace

std::optional<Message> DecodeCommon(std::string_view text) { return CommonDecoder(text).Run(); }

}  // namespace vantri::models::detail
