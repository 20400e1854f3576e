/*
 * Covers the path from a raw request target to a clean path, a redirect and query values.
 * ParseTarget splits and decodes the target, CleanPath brings a path to its canonical form,
 * RedirectLocation escapes a path for a header, and QueryValue reads from the query that
 * ParseTarget left encoded. Tables pair inputs with exact outputs or with refusal.
 */
#include "http/path_clean.h"

#include <gtest/gtest.h>

namespace vantri::http {
namespace {

TEST(CleanPath, CanonicalFormKeepsTrailingSlash) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Dot segments at the root cannot climb above it, so /../../a gives /a. A closing slash survives
  // while a closing .. adds none: /a/b/../ gives /a/ but /a/b/.. gives /a. Only whole segments
  // count, so ..b and ... are ordinary names.
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/static//js/x.js", "/static/js/x.js"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../../a", "/a"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/", "/a/"},
      {"/a//", "/a/"},
      {"/.", "/"},
      {"/./", "/"},
      {"a/b", "/a/b"},
      {"/a/..b/c", "/a/..b/c"},
      {"/...", "/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << "input: " << c.in;
}

TEST(ParseTarget, DecodesPathAndKeepsRawQuery) {
  auto t = ParseTarget("/a%20b/%7Bx%7D?id=a%2Bb&x=1#frag");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/a b/{x}");
  // The query stays encoded because decoding %2B here would make it a plus, which QueryValue later
  // reads as a space. The fragment is dropped.
  EXPECT_EQ(t->rawQuery, "id=a%2Bb&x=1");
  // An encoded slash becomes a real one before routing.
  EXPECT_EQ(ParseTarget("/peerjs%2Fpeers")->path, "/peerjs/peers");
  // "+" is literal in a path.
  EXPECT_EQ(ParseTarget("/a+b")->path, "/a+b");
}

TEST(ParseTarget, RefusesMalformedTargets) {
  // Covers cut-off and non-hex escapes, a control character, and schemes other than http and
  // https. A fragment is refused in the absolute form, though the origin form above drops it.
  for (const char* bad :
       {"", "peerjs", "*", "/a%2", "/a%zz", "/a%", "/a\x01", "ftp://h/x", "host:80", "http://h/a b",
        "http://h/%zz", "http://h/x#frag", "mailto:a@b"}) {
    EXPECT_FALSE(ParseTarget(bad)) << "target: " << bad;
  }
}

// The absolute form carries the same path and query as the origin form.
TEST(ParseTarget, AbsoluteFormGivesItsPathAndQuery) {
  struct Case {
    const char* target;
    const char* path;
    const char* rawQuery;
  };
  const Case cases[] = {
      {"http://host/peerjs/id", "/peerjs/id", ""},
      {"HTTP://Host:9000/peerjs?key=peerjs&id=a%2Bb", "/peerjs", "key=peerjs&id=a%2Bb"},
      {"https://10.0.0.1/a%20b/", "/a b/", ""},
      {"http://host", "/", ""},
      {"http://host?x=1", "/", "x=1"},
      {"http://user@host//a/../b", "//a/../b", ""},  // cleaned (and redirected) like any path
  };
  for (const Case& c : cases) {
    auto t = ParseTarget(c.target);
    ASSERT_TRUE(t) << c.target;
    EXPECT_EQ(t->path, c.path) << c.target;
    EXPECT_EQ(t->rawQuery, c.rawQuery) << c.target;
  }
}

TEST(RedirectLocation, EscapesUnsafeCharactersAndAppendsQuery) {
  EXPECT_EQ(RedirectLocation("/static/js/x.js", ""), "/static/js/x.js");
  EXPECT_EQ(RedirectLocation("/a/b", "x=1&y=%20"), "/a/b?x=1&y=%20");
  // An unescaped ? or # would begin a query or a fragment and cut the path short for the client.
  EXPECT_EQ(RedirectLocation("/a b/\"c\"?#", ""), "/a%20b/%22c%22%3F%23");
  EXPECT_EQ(RedirectLocation("/~user/a-b_c.d:e@f", ""), "/~user/a-b_c.d:e@f");
}

TEST(QueryValue, FirstDecodedValueWins) {
  EXPECT_EQ(QueryValue("id=a&token=t&id=b", "id"), "a");
  // Unlike in a path, a plus in a query stands for a space.
  EXPECT_EQ(QueryValue("id=a+b%21", "id"), "a b!");
  EXPECT_EQ(QueryValue("key=", "key"), "");
  // A name without an equals sign is present with an empty value, which differs from the absent
  // names below.
  EXPECT_EQ(QueryValue("key", "key"), "");
  EXPECT_FALSE(QueryValue("ids=a&xid=b", "id"));
  EXPECT_FALSE(QueryValue("", "id"));
  // A pair that does not decode is skipped, a later good one counts.
  EXPECT_EQ(QueryValue("id=%zz&id=ok", "id"), "ok");
  // Names are decoded before they are compared: %64 is the letter d.
  EXPECT_EQ(QueryValue("i%64=enc", "id"), "enc");
}

}  // namespace
}  // namespace vantri::http
