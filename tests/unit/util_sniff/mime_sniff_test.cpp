/*
 * Checks the content type that DetectContentType derives from the leading bytes of some data. A
 * table pairs sample bytes with the expected type, and googletest turns each row into a test of
 * its own, so a broken signature is reported by name. Two further tests cover what the table does
 * not: the 512-byte limit and buffers padded with zeros.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>

#include "util/mime_sniff.h"

namespace vantri::util {
namespace {

using namespace std::string_literals;

// The data is a std::string because many samples contain zero bytes, which would end a C string
// early.
struct Case {
  const char* name;
  std::string data;
  const char* type;
};

// Builds an MP4 file type box: the size, "ftyp", then the major brand, a four-byte minor version
// and the compatible brands. The size is written as given and not computed, so a row can claim a
// wrong one: 64 for a box that really has 16 bytes.
std::string mp4Box(uint32_t size, const std::string& brands) {
  std::string box;
  // Most significant byte first: a size of 16 becomes 00 00 00 10.
  for (int shift = 24; shift >= 0; shift -= 8) box += static_cast<char>((size >> shift) & 0xFF);
  box += "ftyp" + brands;
  return box;
}

// The s suffix keeps zero bytes inside a literal, and on the last of several adjacent literals it
// covers them all. Some literals are split after an escape because a following letter such as the
// A of "AVI " would be read as another hex digit. Near misses sit beside the matches: leading
// whitespace is skipped for HTML and XML but not for PDF, and an MP4 brand in the minor version
// field does not count.
const Case kCases[] = {
    // Text and markup.
    {"empty", ""s, "text/plain; charset=utf-8"},
    {"plain text", "Hello, world\n"s, "text/plain; charset=utf-8"},
    {"html doctype", "<!DOCTYPE HTML><p>x"s, "text/html; charset=utf-8"},
    {"html lower case", "<html><body>"s, "text/html; charset=utf-8"},
    {"html mixed case after whitespace", " \t\r\n\x0c<HtMl>"s, "text/html; charset=utf-8"},
    {"html tag ended by space", "<body class=x>"s, "text/html; charset=utf-8"},
    {"html comment", "<!-- x -->"s, "text/html; charset=utf-8"},
    {"html one-letter tag", "<b>bold</b>"s, "text/html; charset=utf-8"},
    {"html needs a tag-terminating byte", "<htmlx>"s, "text/plain; charset=utf-8"},
    {"html tag at the very end", "<html"s, "text/plain; charset=utf-8"},
    {"one-letter tag needs a terminator", "<bx>"s, "text/plain; charset=utf-8"},
    {"xml", "<?xml version=\"1.0\"?>"s, "text/xml; charset=utf-8"},
    {"xml after whitespace", "\n  <?xml?>"s, "text/xml; charset=utf-8"},
    {"xml is case-sensitive", "<?XML?>"s, "text/plain; charset=utf-8"},
    {"pdf", "%PDF-1.7\n"s, "application/pdf"},
    {"pdf after whitespace is not pdf", " %PDF-1.7\n"s, "text/plain; charset=utf-8"},
    {"postscript", "%!PS-Adobe-3.0"s, "application/postscript"},
    {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
    {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
    {"utf-8 bom", "\xEF\xBB\xBFhello"s, "text/plain; charset=utf-8"},
    {"utf-8 without bom", "h\xC3\xA9llo"s, "text/plain; charset=utf-8"},

    // Images.
    {"gif87a", "GIF87a\x01\x00"s, "image/gif"},
    {"gif89a", "GIF89a\x01\x00"s, "image/gif"},
    {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
    {"png signature cut short", "\x89PNG\r\n"s, "text/plain; charset=utf-8"},
    {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
    {"bmp", "BM\x3A\x00\x00\x00"s, "image/bmp"},
    {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
    {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
    {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},

    // Audio and video.
    {"wave", "RIFF\x24\x08\x00\x00WAVEfmt "s, "audio/wave"},
    {"avi",
     "RIFF\x24\x08\x00\x00"
     "AVI LIST"s,
     "video/avi"},
    {"aiff",
     "FORM\x00\x00\x10\x00"
     "AIFFCOMM"s,
     "audio/aiff"},
    {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
    {"mp3 with id3", "ID3\x04\x00\x00"s, "audio/mpeg"},
    {"ogg", "OggS\x00\x02"s, "application/ogg"},
    {"webm", "\x1A\x45\xDF\xA3\x9F"s, "video/webm"},
    {"mp4 major brand", mp4Box(16, "mp42\x00\x00\x00\x00"s), "video/mp4"},
    {"mp4 compatible brand",
     mp4Box(24,
            "isom\x00\x00\x02\x00"
            "abcdmp41"s),
     "video/mp4"},
    {"mp4 brand only in minor version",
     mp4Box(16,
            "isom"
            "mp4x"s),
     "application/octet-stream"},
    {"mp4 box larger than data", mp4Box(64, "mp42\x00\x00\x00\x00"s), "application/octet-stream"},
    {"mp4 box size not a multiple of 4", mp4Box(18, "mp42\x00\x00\x00\x00\x00\x00"s),
     "application/octet-stream"},

    // Fonts.
    {"woff", "wOFF\x00\x01\x00\x00"s, "font/woff"},
    {"woff2", "wOF2\x00\x01\x00\x00"s, "font/woff2"},
    {"truetype", "\x00\x01\x00\x00\x00\x0E"s, "font/ttf"},
    {"opentype", "OTTO\x00\x0B"s, "font/otf"},
    {"font collection", "ttcf\x00\x01"s, "font/collection"},
    {"embedded opentype", std::string(34, '\x01') + "LP\x00\x00"s, "application/vnd.ms-fontobject"},

    // Archives and binaries.
    {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
    {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
    {"rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
    {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
    {"7z", "7z\xBC\xAF\x27\x1C\x00\x04"s, "application/x-7z-compressed"},
    {"wasm",
     "\x00"
     "asm\x01\x00\x00\x00"s,
     "application/wasm"},
    {"binary bytes", "\x01\x02\x03\x04"s, "application/octet-stream"},
    {"escape byte is text", "a\x1B[0m"s, "text/plain; charset=utf-8"},
    {"vertical tab is binary", "a\x0B"s, "application/octet-stream"},
};

class DetectContentTypeTest : public ::testing::TestWithParam<Case> {};

TEST_P(DetectContentTypeTest, Sniffs) {
  EXPECT_EQ(DetectContentType(GetParam().data), GetParam().type) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Signatures, DetectContentTypeTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           // Googletest wants parameter names made of letters, digits and
                           // underscores, and unique within the suite. "utf-8 bom" becomes
                           // "utf_8_bom", so two rows whose names differ only in punctuation would
                           // clash.
                           std::string name;
                           for (char c : std::string(info.param.name)) {
                             // isalnum is undefined for negative values, which a plain char may
                             // hold.
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

// The two binary bytes first sit at offsets 512 and 513, just outside the limit, and leave the
// result as text.
TEST(DetectContentType, LooksOnlyAtTheFirst512Bytes) {
  std::string text(512, 'a');
  EXPECT_EQ(DetectContentType(text + "\x01\x02"s), "text/plain; charset=utf-8");
  // Offset 511 is the last byte looked at, and a single binary byte there is enough.
  text[511] = '\x01';
  EXPECT_EQ(DetectContentType(text), "application/octet-stream");
}

TEST(DetectContentType, ZeroFilledBufferOfShortTextIsBinary) {
  // The image route sniffs a 512-byte buffer padded with zeros.
  std::string buffer = "just text";
  // Nine characters of text are followed by 503 zeros, and a zero counts as binary.
  buffer.resize(512, '\0');
  EXPECT_EQ(DetectContentType(buffer), "application/octet-stream");
  // The eight signature bytes decide the type before the zeros after them matter.
  std::string png = "\x89PNG\r\n\x1A\n"s;
  png.resize(512, '\0');
  EXPECT_EQ(DetectContentType(png), "image/png");
}

}  // namespace
}  // namespace vantri::util
