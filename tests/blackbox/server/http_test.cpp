// The HTTP front of the real server: CORS, routing, key checks and the REST
// and file handlers.
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "server_fixture.h"
#include "support/hardening_clients.h"

namespace vantri::testing {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Adds nothing to ServerTest but a suite name of its own. Each test calls StartServer itself,
// since some need other settings.
class HttpTest : public ServerTest {};

// Checks the full form of a text reply, with the body compared exactly, its final newline
// included. A failure is reported at the lines in here, not at the caller's.
void ExpectPlainText(const HttpReply& r, int status, const std::string& body) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
}

TEST_F(HttpTest, EveryReplyHasDateAndLengthEmptyOnesNoContentType) {
  StartServer();
  // The four targets give different kinds of reply: a JSON list, a 405 without a body, a 404 with
  // text and a redirect without a body.
  for (auto [method, target] : {std::pair{"GET", "/peerjs/peers"},
                                {"POST", "/peerjs/peers"},
                                {"GET", "/nothing"},
                                {"GET", "/a//b"}}) {
    HttpReply r = HttpRequest(port_, method, target);
    ASSERT_FALSE(r.ec) << target;
    EXPECT_TRUE(r.Header("Date")) << target;
    // The header must match the bytes received, so an empty reply has to say 0 and may not leave
    // the length out.
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size())) << target;
    if (r.body.empty()) {
      EXPECT_FALSE(r.Header("Content-Type")) << target;
    }
  }
}

TEST_F(HttpTest, RoutingReplies) {
  StartServer();
  HttpReply r = HttpRequest(port_, "POST", "/peerjs/peers");
  // The path is known but not for POST, which gives 405 with no text, while an unknown path gives
  // 404 with text.
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "");
  ExpectPlainText(HttpRequest(port_, "GET", "/nothing/here/at/all"), 404, "404 page not found\n");
  ExpectPlainText(HttpRequest(port_, "GET", "/index.html"), 404, "404 page not found\n");
  // The path has the shape of a known route, so the wrong key is what gets refused: 401 and not
  // 404.
  ExpectPlainText(HttpRequest(port_, "GET", "/otherkey/peers"), 401, "Unauthorized\n");
  ExpectPlainText(HttpRequest(port_, "GET", "/otherkey/config"), 401, "Unauthorized\n");

  struct Redirect {
    const char* target;
    const char* location;
  };
  // The path is cleaned and the query kept as it came, even the bare "y". A trailing slash
  // survives, and escapes are decoded first: /%2e%2e/x becomes /../x and then /x.
  for (auto c : {Redirect{"/static//js/x.js", "/static/js/x.js"},
                 Redirect{"/peerjs/./peers?x=1&y", "/peerjs/peers?x=1&y"},
                 Redirect{"/a/../peerjs/id/", "/peerjs/id/"}, Redirect{"/%2e%2e/x", "/x"}}) {
    HttpReply red = HttpRequest(port_, "GET", c.target);
    EXPECT_EQ(red.status, 301) << c.target;
    EXPECT_EQ(red.Header("Location"), c.location) << c.target;
    EXPECT_EQ(red.body, "");
  }
  // Not a request target at all.
  EXPECT_EQ(HttpRequest(port_, "GET", "/bad%zz").status, 400);
}

TEST_F(HttpTest, CorsPreflight) {
  StartServer();
  // The expected Vary values in their order, as three separate headers. They are due on refused
  // preflights too, since the answer depends on these request headers either way.
  const std::vector<std::string> vary = {"Origin", "Access-Control-Request-Method",
                                         "Access-Control-Request-Headers"};
  HttpReply ok = HttpRequest(port_, "OPTIONS", "/peerjs/peers",
                             {{"Origin", "http://x"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(ok.Headers("Vary"), vary);
  EXPECT_EQ(ok.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(ok.Header("Access-Control-Allow-Methods"), "GET");
  EXPECT_EQ(ok.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_FALSE(ok.Header("Access-Control-Max-Age"));

  // The unknown path gets the same 200 as the known one, so a preflight is answered before
  // routing.
  for (const char* target : {"/peerjs/peers", "/does/not/exist"}) {
    HttpReply refused = HttpRequest(port_, "OPTIONS", target,
                                    {{"Origin", "http://x"},
                                     {"Access-Control-Request-Method", "GET"},
                                     {"Access-Control-Request-Headers", "X-Custom"}});
    // A refusal does not show in the status. The browser learns of it from the missing
    // Access-Control-Allow-Origin, here because X-Custom is not an accepted header.
    EXPECT_EQ(refused.status, 200) << target;
    EXPECT_EQ(refused.Headers("Vary"), vary);
    EXPECT_FALSE(refused.Header("Access-Control-Allow-Origin"));
  }
  // A plain request from a page gets the origin headers and reaches the router.
  HttpReply simple = HttpRequest(port_, "GET", "/peerjs/peers", {{"Origin", "http://x"}});
  EXPECT_EQ(simple.status, 200);
  EXPECT_EQ(simple.Header("Access-Control-Allow-Origin"), "*");
  // Outside a preflight the reply depends on the Origin header alone, so the two request headers
  // for preflights are not listed.
  EXPECT_EQ(simple.Headers("Vary"), std::vector<std::string>{"Origin"});
}

TEST_F(HttpTest, IdAndPeers) {
  StartServer();
  // This route takes any key: "anykey" gets an id although the peers route answers 401 to a wrong
  // one.
  HttpReply one = HttpRequest(port_, "GET", "/anykey/id");
  HttpReply two = HttpRequest(port_, "GET", "/peerjs/id");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.Header("Content-Type"), "text/html");
  EXPECT_EQ(one.body.size(), 11u);
  EXPECT_NE(one.body, two.body);
  HttpReply peers = HttpRequest(port_, "GET", "/peerjs/peers");
  EXPECT_EQ(peers.status, 200);
  EXPECT_EQ(peers.Header("Content-Type"), "application/json");
  // Two ids were handed out above, yet the list is empty: asking for an id does not register it,
  // joining does.
  EXPECT_EQ(peers.body, "[]");

  auto a = Join("a<b");
  auto b = Join("bob");
  const std::string list = Peers();
  EXPECT_TRUE(list == R"(["a\u003cb","bob"])" || list == R"(["bob","a\u003cb"])") << list;
}

TEST_F(HttpTest, PageAddresses) {
  StartServer();
  HttpReply none = HttpRequest(port_, "GET", "/peerjs/addresses");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.Header("Content-Type"), "application/json");
  // Bound to loopback: no other device can open the page.
  EXPECT_EQ(none.body, "[]");
  ExpectPlainText(HttpRequest(port_, "GET", "/other/addresses"), 401, "Unauthorized\n");
  EXPECT_EQ(HttpRequest(port_, "POST", "/peerjs/addresses").status, 405);
}

TEST_F(HttpTest, PostFallback) {
  StartServer();
  auto alice = Join("alice", "secret");
  auto bob = Join("bob", "tok");
  // The src "x" is wrong on purpose: the relayed message below must carry the sender's id from the
  // route instead.
  const std::string offer = R"({"type":"OFFER","src":"x","dst":"bob","payload":{"type":"data"}})";

  // An unknown id gives 404, while a known id with a wrong token, or a wrong key, gives 401. A
  // body that cannot be decoded gives 500 once the caller has passed these checks.
  ExpectPlainText(HttpRequest(port_, "POST", "/peerjs/nobody/t/offer", {}, offer), 404,
                  "Client nobody not found\n");
  ExpectPlainText(HttpRequest(port_, "POST", "/peerjs/alice/wrong/offer", {}, offer), 401,
                  "Unauthorized\n");
  ExpectPlainText(HttpRequest(port_, "POST", "/other/alice/secret/offer", {}, offer), 401,
                  "Unauthorized\n");
  ExpectPlainText(HttpRequest(port_, "POST", "/peerjs/alice/secret/offer", {}, "not json"), 500,
                  "Failed to decode message\n");
  // One byte over 1 MiB, 1,048,577 spaces in all, must be refused for its size and not as
  // undecodable JSON, so 413 and not 500.
  ExpectPlainText(HttpRequest(port_, "POST", "/peerjs/alice/secret/answer", {},
                              std::string(1024 * 1024 + 1, ' ')),
                  413, "Request Entity Too Large\n");

  // The route's last segment only selects the route; src is the route's id.
  HttpReply ok = HttpRequest(port_, "POST", "/peerjs/alice/secret/candidate", {}, offer);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "");
  // The OFFER was posted to the candidate route and still arrives as an OFFER. The server writes
  // the message anew: src is alice, and the missing connectionId is filled in as an empty string.
  EXPECT_EQ(
      bob->Read().data,
      R"({"type":"OFFER","payload":{"type":"data","connectionId":""},"src":"alice","dst":"bob"})"
      "\n");
  // A LEAVE without dst posted for alice unregisters her.
  EXPECT_EQ(
      HttpRequest(port_, "POST", "/peerjs/alice/secret/offer", {}, R"({"type":"LEAVE"})").status,
      200);
  EXPECT_EQ(Peers(), "[\"bob\"]");
}

TEST_F(HttpTest, DisplayNames) {
  StartServer();
  auto alice = Join("alice", "secret");
  auto bob = Join("bob", "tok");
  // Returns the whole reply, since a success is checked by its bare 204 and a refusal by status
  // and text.
  auto setName = [&](const std::string& target, const std::string& body) {
    return HttpRequest(port_, "POST", target, {{"Content-Type", "application/json"}}, body);
  };
  auto names = [&](const std::string& key = "peerjs") {
    return HttpRequest(port_, "GET", "/" + key + "/names");
  };

  HttpReply none = names();
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.Header("Content-Type"), "application/json");
  EXPECT_EQ(none.body, "{}");

  // Set: trimmed and stored as text; the listing escapes markup like every JSON reply.
  HttpReply set =
      setName("/peerjs/alice/secret/name", R"({"name":"  <b>Desk</b> & \ud83d\ude00 "})");
  EXPECT_EQ(set.status, 204);
  EXPECT_EQ(set.body, "");
  EXPECT_EQ(names().body,
            "{\"alice\":\"\\u003cb\\u003eDesk\\u003c/b\\u003e \\u0026 \xf0\x9f\x98\x80\"}");
  // An unknown member such as "extra" does not make the body invalid. The second call then
  // replaces the name instead of adding another.
  EXPECT_EQ(setName("/peerjs/bob/tok/name", R"({"name":"Kitchen","extra":1})").status, 204);
  EXPECT_EQ(setName("/peerjs/bob/tok/name", R"({"name":"Kitchen tablet"})").status, 204);
  std::string both = names().body;
  EXPECT_NE(both.find("\"bob\":\"Kitchen tablet\""), std::string::npos) << both;
  EXPECT_NE(both.find("\"alice\":"), std::string::npos) << both;

  // Refused callers: wrong key, wrong token, an id nobody holds.
  for (const char* target :
       {"/other/alice/secret/name", "/peerjs/alice/wrong/name", "/peerjs/nobody/secret/name"}) {
    // Here an id that nobody holds gives 401, the same as a wrong token, whereas the routes for
    // posted messages answer 404.
    ExpectPlainText(setName(target, R"({"name":"Mallory"})"), 401, "Unauthorized\n");
  }
  ExpectPlainText(names("other"), 401, "Unauthorized\n");

  // A body and the reason expected for it. The test adds the final newline of the text reply
  // itself.
  struct Refused {
    const char* body;
    const char* reason;
  };
  // The long name has 41 characters, one over the limit. The name of three spaces is empty once
  // trimmed, and the byte 0xFF, which is not valid UTF-8, makes the whole body count as no JSON
  // object.
  for (auto c :
       {Refused{"not json", "Body must be a JSON object with a name"},
        Refused{"[\"a\"]", "Body must be a JSON object with a name"},
        Refused{"{}", "Name must be a string"}, Refused{R"({"name":7})", "Name must be a string"},
        Refused{R"({"name":"   "})", "Name is empty"},
        Refused{R"({"name":"12345678901234567890123456789012345678901"})",
                "Name is longer than 40 characters"},
        Refused{R"({"name":"a\u0007b"})", "Name contains a control character"},
        Refused{"{\"name\":\"a\xff\"}", "Body must be a JSON object with a name"}}) {
    ExpectPlainText(setName("/peerjs/alice/secret/name", c.body), 400,
                    std::string(c.reason) + "\n");
  }
  EXPECT_NE(names().body.find("Desk"), std::string::npos) << "a refused name keeps the old one";

  // A name leaves with its client.
  EXPECT_FALSE(bob->SendClose(1000));
  // The server handles the close on its own time, so the list is polled for up to 100 times 20 ms,
  // about 2 s.
  for (int i = 0; i < 100 && names().body.find("bob") != std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(names().body.find("bob"), std::string::npos) << names().body;
  EXPECT_EQ(Peers(), "[\"alice\"]");
}

TEST_F(HttpTest, WebSocketRouteWithoutHandshake) {
  StartServer();
  // A GET without upgrade headers on the socket's route is a failed handshake: the 400 names
  // version 13, the one supported, and the server logs a warning.
  HttpReply r = HttpRequest(port_, "GET", "/peerjs");
  ExpectPlainText(r, 400, "Bad Request\n");
  EXPECT_EQ(r.Header("Sec-Websocket-Version"), "13");
  EXPECT_TRUE(server_->WaitForStderr("level=warning msg=\"upgrade error: ", 2s));

  HttpReply badVersion = HttpRequest(port_, "GET", "/peerjs?id=a&token=t&key=peerjs",
                                     {{"Connection", "keep-alive, Upgrade"},
                                      {"Upgrade", "websocket"},
                                      {"Sec-WebSocket-Version", "8"},
                                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  EXPECT_EQ(badVersion.status, 400);
  // The refused handshake carried a full id and token, but nothing may be registered before the
  // upgrade succeeds.
  EXPECT_EQ(Peers(), "[]");

  // Token lists spread over several header lines still upgrade.
  RawReply split = RawExchange(port_,
                               "GET /peerjs?id=a&token=t&key=peerjs HTTP/1.1\r\nHost: x\r\n"
                               "Connection: keep-alive\r\nConnection: Upgrade\r\n"
                               "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                               500ms);
  // The upgraded connection stays open, so the exchange gets just 500 ms to collect bytes instead
  // of waiting for an end.
  EXPECT_EQ(split.data.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << split.data;
  // Frames from a server are not masked, so the OPEN text can be found directly in the raw bytes
  // after the handshake reply.
  EXPECT_NE(split.data.find(kOpen), std::string::npos);
}

TEST_F(HttpTest, OversizedHeadersAre431) {
  StartServer();
  // Too much header in all, and one field too long to hold.
  for (const std::string& header :
       {"X-Big: " + std::string(1024 * 1024 + 10, 'a'), "X-Long: " + std::string(64 * 1024, 'a')}) {
    // The first header passes 1 MiB in total. The second stays far below that but is a single
    // field of 64 KiB, so two different limits lead to the same 431.
    std::string req = "GET /peerjs/peers HTTP/1.1\r\nHost: x\r\n" + header + "\r\n\r\n";
    RawReply r = RawExchange(port_, req, 5s);
    EXPECT_EQ(r.data.rfind("HTTP/1.1 431 ", 0), 0u) << r.data.substr(0, 100);
    EXPECT_TRUE(r.closed);
  }
  // Only the offending connections were closed; a new one is served as usual.
  EXPECT_EQ(HttpRequest(port_, "GET", "/peerjs/peers").status, 200);
}

TEST_F(HttpTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  StartServer();
  // Both requests are sent together. The second asks for the connection to close, which ends the
  // exchange before its 5 s are over.
  RawReply r = RawExchange(port_,
                           "GET /peerjs/peers HTTP/1.1\r\nHost: x\r\n\r\n"
                           "GET /peerjs/peers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                           5s);
  std::size_t first = r.data.find("HTTP/1.1 200 OK");
  ASSERT_NE(first, std::string::npos);
  // Searching from first + 1 skips the reply already found, so this needs a second one.
  EXPECT_NE(r.data.find("HTTP/1.1 200 OK", first + 1), std::string::npos) << r.data;
  EXPECT_TRUE(r.closed);
}

// Request forms that HTTP/1.1 servers must take: an absolute-form target, and
// an empty line before a request line (after the previous request's body).
TEST_F(HttpTest, AbsoluteFormTargetsAndStrayEmptyLines) {
  StartServer();
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  // Raw bytes are used because the cases depend on the exact request line and on stray line
  // breaks.
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> statusLines;  // in order
  };
  // Cases that succeed end in a request with Connection: close, so the server's closing marks the
  // end of the replies. A foreign host name in the target is still served here; another scheme is
  // not.
  const Case cases[] = {
      {"absolute-form target",
       "GET http://" + host + "/peerjs/peers HTTP/1.1\r\nHost: " + host +
           "\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 200 OK"}},
      {"absolute-form target naming another host",
       "GET http://elsewhere.example/peerjs/peers HTTP/1.1\r\nHost: " + host +
           "\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 200 OK"}},
      {"absolute-form with a doubled slash is redirected like any path",
       "GET http://" + host + "//peerjs/peers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 301 Moved Permanently"}},
      {"another scheme is refused",
       "GET ftp://" + host + "/peerjs/peers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 400 Bad Request"}},
      {"empty line between pipelined requests",
       "GET /peerjs/peers HTTP/1.1\r\nHost: x\r\n\r\n\r\n"
       "GET /peerjs/peers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}},
      {"empty lines after a POST body and before the first request",
       "\r\n\r\nPOST /peerjs/nobody/tok/offer HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"
       "\r\nGET /peerjs/peers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawReply r = RawExchange(port_, c.bytes, 5s);
    std::size_t at = 0;
    // Each search starts just after the previous match, so two equal status lines need two
    // replies, and 404 before 200 must come in that order.
    for (const std::string& status : c.statusLines) {
      at = r.data.find(status, at);
      ASSERT_NE(at, std::string::npos) << r.data;
      ++at;
    }
    // Compares two truths: no 400 anywhere in the data, and no 400 expected. A stray empty line
    // answered with an extra 400 would pass the search above but fail here.
    EXPECT_EQ(r.data.find("HTTP/1.1 400", 0) == std::string::npos,
              c.statusLines.front() != "HTTP/1.1 400 Bad Request")
        << r.data;
    EXPECT_TRUE(r.closed);
  }

  // The signalling socket through an absolute-form target.
  RawWs ws;
  // The handshake must find the route and the query inside the full URL; the peers list below
  // shows that the id was read from it.
  ASSERT_TRUE(ws.Connect(port_, "http://" + host + Target("abs", "t"))) << ws.HandshakeResponse();
  auto open = ws.Read();
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->payload, kOpen);
  EXPECT_EQ(Peers(), "[\"abs\"]");
}

TEST_F(HttpTest, SlowAndIdleClientsAreCutOffAfterTenSeconds) {
  StartServer();
  // Returns the reply with the time until the exchange ended. Its own limit of 15 s lies above the
  // 14 s allowed below, so a server that does not close fails the test.
  auto timed = [this](std::string bytes) {
    const auto start = std::chrono::steady_clock::now();
    RawReply r = RawExchange(port_, bytes, 15s);
    return std::make_pair(r, std::chrono::steady_clock::now() - start);
  };
  // Headers never finished; and a finished request followed by silence.
  auto slow = std::async(std::launch::async, timed, "GET /peerjs/peers HTTP/1.1\r\nHost: x\r\n");
  // Runs beside the slow client, so the two waits of about ten seconds overlap and do not add up.
  auto idle =
      std::async(std::launch::async, timed, "GET /peerjs/peers HTTP/1.1\r\nHost: x\r\n\r\n");
  auto [slowReply, slowTime] = slow.get();
  auto [idleReply, idleTime] = idle.get();
  EXPECT_TRUE(slowReply.closed);
  // Unfinished headers get no reply at all before the connection closes, not even an error status.
  EXPECT_EQ(slowReply.data, "");
  EXPECT_GE(slowTime, 9s);
  EXPECT_LT(slowTime, 14s);
  EXPECT_TRUE(idleReply.closed);
  EXPECT_EQ(idleReply.data.rfind("HTTP/1.1 200 OK", 0), 0u);
  // The bounds of 9 and 14 s leave room around the ten seconds for timer and scheduling delays.
  EXPECT_GE(idleTime, 9s);
  EXPECT_LT(idleTime, 14s);
}

TEST_F(HttpTest, EmbeddedFilesAndImages) {
  StartServer();
  HttpReply index = HttpRequest(port_, "GET", "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("<html"), std::string::npos);
  ExpectPlainText(HttpRequest(port_, "GET", "/static/nothing.js"), 404, "404 page not found\n");
  EXPECT_FALSE(index.Header("Service-Worker-Allowed"));

  // The page registers its service worker for the whole site, which the
  // worker's script allows; no other file says so.
  std::smatch app;
  // The script names contain eight hex digits that can change with their content, so the test
  // follows the links: page to bundle, bundle to worker.
  ASSERT_TRUE(std::regex_search(index.body, app, std::regex("/static/js/app\\.[0-9a-f]{8}\\.js")));
  HttpReply bundle = HttpRequest(port_, "GET", app.str());
  EXPECT_EQ(bundle.status, 200);
  EXPECT_FALSE(bundle.Header("Service-Worker-Allowed"));
  std::smatch worker;
  ASSERT_TRUE(std::regex_search(bundle.body, worker,
                                std::regex("/static/js/service-worker\\.[0-9a-f]{8}\\.js")));
  HttpReply script = HttpRequest(port_, "GET", worker.str());
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.Header("Content-Type"), "text/javascript; charset=utf-8");
  // By default a worker controls only paths under its script's own folder, /static/js/. This
  // header widens that to the whole site.
  EXPECT_EQ(script.Header("Service-Worker-Allowed"), "/");
  EXPECT_FALSE(HttpRequest(port_, "GET", worker.str() + ".map").Header("Service-Worker-Allowed"));

  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "rest of a jpeg";
  // Written after the server has started, so the image must be read from disk when it is
  // requested, unlike the embedded files.
  WriteFile(dir_ + "/public/images/abc.jpg", jpeg);
  HttpReply img = HttpRequest(port_, "GET", "/public/images/abc.jpg");
  EXPECT_EQ(img.status, 200);
  EXPECT_EQ(img.body, jpeg);
  EXPECT_EQ(img.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(img.Header("Content-Disposition"), "attachment; filename=public/images/abc.jpg");
  // The server also prints the path of the image it served on standard output.
  EXPECT_TRUE(server_->WaitForStdout("public/images/abc.jpg\n", 2s));

  WriteFile(dir_ + "/secret.jpg", jpeg);
  // %5C is an encoded backslash, so the first name decodes to ..\secret.jpg. It must get the same
  // 404 as a file that does not exist.
  for (const char* name : {"..%5Csecret.jpg", "missing.jpg"}) {
    ExpectPlainText(HttpRequest(port_, "GET", std::string("/public/images/") + name), 404,
                    "404 page not found\n");
  }
}

// A share posted to the installed app's share target when no service worker
// takes it: the browser goes on to the page, which says why nothing came.
TEST_F(HttpTest, ShareTargetWithoutWorkerRedirectsToThePage) {
  StartServer();
  const std::string form =
      "--b\r\nContent-Disposition: form-data; name=\"text\"\r\n\r\nhello\r\n--b--\r\n";
  HttpReply shared = HttpRequest(port_, "POST", "/worker/share",
                                 {{"Content-Type", "multipart/form-data; boundary=b"}}, form);
  // After a 303 the browser fetches the new location with GET, so the posted form is not sent
  // again.
  EXPECT_EQ(shared.status, 303);
  // The reason sits behind the #, a part that browsers keep to themselves, so the page's own
  // script has to read it.
  EXPECT_EQ(shared.Header("Location"), "/#/?share=unavailable");
  EXPECT_EQ(shared.body, "");
  EXPECT_FALSE(shared.Header("Content-Type"));
  EXPECT_EQ(HttpRequest(port_, "POST", "/worker/share?x=1").Header("Location"),
            "/#/?share=unavailable");
  // Only the POST is a route; the paths beside it stay unknown.
  EXPECT_EQ(HttpRequest(port_, "GET", "/worker/share").status, 405);
  ExpectPlainText(HttpRequest(port_, "POST", "/worker/share/x"), 404, "404 page not found\n");
  ExpectPlainText(HttpRequest(port_, "POST", "/worker/shared"), 404, "404 page not found\n");
}

TEST_F(HttpTest, PathPrefixAndKey) {
  // Both settings change the routes: they now start with /signal, and the key segment is abc.
  StartServer({{"PEER_PATH", "/signal"}, {"PEER_KEY", "abc"}});
  EXPECT_EQ(HttpRequest(port_, "GET", "/signal/abc/peers").status, 200);
  // Outside the prefix there is no route, hence 404. Inside it the default key is merely a wrong
  // key, hence 401.
  EXPECT_EQ(HttpRequest(port_, "GET", "/peerjs/peers").status, 404);
  EXPECT_EQ(HttpRequest(port_, "GET", "/signal/peerjs/peers").status, 401);
  WsClient ws;
  // The key stands in the path and again in the query, both with the configured value.
  ASSERT_FALSE(ws.Connect(port_, "/signal/abc?key=abc&id=a&token=t"));
  EXPECT_EQ(ws.Read().data, kOpen);
  HttpReply shared = HttpRequest(port_, "POST", "/signal/worker/share");
  EXPECT_EQ(shared.status, 303);
  // The redirect carries the prefix too; without it the browser would land on a path that this
  // server does not serve.
  EXPECT_EQ(shared.Header("Location"), "/signal/#/?share=unavailable");
}

TEST_F(HttpTest, PathWithoutLeadingSlashAnswers404) {
  // The server starts with such a prefix, but no request reaches a route, neither with the prefix
  // in the path nor without it.
  StartServer({{"PEER_PATH", "signal"}});
  for (const char* target : {"/", "/peerjs/peers", "/signal/peerjs/peers"}) {
    EXPECT_EQ(HttpRequest(port_, "GET", target).status, 404) << target;
  }
}

}  // namespace
}  // namespace vantri::testing
