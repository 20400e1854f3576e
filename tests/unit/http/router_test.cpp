/*
 * Checks how a route table answers a method and path: with the handler that fits, with a path
 * known for another method, or with no route at all. One group of tests builds the same table
 * under a chosen path prefix and key, then runs rows of requests through Find and compares the
 * match kind and the handler's number. The others declare routes by hand to see how a template
 * error is kept, or compile one template directly. Each test builds its own routers, so no state
 * passes between tests.
 */
#include "http/router.h"

#include <gtest/gtest.h>

namespace vantri::http {
namespace {

// The server's route table, each route's handler its number.
Router<int> TableRouter(const std::string& path, const std::string& key) {
  // The prefix goes to the constructor and the templates below leave it out: with "/signal", the
  // peers route answers at "/signal/peerjs/peers".
  Router<int> r(path);
  r.Get("/", 1);
  r.Get("/{key}/id", 2);
  r.Get("/{key}/peers", 3);
  // The key is literal text here, not a variable, so "/peerjs" matches while another single
  // segment such as "/index.html" finds no route.
  r.Get("/" + key, 4);
  r.Get("/{key}/config", 5);
  r.Get("/public/images/{img_name}", 6);
  r.GetPrefix("/static", 7);
  int number = 8;
  // Numbers follow the order of the names: offer 8, candidate 9, answer 10, leave 11. Reordering
  // the names breaks the rows that expect these numbers.
  for (const char* name : {"offer", "candidate", "answer", "leave"}) {
    r.Post(std::string("/{key}/{id}/{token}/") + name, number++);
  }
  EXPECT_FALSE(r.error());
  return r;
}

// `route` is compared for Matched rows alone; rows of the other kinds put 0 there, and their
// handler must be null.
struct Case {
  const char* method;
  const char* path;
  MatchKind kind;
  int route;
};

void ExpectCases(const Router<int>& r, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    auto m = r.Find(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind) << c.method << " " << c.path;
    if (c.kind == MatchKind::Matched) {
      // Guards the dereference below. A failed ASSERT returns from this function, so the remaining
      // rows are skipped while the calling test goes on.
      ASSERT_NE(m.handler, nullptr) << c.method << " " << c.path;
      EXPECT_EQ(*m.handler, c.route) << c.method << " " << c.path;
    } else {
      EXPECT_EQ(m.handler, nullptr) << c.method << " " << c.path;
    }
  }
}

// The near misses pin the matching rules. A prefix route compares characters, not segments, so
// "/staticfoo" reaches 7. A variable needs at least one character, so "//id" fails, and it cannot
// cross a slash, so "/public/images/a/b" fails. A GET route does not answer HEAD.
TEST(Router, DefaultTable) {
  Router<int> r = TableRouter("/", "peerjs");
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
  Router<int> r = TableRouter("/", "peerjs");
  auto m = r.Find("POST", "/k e y/my-id/tok.en/offer");
  ASSERT_EQ(m.kind, MatchKind::Matched);
  EXPECT_EQ(*m.vars.Get("key"), "k e y");
  EXPECT_EQ(*m.vars.Get("id"), "my-id");
  EXPECT_EQ(*m.vars.Get("token"), "tok.en");
  // A name that the matched template lacks gives null rather than an empty string, so check before
  // dereferencing.
  EXPECT_EQ(m.vars.Get("img_name"), nullptr);
  EXPECT_EQ(*r.Find("GET", "/public/images/..\\x").vars.Get("img_name"), "..\\x");
}

TEST(Router, PathPrefix) {
  // The root route becomes "/signal/" here, which is why "/signal" without the slash is not found.
  Router<int> r = TableRouter("/signal", "peerjs");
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
  Router<int> slash = TableRouter("/signal/", "peerjs");
  ExpectCases(slash, {{"GET", "/signal/peerjs/peers", MatchKind::Matched, 3},
                      {"GET", "/signal//peerjs/peers", MatchKind::NotFound, 0}});
  // An empty prefix behaves like "/".
  ExpectCases(TableRouter("", "peerjs"), {{"GET", "/peerjs/peers", MatchKind::Matched, 3}});
}

TEST(Router, PrefixWithoutLeadingSlashMatchesNothingAndReportsNoError) {
  Router<int> r = TableRouter("signal", "peerjs");
  ExpectCases(r, {{"GET", "/", MatchKind::NotFound, 0},
                  {"GET", "/signal/peerjs/peers", MatchKind::NotFound, 0},
                  {"POST", "/signal/peerjs/peers", MatchKind::NotFound, 0}});
  // Not even a template with bad braces is reported then.
  r.Get("/{broken", 99);
  // Under the prefix "/" the same template is an error, so an empty error() does not prove that
  // the routes can be reached.
  EXPECT_FALSE(r.error());
}

TEST(Router, KeyNamesTheWebSocketRoute) {
  Router<int> r = TableRouter("/", "abc");
  ExpectCases(r, {{"GET", "/abc", MatchKind::Matched, 4},
                  {"GET", "/peerjs", MatchKind::NotFound, 0},
                  {"POST", "/abc", MatchKind::MethodNotAllowed, 0}});
}

TEST(Router, UnbalancedBracesAreAnError) {
  for (const char* tpl : {"/{key", "/key}", "/{a}}", "/{{a}"}) {
    // A new router for each template: a router keeps its first error and would report that one
    // again.
    Router<int> r("/");
    r.Get(tpl, 1);
    ASSERT_TRUE(r.error()) << tpl;
    EXPECT_NE(r.error()->find("unbalanced braces"), std::string::npos) << *r.error();
  }
  Router<int> r("/");
  // Two variables side by side are balanced, so declaring them is no error.
  r.Get("/{a}{b}", 1);
  EXPECT_FALSE(r.error());
}

// After a route that cannot be declared none is: the first error stays, and
// the routes before it still answer.
TEST(Router, FirstErrorStopsTheDeclarations) {
  Router<int> r("/");
  r.Get("/before", 1);
  r.Get("/{broken", 2);
  r.Get("/{also", 3);
  r.Get("/after", 4);
  ASSERT_TRUE(r.error());
  // The message must name the first bad template, not "/{also", which came later.
  EXPECT_NE(r.error()->find("/{broken"), std::string::npos) << *r.error();
  ExpectCases(
      r, {{"GET", "/before", MatchKind::Matched, 1}, {"GET", "/after", MatchKind::NotFound, 0}});
}

TEST(PathTemplate, VariableInsideASegment) {
  auto t = PathTemplate::Compile("/img-{name}.jpg", false);
  ASSERT_TRUE(t);
  RouteVars vars;
  // The variable may itself hold a dot: "a.b" is what remains between the literal "/img-" and
  // ".jpg".
  ASSERT_TRUE(t.value().Match("/img-a.b.jpg", &vars));
  EXPECT_EQ(*vars.Get("name"), "a.b");
  // Null is accepted for the variables when just the yes or no matters. An empty name does not
  // match.
  EXPECT_FALSE(t.value().Match("/img-.jpg", nullptr));
  EXPECT_FALSE(t.value().Match("/img-a/b.jpg", nullptr));
}

}  // namespace
}  // namespace vantri::http
