/*
 * Builds route tables and checks which route, if any, a method and path lead to. TableRouter
 * registers the templates under a path prefix, and ExpectCases runs rows of requests through
 * Match. A result is a match with its tag, a known path with the wrong method, or no route at all.
 * The prefix, the key and the braces are then varied, and captured variables are read back.
 * PathTemplate, which matches a single pattern, is tested directly at the end.
 */
#include "http/router.h"

#include <gtest/gtest.h>

namespace vantri::http {
namespace {

// The server's route table, with tags equal to the route numbers.
Router TableRouter(const std::string& path, const std::string& key) {
  // The prefix is given once and applies to the templates added afterwards, so the routes below
  // are written without it.
  Router r(path);
  // Handle returns an error that tests false when the template was accepted.
  EXPECT_FALSE(r.Handle(1, "GET", "/"));
  EXPECT_FALSE(r.Handle(2, "GET", "/{key}/id"));
  EXPECT_FALSE(r.Handle(3, "GET", "/{key}/peers"));
  // The key is literal text here, while the routes around it take any first segment. That is why
  // /anykey/id matches under the key peerjs but /anykey would not.
  EXPECT_FALSE(r.Handle(4, "GET", "/" + key));
  EXPECT_FALSE(r.Handle(5, "GET", "/{key}/config"));
  EXPECT_FALSE(r.Handle(6, "GET", "/public/images/{img_name}"));
  // A prefix route compares text and not whole segments, so /staticfoo matches it as well as
  // /static/js/app.js.
  EXPECT_FALSE(r.HandlePrefix(7, "GET", "/static"));
  int tag = 8;
  for (const char* name : {"offer", "candidate", "answer", "leave"}) {
    // Tags 8 to 11 follow the order of the names, so reordering the list changes the numbers
    // expected in the tests.
    EXPECT_FALSE(r.Handle(tag++, "POST", std::string("/{key}/{id}/{token}/") + name));
  }
  return r;
}

struct Case {
  const char* method;
  const char* path;
  MatchKind kind;
  int tag;
};

void ExpectCases(const Router& r, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    RouteMatch m = r.Match(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind) << c.method << " " << c.path;
    // The tag is compared for matches only; the 0 in the other rows is a filler.
    if (c.kind == MatchKind::Matched) {
      EXPECT_EQ(m.tag, c.tag) << c.method << " " << c.path;
    }
  }
}

TEST(Router, DefaultTable) {
  Router r = TableRouter("/", "peerjs");
  // Variables need at least one character and stop at a slash, which is why /public/images/,
  // /public/images/a/b and //id find nothing. HEAD is not served by a GET route, and a trailing
  // slash makes a different path.
  ExpectCases(r, {
                     {"GET", "/", MatchKind::Matched, 1},
                     {"GET", "/peerjs/id", MatchKind::Matched, 2},
                     {"GET", "/anykey/id", MatchKind::Matched, 2},
                     {"GET", "/peerjs/peers", MatchKind::Matched, 3},
                     {"GET", "/peerjs", MatchKind::Matched, 4},
                     {"GET", "/peerjs/config", MatchKind::Matched, 5},
                     {"GET", "/public/images/a.jpg", MatchKind::Matched, 6},
                     {"GET", "/static", MatchKind::Matched, 7},
                     {"GET", "/staticfoo", MatchKind::Matched, 7},
                     {"GET", "/static/js/app.js", MatchKind::Matched, 7},
                     {"POST", "/peerjs/ID/TOKEN/offer", MatchKind::Matched, 8},
                     {"POST", "/k/i/t/candidate", MatchKind::Matched, 9},
                     {"POST", "/k/i/t/answer", MatchKind::Matched, 10},
                     {"POST", "/k/i/t/leave", MatchKind::Matched, 11},
                     // The path exists for another method only.
                     {"POST", "/peerjs/peers", MatchKind::MethodNotAllowed, 0},
                     {"HEAD", "/", MatchKind::MethodNotAllowed, 0},
                     {"GET", "/k/i/t/offer", MatchKind::MethodNotAllowed, 0},
                     {"POST", "/static/x", MatchKind::MethodNotAllowed, 0},
                     // No route for the path at all.
                     {"GET", "/nothing/here/at/all", MatchKind::NotFound, 0},
                     {"GET", "/index.html", MatchKind::NotFound, 0},
                     {"GET", "/favicon.ico", MatchKind::NotFound, 0},
                     {"GET", "/public/images/", MatchKind::NotFound, 0},
                     {"GET", "/public/images/a/b", MatchKind::NotFound, 0},
                     {"GET", "//id", MatchKind::NotFound, 0},
                     {"POST", "/k/i/t/other", MatchKind::NotFound, 0},
                     {"GET", "/peerjs/peers/", MatchKind::NotFound, 0},
                 });
}

TEST(Router, VariablesAreCaptured) {
  Router r = TableRouter("/", "peerjs");
  RouteMatch m = r.Match("POST", "/k e y/my-id/tok.en/offer");
  ASSERT_EQ(m.kind, MatchKind::Matched);
  // Get returns a pointer, null for a name the route does not have, as the img_name check shows.
  // Dereferencing is fine for the three names in this template.
  EXPECT_EQ(*m.vars.Get("key"), "k e y");
  EXPECT_EQ(*m.vars.Get("id"), "my-id");
  EXPECT_EQ(*m.vars.Get("token"), "tok.en");
  EXPECT_EQ(m.vars.Get("img_name"), nullptr);
  // A backslash is no separator, so it stays in the value. The temporary match lives until the
  // whole expression ends, which keeps the pointer valid for the comparison.
  EXPECT_EQ(*r.Match("GET", "/public/images/..\\x").vars.Get("img_name"), "..\\x");
}

TEST(Router, PathPrefix) {
  Router r = TableRouter("/signal", "peerjs");
  // The root route becomes /signal/, so /signal without the slash finds nothing, and neither do
  // paths that lack the prefix.
  ExpectCases(r, {
                     {"GET", "/signal/peerjs/peers", MatchKind::Matched, 3},
                     {"GET", "/signal/", MatchKind::Matched, 1},
                     {"GET", "/signal/peerjs", MatchKind::Matched, 4},
                     {"GET", "/signal/public/images/a.jpg", MatchKind::Matched, 6},
                     {"GET", "/signal/static/x", MatchKind::Matched, 7},
                     {"GET", "/peerjs/peers", MatchKind::NotFound, 0},
                     {"GET", "/public/images/a.jpg", MatchKind::NotFound, 0},
                     {"GET", "/", MatchKind::NotFound, 0},
                     {"GET", "/signal", MatchKind::NotFound, 0},
                 });
  // Trailing slashes of the prefix do not double up in the routes.
  Router slash = TableRouter("/signal/", "peerjs");
  // Only the prefix itself is trimmed: a doubled slash in the request still fails to match.
  ExpectCases(slash, {{"GET", "/signal/peerjs/peers", MatchKind::Matched, 3},
                      {"GET", "/signal//peerjs/peers", MatchKind::NotFound, 0}});
  // An empty prefix behaves like "/".
  ExpectCases(TableRouter("", "peerjs"), {{"GET", "/peerjs/peers", MatchKind::Matched, 3}});
}

TEST(Router, PrefixWithoutLeadingSlashMatchesNothingAndReportsNoError) {
  // The checks inside TableRouter run here too, so each route is accepted without an error
  // although none can be reached.
  Router r = TableRouter("signal", "peerjs");
  ExpectCases(r, {{"GET", "/", MatchKind::NotFound, 0},
                  {"GET", "/signal/peerjs/peers", MatchKind::NotFound, 0},
                  {"POST", "/signal/peerjs/peers", MatchKind::NotFound, 0}});
  // Not even a template with bad braces is reported then.
  EXPECT_FALSE(r.Handle(99, "GET", "/{broken"));
}

TEST(Router, KeyNamesTheWebSocketRoute) {
  // With the key abc the literal route moves to /abc, and /peerjs is left without a route, as the
  // variable routes need further segments.
  Router r = TableRouter("/", "abc");
  ExpectCases(r, {{"GET", "/abc", MatchKind::Matched, 4},
                  {"GET", "/peerjs", MatchKind::NotFound, 0},
                  {"POST", "/abc", MatchKind::MethodNotAllowed, 0}});
}

TEST(Router, UnbalancedBracesAreAnError) {
  // Covers a brace left open, one closed without being opened, a surplus closing brace, and a
  // nested opening that is closed only once.
  for (const char* tpl : {"/{key", "/key}", "/{a}}", "/{{a}"}) {
    // A new router for each template keeps one error from affecting the next case.
    Router r("/");
    EXPECT_TRUE(r.Handle(1, "GET", tpl)) << tpl;
  }
  Router r("/");
  // Two variables with nothing between them are accepted, since the braces balance.
  EXPECT_FALSE(r.Handle(1, "GET", "/{a}{b}"));
}

TEST(PathTemplate, VariableInsideASegment) {
  auto t = PathTemplate::Compile("/img-{name}.jpg", false);
  ASSERT_TRUE(t);
  RouteVars vars;
  // The literal .jpg has to match at the end, so the variable takes a.b and not just the text up
  // to the first dot.
  ASSERT_TRUE(t.value().Match("/img-a.b.jpg", &vars));
  EXPECT_EQ(*vars.Get("name"), "a.b");
  // The variable would be empty here, and in the next line it would hold a slash; both are
  // refused. Null is passed because no captured values are wanted.
  EXPECT_FALSE(t.value().Match("/img-.jpg", nullptr));
  EXPECT_FALSE(t.value().Match("/img-a/b.jpg", nullptr));
}

}  // namespace
}  // namespace vantri::http
