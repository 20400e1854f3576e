/*
 * Guesses a media type from leading bytes in three stages, tried in a fixed order: HTML tags, then
 * the signature table, then a scan for control bytes that decides between plain text and
 * octet-stream. The stages work on two views of the input, one as given and one without its
 * leading whitespace, and a flag in each table row picks the view. The tables are compile-time
 * constants, and a build-time check ties masks to patterns so that matching can index both
 * together. The result is always a string literal, so it stays valid after the caller's data is
 * gone.
 */
#include "util/mime_sniff.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace vantri::util {
namespace {

using namespace std::string_view_literals;

constexpr size_t kSniffLen = 512;

bool isWhitespace(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// Case-insensitive HTML signature followed by a tag-terminating byte (space
// or '>'), after leading whitespace.
bool matchesHtml(std::string_view data, std::string_view sig) {
  // The extra byte is the terminator read at the end, so input that stops right after the name,
  // such as "<b", does not match.
  if (data.size() < sig.size() + 1) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    unsigned char want = static_cast<unsigned char>(sig[i]);
    unsigned char got = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 folds a lower-case letter to upper case: 'd' (0x64) becomes 'D' (0x44).
    // Only positions where the signature has an upper-case letter are folded, so signatures must
    // be written in upper case, and '<', '!' and digits must match exactly.
    if (want >= 'A' && want <= 'Z') got &= 0xDF;
    if (want != got) return false;
  }
  // The terminator keeps "<B" from matching "<body>" or "<br>", where the next byte is a letter.
  unsigned char next = static_cast<unsigned char>(data[sig.size()]);
  return next == ' ' || next == '>';
}

struct Masked {
  std::string_view mask;  // empty: every byte must match exactly
  std::string_view pattern;
  bool skipWhitespace;
  std::string_view type;
};

bool matchesMasked(std::string_view data, const Masked& sig) {
  if (data.size() < sig.pattern.size()) return false;
  for (size_t i = 0; i < sig.pattern.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    // The mask is applied to the input only, so a pattern must hold 0 wherever its mask does; any
    // other value there could never match.
    if (!sig.mask.empty()) b &= static_cast<unsigned char>(sig.mask[i]);
    if (b != static_cast<unsigned char>(sig.pattern[i])) return false;
  }
  return true;
}

constexpr std::array kHtml = {
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

// Compares bytes 0-3 and 8-11 and ignores the four between them. The sv suffix is needed: a view
// built from a plain char pointer would end at the first NUL, after 4 bytes.
constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;

// An ISO base media box of type "ftyp" whose brands include "mp4".
bool isMp4(std::string_view data) {
  // Box size, box type and major brand take four bytes each.
  if (data.size() < 12) return false;
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  const uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The whole box must lie within the data, which the caller has already cut to 512 bytes, so a
  // larger box does not match. A size that is a multiple of 4 keeps each brand read inside the
  // box. Size 0 passes here but gives the loop nothing to visit, so the answer is false.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // With a box size of 24 this tests the brands at 8, 16 and 20.
  for (size_t at = 8; at < boxSize; at += 4) {
    if (at == 12) continue;  // the minor version, not a brand
    // Three bytes are compared so that "mp41" and "mp42" both count.
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Checked in order, after the HTML signatures; the first match wins.
constexpr Masked kSignatures[] = {
    {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"},
    {{}, "%PDF-"sv, false, "application/pdf"},
    {{}, "%!PS-Adobe-"sv, false, "application/postscript"},

    // Byte order marks.
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"},

    // Images.
    {{}, "\x00\x00\x01\x00"sv, false, "image/x-icon"},
    {{}, "\x00\x00\x02\x00"sv, false, "image/x-icon"},
    {{}, "BM"sv, false, "image/bmp"},
    {{}, "GIF87a"sv, false, "image/gif"},
    {{}, "GIF89a"sv, false, "image/gif"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     false, "image/webp"},
    {{}, "\x89PNG\x0D\x0A\x1A\x0A"sv, false, "image/png"},
    {{}, "\xFF\xD8\xFF"sv, false, "image/jpeg"},

    // Audio and video. The entry without a pattern stands for the MP4 rule
    // (an "ftyp" box naming an "mp4" brand).
    {kRiffMask,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     false, "audio/aiff"},
    {{}, "ID3"sv, false, "audio/mpeg"},
    {{}, "OggS\x00"sv, false, "application/ogg"},
    {{}, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
    {kRiffMask,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     false, "video/avi"},
    {kRiffMask, "RIFF\x00\x00\x00\x00WAVE"sv, false, "audio/wave"},
    {{}, {}, false, "video/mp4"},
    {{}, "\x1A\x45\xDF\xA3"sv, false, "video/webm"},

    // Fonts.
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     false, "application/vnd.ms-fontobject"},
    {{}, "\x00\x01\x00\x00"sv, false, "font/ttf"},
    {{}, "OTTO"sv, false, "font/otf"},
    {{}, "ttcf"sv, false, "font/collection"},
    {{}, "wOFF"sv, false, "font/woff"},
    {{}, "wOF2"sv, false, "font/woff2"},

    // Archives.
    {{}, "\x1F\x8B\x08"sv, false, "application/x-gzip"},
    {{}, "PK\x03\x04"sv, false, "application/zip"},
    {{}, "Rar!\x1A\x07\x00"sv, false, "application/x-rar-compressed"},
    {{}, "Rar!\x1A\x07\x01\x00"sv, false, "application/x-rar-compressed"},
    {{}, "7z\xBC\xAF\x27\x1C"sv, false, "application/x-7z-compressed"},
    {{},
     "\x00"
     "asm"sv,
     false,
     "application/wasm"},
};

// matchesMasked reads the mask at each index of the pattern, so a shorter mask would be read past
// its end. Being constexpr, this check turns such a row into a build failure.
constexpr bool masksFitPatterns() {
  for (const Masked& sig : kSignatures) {
    if (!sig.mask.empty() && sig.mask.size() != sig.pattern.size()) return false;
  }
  return true;
}
static_assert(masksFitPatterns(), "a mask must be as long as its pattern");

// Tab, line feed, form feed, carriage return and escape (0x1B) count as text, and so do bytes from
// 0x80 up, which lets UTF-8 text through.
bool hasBinaryDataByte(std::string_view data) {
  for (unsigned char b : data) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t firstNonWs = 0;
  while (firstNonWs < data.size() && isWhitespace(static_cast<unsigned char>(data[firstNonWs]))) {
    ++firstNonWs;
  }
  const std::string_view trimmed = data.substr(firstNonWs);

  for (std::string_view sig : kHtml) {
    if (matchesHtml(trimmed, sig)) return "text/html; charset=utf-8";
  }
  for (const Masked& sig : kSignatures) {
    const bool hit =
        sig.pattern.empty() ? isMp4(data) : matchesMasked(sig.skipWhitespace ? trimmed : data, sig);
    if (hit) return sig.type;
  }
  // Input that is empty or all whitespace arrives here with nothing left to scan and is reported
  // as text.
  if (!hasBinaryDataByte(trimmed)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace vantri::util
