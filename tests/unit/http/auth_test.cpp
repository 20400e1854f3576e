/*
 * Checks the key and token test that guards HTTP routes. Auth is asked directly with sets of route
 * variables, then through the handler it wraps around another one. In the second case a recording
 * exchange catches the reply and a counter shows whether the inner handler ran.
 */
#include "http/auth.h"

#include <gtest/gtest.h>

namespace vantri::http {
namespace {

RouteVars Vars(std::initializer_list<std::pair<const char*, const char*>> items) {
  RouteVars v;
  for (const auto& [k, val] : items) v.Set(k, val);
  return v;
}

TEST(Auth, KeyAndTokenCheck) {
  ManualClock clock(1000);
  Realm realm(clock);
  // Only alice has a token to compare with, which is why the rows for nobody pass with any token
  // once the key is right.
  realm.Register("alice", "secret", nullptr, 10);
  Options opts;
  // The key is left alone, so the peerjs accepted below is the default of Options.
  opts.LogLevel = "error";
  Auth auth(realm, opts);

  struct Case {
    RouteVars vars;
    bool allowed;
    const char* what;
  };
  const Case cases[] = {
      {Vars({{"key", "peerjs"}}), true, "right key"},
      {Vars({{"key", "otherkey"}}), false, "wrong key"},
      {Vars({{"key", "PEERJS"}}), false, "key differs in case"},
      {Vars({{"img_name", "a.jpg"}}), true, "no variables to check"},
      {Vars({{"key", "peerjs"}, {"id", "alice"}, {"token", "secret"}}), true, "matching token"},
      {Vars({{"key", "peerjs"}, {"id", "alice"}, {"token", "wrong"}}), false, "wrong token"},
      {Vars({{"key", "peerjs"}, {"id", "nobody"}, {"token", "any"}}), true, "unregistered id"},
      {Vars({{"key", "bad"}, {"id", "nobody"}, {"token", "any"}}), false, "bad key first"},
  };
  for (const auto& c : cases) EXPECT_EQ(auth.Authorized(c.vars), c.allowed) << c.what;
}

class RecordingExchange : public Exchange {
 public:
  void Reply(Response r) override { replies.push_back(std::move(r)); }
  // Ignores the upgrade, as these requests end in a reply or in the inner handler.
  void Upgrade(UpgradeFn) override {}
  std::vector<Response> replies;
};

TEST(Auth, HTTPHandlerAnswers401OrCallsNext) {
  Realm realm;
  Options opts;
  opts.LogLevel = "error";
  Auth auth(realm, opts);
  int calls = 0;
  Handler wrapped = auth.HTTPHandler([&](const Request&, const ExchangePtr&) { ++calls; });
  RawRequest raw;
  std::string path = "/x/peers", query;

  auto ex = std::make_shared<RecordingExchange>();
  RouteVars bad = Vars({{"key", "x"}});
  wrapped(Request{raw, path, query, bad}, ex);
  // Must stop the test on failure, since the next lines index replies[0].
  ASSERT_EQ(ex->replies.size(), 1u);
  EXPECT_EQ(ex->replies[0].result(), Status::unauthorized);
  EXPECT_EQ(ex->replies[0].body().view(), "Unauthorized\n");
  EXPECT_EQ(ex->replies[0][boost::beast::http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(calls, 0);

  RouteVars good = Vars({{"key", "peerjs"}});
  wrapped(Request{raw, path, query, good}, ex);
  EXPECT_EQ(calls, 1);
  // The exchange is the same as before, so a count still at one shows that the wrapper sent
  // nothing for the allowed request.
  EXPECT_EQ(ex->replies.size(), 1u);
}

}  // namespace
}  // namespace vantri::http
