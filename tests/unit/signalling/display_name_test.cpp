/*
 * Runs NormalizeDisplayName over a table of raw names and compares either the stored name or the
 * exact refusal text. The cases pin the order of the rules as well: blanks are trimmed before
 * emptiness and length are judged, and length counts code points, not bytes.
 */
#include "signalling/display_name.h"

#include <gtest/gtest.h>

namespace vantri {
namespace {

struct Case {
  const char* what;
  std::string raw;
  std::string name;   // the stored name when accepted
  std::string error;  // the reason when refused
};

TEST(DisplayName, TrimsAndChecksLengthEncodingAndControls) {
  const std::string forty(40, 'x');
  std::string fortyHan;  // 40 code points, 120 bytes
  // Each pass appends one code point encoded in three bytes, so a limit counted in bytes would
  // refuse this name.
  for (int i = 0; i < 40; ++i) fortyHan += "\xe5\x90\x8d";
  // Where "desk" stands as its own literal, the split is needed: a hex escape takes as many hex
  // digits as follow, so "\xa0desk" would swallow the "de".
  const Case cases[] = {
      {"plain", "Kitchen tablet", "Kitchen tablet", ""},
      {"ascii blanks trimmed", "  desk \t\r\n", "desk", ""},
      {"unicode blanks trimmed",
       "\xe3\x80\x80\xc2\xa0"
       "desk"
       "\xe2\x80\xaf\xef\xbb\xbf",
       "desk", ""},
      {"inner blanks kept", "my  desk", "my  desk", ""},
      {"emoji outside the BMP", "photo \xf0\x9f\x98\x80", "photo \xf0\x9f\x98\x80", ""},
      {"markup is only text", "<b>x</b>", "<b>x</b>", ""},
      {"40 code points", forty, forty, ""},
      {"40 code points of 3 bytes", fortyHan, fortyHan, ""},
      {"41 code points", forty + "y", "", "Name is longer than 40 characters"},
      {"length counted after trimming", "  " + forty + "  ", forty, ""},
      {"empty", "", "", "Name is empty"},
      {"blanks only", " \t\xe3\x80\x80 ", "", "Name is empty"},
      {"inner line feed", "a\nb", "", "Name contains a control character"},
      {"inner NUL", std::string("a\0b", 3), "", "Name contains a control character"},
      {"DEL", "a\x7f", "", "Name contains a control character"},
      {"C1 control", "a\xc2\x85", "", "Name contains a control character"},
      {"stray continuation byte", "a\x80", "", "Name is not valid UTF-8"},
      {"truncated sequence", "a\xe5\x90", "", "Name is not valid UTF-8"},
      {"overlong slash", "\xc0\xaf", "", "Name is not valid UTF-8"},
      {"encoded surrogate", "\xed\xa0\xbd", "", "Name is not valid UTF-8"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "", "Name is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto result = NormalizeDisplayName(c.raw);
    // An empty error marks a case that must be accepted; the name column is not checked for
    // refused ones.
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << c.what << ": " << result.error();
      EXPECT_EQ(result.value(), c.name) << c.what;
    } else {
      ASSERT_FALSE(result.ok()) << c.what;
      EXPECT_EQ(result.error(), c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace vantri
