/*
 * Pins the exact text of an encoded notice: key order, no spacing, empty fields kept, and markup
 * characters escaped.
 */
#include <gtest/gtest.h>

#include "notice/app_notice.h"

namespace vantri::notice {
namespace {

TEST(EncodeAppNotice, ThreeKeysInOrderEvenWhenEmpty) {
  EXPECT_EQ(EncodeAppNotice({}), R"({"image_url":"","hint":"","link_url":""})");
  EXPECT_EQ(EncodeAppNotice({"/public/images/a.jpg", "Hi", "https://x.example/"}),
            R"({"image_url":"/public/images/a.jpg","hint":"Hi","link_url":"https://x.example/"})");
}

TEST(EncodeAppNotice, EscapesMarkupQuotesAndControlCharacters) {
  AppNotice n{"a<b>", "Tom & \"Jerry\"\n", "https://x.example/?a=1&b=2"};
  EXPECT_EQ(EncodeAppNotice(n), R"({"image_url":"a\u003cb\u003e","hint":"Tom \u0026 \"Jerry\"\n",)"
                                R"("link_url":"https://x.example/?a=1\u0026b=2"})");
}

}  // namespace
}  // namespace vantri::notice
