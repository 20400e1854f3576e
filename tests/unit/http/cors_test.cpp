/*
 * Checks the CORS headers chosen for a request and whether it is a preflight. Each row gives
 * ApplyCors a method, an origin and the requested method and headers, then compares the whole
 * header list. A refusal is not an error here: it shows as a list holding nothing but Vary values.
 * The header-name parser is also tested alone.
 */
#include "http/cors.h"

#include <gtest/gtest.h>

namespace vantri::http {
namespace {

// Header lists are compared in order, so these entries must stay separate and in this sequence.
// Allowed starts from them because an accepted preflight varies on the same three request headers.
const HeaderList kPreflightVary = {{"Vary", "Origin"},
                                   {"Vary", "Access-Control-Request-Method"},
                                   {"Vary", "Access-Control-Request-Headers"}};

HeaderList Allowed(const std::string& method, const std::string& headers) {
  HeaderList h = kPreflightVary;
  h.emplace_back("Access-Control-Allow-Origin", "*");
  h.emplace_back("Access-Control-Allow-Methods", method);
  // With no headers requested the entry is left out, not sent with an empty value.
  if (!headers.empty()) h.emplace_back("Access-Control-Allow-Headers", headers);
  h.emplace_back("Access-Control-Allow-Credentials", "true");
  return h;
}

TEST(Cors, Preflight) {
  struct Case {
    const char* origin;
    const char* method;
    const char* headers;
    HeaderList expected;
  };
  // Matching ignores case and the answer uses the normal spelling: post is allowed as POST. One
  // unknown header refuses the whole request, even next to accept. The name content_type is
  // refused because its underscore is kept and so differs from Content-Type.
  const Case cases[] = {
      {"http://a", "GET", "", Allowed("GET", "")},
      {"http://a", "post", "", Allowed("POST", "")},
      {"http://a", "OPTIONS", "", Allowed("OPTIONS", "")},
      {"http://a", "GET", "content-type, X-REQUESTED-WITH",
       Allowed("GET", "Content-Type, X-Requested-With")},
      {"http://a", "GET", "accept,origin", Allowed("GET", "Accept, Origin")},
      {"http://a", "GET", " ,, accept ", Allowed("GET", "Accept")},
      // Characters outside letters, digits, "-" and "_" are dropped.
      {"http://a", "GET", "acc\"ept", Allowed("GET", "Accept")},
      // Refusals leave only the Vary values.
      {"http://a", "GET", "X-Custom", kPreflightVary},
      {"http://a", "GET", "accept, X-Custom", kPreflightVary},
      {"http://a", "GET", "content_type", kPreflightVary},
      {"http://a", "PUT", "", kPreflightVary},
      {"http://a", "DELETE", "accept", kPreflightVary},
      {"", "GET", "", kPreflightVary},
  };
  for (const auto& c : cases) {
    CorsDecision d = ApplyCors({"OPTIONS", c.origin, c.method, c.headers});
    // Holds for refused rows too: a preflight is recognised by its method and requested method,
    // not by being allowed.
    EXPECT_TRUE(d.preflight);
    EXPECT_EQ(d.headers, c.expected) << c.origin << " " << c.method << " " << c.headers;
  }
}

TEST(Cors, OtherRequestsGoOn) {
  struct Case {
    const char* method;
    const char* origin;
    const char* requestMethod;
    bool allowOrigin;
  };
  const Case cases[] = {
      {"GET", "http://a", "", true},
      {"POST", "http://a", "", true},
      {"OPTIONS", "http://a", "", true},  // no Access-Control-Request-Method: not a preflight
      {"GET", "", "", false},
      {"PUT", "http://a", "", false},
      {"GET", "http://a", "POST", true},  // only OPTIONS makes a preflight
  };
  for (const auto& c : cases) {
    CorsDecision d = ApplyCors({c.method, c.origin, c.requestMethod, ""});
    EXPECT_FALSE(d.preflight) << c.method;
    // Outside a preflight the answer varies on the origin alone. The PUT row keeps just this
    // entry, since its method is not allowed, and so does the row without an origin.
    HeaderList expected = {{"Vary", "Origin"}};
    if (c.allowOrigin) {
      expected.emplace_back("Access-Control-Allow-Origin", "*");
      expected.emplace_back("Access-Control-Allow-Credentials", "true");
    }
    EXPECT_EQ(d.headers, expected) << c.method << " " << c.origin;
  }
}

TEST(Cors, NormalizeHeaderList) {
  EXPECT_EQ(NormalizeHeaderList("x-requested-with"), std::vector<std::string>{"X-Requested-With"});
  // An underscore starts a new capital just as a hyphen does.
  EXPECT_EQ(NormalizeHeaderList("CONTENT_TYPE"), std::vector<std::string>{"Content_Type"});
  // A digit does not: the b in a1b stays small, and so does the c in b-2c, because the 2 already
  // took the place after the hyphen.
  EXPECT_EQ(NormalizeHeaderList("a1b,  b-2c"), (std::vector<std::string>{"A1b", "B-2c"}));
  EXPECT_TRUE(NormalizeHeaderList(" , ").empty());
}

}  // namespace
}  // namespace vantri::http
