// Fast lanes through the real server: two registered clients hand parts to
// each other over HTTP, paced by the receiver, until a side ends the lane,
// leaves, or the lane falls idle.
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"
#include "support/tls_files.h"

namespace vantri::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPartLimit = 1024 * 1024;
// Longer than the server's wait for a part, so a waiting request ends with
// the server's answer and not the client's patience.
constexpr auto kLongPoll = 12s;

struct Side {
  std::string id;
  std::string token;
};

const Side kAlice{"alice", "alice-token"};
const Side kBob{"bob", "bob-token"};
const Side kCarol{"carol", "carol-token"};

// Bytes no text handling would keep: zeros, high bytes, CR LF.
std::string BinaryPart(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 9)) % 256);
  }
  if (size > 4) bytes[size / 2] = '\0';
  return bytes;
}

std::string LaneIdOf(const HttpReply& opened) {
  static const std::regex kShape(R"re(\{"lane":"([0-9a-f]{64})","part":1048576\})re");
  std::smatch m;
  if (!std::regex_match(opened.body, m, kShape)) return {};
  return m[1].str();
}

class LaneTest : public ServerTest {
 protected:
  void StartWith(Env extra = {}) {
    StartServer(std::move(extra));
    alice_ = Join(kAlice.id, kAlice.token);
    bob_ = Join(kBob.id, kBob.token);
    carol_ = Join(kCarol.id, kCarol.token);
  }

  static std::string Base(const Side& side, const std::string& key = "peerjs") {
    return "/" + key + "/" + side.id + "/" + side.token + "/lane";
  }
  static std::string PartPath(const Side& side, const std::string& lane, const std::string& index) {
    return Base(side) + "/" + lane + "/" + index;
  }

  virtual HttpReply Request(std::string_view method, const std::string& target,
                            std::string_view body = {}, std::chrono::milliseconds timeout = 5s) {
    return HttpRequest(port_, method, target, {}, body, timeout);
  }

  HttpReply Open(const Side& from, const std::string& to) {
    return Request("POST", Base(from), "{\"to\":\"" + to + "\"}");
  }
  // A lane from `from` to `to`, its id checked for shape.
  std::string OpenLane(const Side& from = kAlice, const Side& to = kBob) {
    HttpReply r = Open(from, to.id);
    EXPECT_EQ(r.status, 201) << r.body;
    std::string lane = LaneIdOf(r);
    EXPECT_FALSE(lane.empty()) << r.body;
    return lane;
  }

  HttpReply Put(const Side& from, const std::string& lane, uint64_t index, std::string_view part,
                std::chrono::milliseconds timeout = 5s) {
    return Request("POST", PartPath(from, lane, std::to_string(index)), part, timeout);
  }
  HttpReply Take(const Side& to, const std::string& lane, uint64_t index,
                 std::chrono::milliseconds timeout = kLongPoll) {
    return Request("GET", PartPath(to, lane, std::to_string(index)), {}, timeout);
  }
  HttpReply End(const Side& side, const std::string& lane) {
    return Request("POST", Base(side) + "/" + lane + "/end");
  }

  // A request that waits on the server, answered on another thread.
  std::future<HttpReply> Later(std::function<HttpReply()> request) {
    return std::async(std::launch::async, std::move(request));
  }
  std::future<HttpReply> PutLater(const Side& from, const std::string& lane, uint64_t index,
                                  std::string part) {
    return Later([this, from, lane, index, part = std::move(part)] {
      return Put(from, lane, index, part, kLongPoll);
    });
  }
  std::future<HttpReply> TakeLater(const Side& to, const std::string& lane, uint64_t index) {
    return Later([this, to, lane, index] { return Take(to, lane, index); });
  }

  // Sends a close frame and waits until the server has let the client go
  // (its leaving runs just after the close frame's echo).
  void Leave(WsClient& ws, const std::string& id) {
    ASSERT_FALSE(ws.SendClose(1000));
    const auto deadline = Clock::now() + 3s;
    while (Peers().find("\"" + id + "\"") != std::string::npos && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(Peers().find("\"" + id + "\""), std::string::npos) << id << " is still registered";
  }

  // True while `pending` stays unanswered for `window`.
  static bool StillWaiting(std::future<HttpReply>& pending, std::chrono::milliseconds window) {
    return pending.wait_for(window) == std::future_status::timeout;
  }

  std::unique_ptr<WsClient> alice_, bob_, carol_;
};

TEST_F(LaneTest, OpeningGivesAFreshRandomIdAndThePartLimit) {
  StartWith();
  HttpReply first = Open(kAlice, kBob.id);
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.Header("Content-Type"), "application/json");
  const std::string a = LaneIdOf(first);
  ASSERT_FALSE(a.empty()) << first.body;
  const std::string b = OpenLane(kAlice, kBob);
  const std::string c = OpenLane(kBob, kAlice);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
}

TEST_F(LaneTest, OpeningIsRefusedToStrangersBadBodiesAndAbsentReceivers) {
  StartWith();
  const std::string refused = R"({"refused":"receiver-not-here"})";
  struct Case {
    const char* what;
    std::string target;
    std::string body;
    int status;
    std::string reply;  // checked when not empty
  };
  const std::vector<Case> cases = {
      {"wrong token", "/peerjs/alice/other-token/lane", R"({"to":"bob"})", 401, "Unauthorized\n"},
      {"unregistered id", "/peerjs/nobody/t/lane", R"({"to":"bob"})", 401, "Unauthorized\n"},
      {"wrong key", Base(kAlice, "otherkey"), R"({"to":"bob"})", 401, "Unauthorized\n"},
      {"not JSON", Base(kAlice), "to=bob", 400, ""},
      {"empty body", Base(kAlice), "", 400, ""},
      {"array", Base(kAlice), R"(["bob"])", 400, ""},
      {"no to", Base(kAlice), R"({"peer":"bob"})", 400, ""},
      {"to not a string", Base(kAlice), R"({"to":7})", 400, ""},
      {"never connected", Base(kAlice), R"({"to":"dave"})", 404, refused},
      {"the sender itself", Base(kAlice), R"({"to":"alice"})", 404, refused},
  };
  for (const Case& c : cases) {
    HttpReply r = Request("POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.what;
    }
  }
  // A receiver that has gone is not here either.
  Leave(*carol_, kCarol.id);
  HttpReply gone = Open(kAlice, kCarol.id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, refused);
  EXPECT_EQ(gone.Header("Content-Type"), "application/json");
}

TEST_F(LaneTest, FourOpenLanesPerSenderAndEndedOnesMakeRoom) {
  StartWith();
  std::vector<std::string> lanes;
  for (int i = 0; i < 4; ++i) lanes.push_back(OpenLane(kAlice, i % 2 ? kBob : kCarol));
  HttpReply fifth = Open(kAlice, kBob.id);
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(fifth.body, R"({"refused":"too-many-lanes"})");
  // The limit is the sender's: others still open lanes, also to alice.
  OpenLane(kBob, kAlice);
  // A lane that ended counts no more, however it ended.
  EXPECT_EQ(End(kBob, lanes[1]).status, 204);
  OpenLane(kAlice, kBob);
  EXPECT_EQ(Open(kAlice, kBob.id).status, 429);
}

TEST_F(LaneTest, SixtyFourOpenLanesInAll) {
  StartWith();
  std::vector<std::unique_ptr<WsClient>> senders;
  for (int s = 0; s < 16; ++s) {
    const Side side{"sender" + std::to_string(s), "t"};
    senders.push_back(Join(side.id, side.token));
    for (int i = 0; i < 4; ++i) OpenLane(side, kBob);
  }
  // Carol has opened none, yet the server is full.
  HttpReply r = Open(kCarol, kBob.id);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, R"({"refused":"too-many-lanes"})");
  // A sender leaving ends its four lanes and frees their places.
  Leave(*senders[3], "sender3");
  for (int i = 0; i < 4; ++i) OpenLane(kCarol, kBob);
  EXPECT_EQ(Open(kAlice, kBob.id).status, 429);
}

TEST_F(LaneTest, PartsArriveByteForByteInOrder) {
  StartWith();
  const std::string lane = OpenLane();
  const std::vector<std::string> parts = {BinaryPart(kPartLimit, 1), std::string(1, '\0'),
                                          BinaryPart(70000, 3), BinaryPart(kPartLimit - 1, 4)};
  // Two uploads in flight at a time.
  std::vector<std::future<HttpReply>> uploads;
  uploads.push_back(PutLater(kAlice, lane, 0, parts[0]));
  uploads.push_back(PutLater(kAlice, lane, 1, parts[1]));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    HttpReply got = Take(kBob, lane, i);
    ASSERT_EQ(got.status, 200) << "part " << i << ": " << got.body;
    EXPECT_TRUE(got.body == parts[i]) << "part " << i << " differs; " << got.body.size()
                                      << " bytes instead of " << parts[i].size();
    EXPECT_EQ(got.Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(got.Header("Cache-Control"), "no-store");
    HttpReply done = uploads[i].get();
    EXPECT_EQ(done.status, 204) << "part " << i << ": " << done.body;
    if (i + 2 < parts.size()) uploads.push_back(PutLater(kAlice, lane, i + 2, parts[i + 2]));
  }
  // Over the request-body limit: refused before the lane sees it.
  EXPECT_EQ(Put(kAlice, lane, parts.size(), std::string(kPartLimit + 1, 'x')).status, 413);
}

TEST_F(LaneTest, UploadsAndTakesOfTheWindowMeetInAnyOrderAndAnUploadWaitsForItsTake) {
  StartWith();
  const std::string lane = OpenLane();
  // Four uploads in flight may overtake each other on their way, and so may
  // four takes.
  std::vector<std::future<HttpReply>> uploads;
  for (uint64_t i : {3, 1, 0, 2})
    uploads.push_back(PutLater(kAlice, lane, i, "part " + std::to_string(i)));
  for (auto& upload : uploads) EXPECT_TRUE(StillWaiting(upload, 100ms));
  // The lane holds four; a fifth upload is not held, nor one of them again.
  EXPECT_EQ(Put(kAlice, lane, 4, "four").status, 409);
  EXPECT_EQ(Put(kAlice, lane, 1, "one again").status, 409);

  HttpReply second = Take(kBob, lane, 1);
  EXPECT_EQ(second.body, "part 1");
  EXPECT_EQ(uploads[1].get().status, 204);
  // Part 0 is not taken yet: the window has not moved.
  EXPECT_EQ(Put(kAlice, lane, 4, "four").status, 409);
  std::vector<std::future<HttpReply>> takes;
  for (uint64_t i : {3, 0, 2}) takes.push_back(TakeLater(kBob, lane, i));
  for (std::size_t k = 0; k < takes.size(); ++k) {
    HttpReply got = takes[k].get();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "part " + std::to_string(std::vector<int>{3, 0, 2}[k]));
  }
  for (std::size_t k : {0, 2, 3}) EXPECT_EQ(uploads[k].get().status, 204) << k;
  // All four taken: the window is 4 to 7.
  auto upload = PutLater(kAlice, lane, 7, "seven");
  EXPECT_EQ(Take(kBob, lane, 7).body, "seven");
  EXPECT_EQ(upload.get().status, 204);
  EXPECT_EQ(Put(kAlice, lane, 8, "eight").status, 409);
}

// Answered when taken, however long that is: not cut by the connection's
// write timeout (10 s) while the lane lives.
TEST_F(LaneTest, AnUploadHeldLongerThanTheWriteTimeoutIsStillAnswered) {
  StartWith();
  const std::string lane = OpenLane();
  auto upload = PutLater(kAlice, lane, 0, "patient");
  EXPECT_TRUE(StillWaiting(upload, 11s));
  HttpReply got = Take(kBob, lane, 0);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "patient");
  HttpReply answered = upload.get();
  EXPECT_FALSE(answered.ec) << answered.ec.message();
  EXPECT_EQ(answered.status, 204);
}

// The server stopping ends every lane, and what waits on one hears it
// before the connections close.
TEST_F(LaneTest, AtStopWhatWaitsOnALaneGets410) {
  StartWith();
  const std::string held = OpenLane();
  const std::string quiet = OpenLane();
  // A whole window each way, so that a reply lost as the process ends shows.
  std::vector<std::future<HttpReply>> waiting;
  for (uint64_t i = 0; i < 4; ++i) {
    waiting.push_back(PutLater(kAlice, held, i, "never taken"));
    waiting.push_back(TakeLater(kBob, quiet, i));
  }
  for (auto& w : waiting) EXPECT_TRUE(StillWaiting(w, 50ms));
  ASSERT_TRUE(server_->Signal(SIGTERM));
  for (auto& w : waiting) {
    HttpReply r = w.get();
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.status, 410) << r.body;
  }
}

TEST_F(LaneTest, RequestsThatDoNotFitTheLaneAreRefused) {
  StartWith();
  const std::string lane = OpenLane();
  const std::string unknown(64, 'a');
  struct Case {
    const char* what;
    const char* method;
    std::string target;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"receiver uploads", "POST", PartPath(kBob, lane, "0"), "x", 403},
      {"outsider uploads", "POST", PartPath(kCarol, lane, "0"), "x", 403},
      {"sender takes", "GET", PartPath(kAlice, lane, "0"), "", 403},
      {"outsider takes", "GET", PartPath(kCarol, lane, "0"), "", 403},
      {"outsider ends", "POST", Base(kCarol) + "/" + lane + "/end", "", 403},
      {"unknown lane upload", "POST", PartPath(kAlice, unknown, "0"), "x", 404},
      {"unknown lane take", "GET", PartPath(kBob, unknown, "0"), "", 404},
      {"unknown lane end", "POST", Base(kBob) + "/" + unknown + "/end", "", 404},
      {"upload past the window", "POST", PartPath(kAlice, lane, "4"), "x", 409},
      {"take past the window", "GET", PartPath(kBob, lane, "4"), "", 409},
      {"empty part", "POST", PartPath(kAlice, lane, "0"), "", 400},
      {"negative index", "POST", PartPath(kAlice, lane, "-1"), "x", 400},
      {"index over 32 bits", "POST", PartPath(kAlice, lane, "4294967296"), "x", 400},
      {"leading zero", "POST", PartPath(kAlice, lane, "00"), "x", 400},
      {"not a number", "GET", PartPath(kBob, lane, "first"), "", 400},
      {"unregistered id", "GET", "/peerjs/dave/t/lane/" + lane + "/0", "", 401},
      {"wrong token", "GET", "/peerjs/bob/other-token/lane/" + lane + "/0", "", 401},
  };
  for (const Case& c : cases) {
    HttpReply r = Request(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
  }
  // None of it disturbed the lane.
  auto upload = PutLater(kAlice, lane, 0, "first");
  EXPECT_EQ(Take(kBob, lane, 0).body, "first");
  EXPECT_EQ(upload.get().status, 204);
  // A part once taken is not in the window any more.
  EXPECT_EQ(Take(kBob, lane, 0).status, 409);
  EXPECT_EQ(Put(kAlice, lane, 0, "again").status, 409);
}

TEST_F(LaneTest, AWaitingTakeGetsThePartAsItComesOrIsToldToAskAgain) {
  StartWith();
  const std::string lane = OpenLane();
  auto waiting = TakeLater(kBob, lane, 0);
  EXPECT_TRUE(StillWaiting(waiting, 500ms));
  EXPECT_EQ(Put(kAlice, lane, 0, "arrived", kLongPoll).status, 204);
  HttpReply got = waiting.get();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "arrived");

  // Nothing comes: the server answers before the connection's own timeout
  // would cut it, and the lane goes on.
  const auto start = Clock::now();
  HttpReply empty = Take(kBob, lane, 1);
  EXPECT_FALSE(empty.ec) << empty.ec.message();
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.body, "");
  EXPECT_GE(Clock::now() - start, 3s);
  auto upload = PutLater(kAlice, lane, 1, "later");
  EXPECT_EQ(Take(kBob, lane, 1).body, "later");
  EXPECT_EQ(upload.get().status, 204);

  // Asking again while a request waits: the older one is told to ask again.
  auto older = TakeLater(kBob, lane, 2);
  EXPECT_TRUE(StillWaiting(older, 300ms));
  auto newer = TakeLater(kBob, lane, 2);
  EXPECT_EQ(older.get().status, 204);
  EXPECT_EQ(Put(kAlice, lane, 2, "third", kLongPoll).status, 204);
  EXPECT_EQ(newer.get().body, "third");
}

// Ending by either side, and what the lane answers afterwards.
TEST_F(LaneTest, EitherSideEndsTheLaneAndWhatWaitsOnItGets410) {
  StartWith();
  for (const Side& ender : {kAlice, kBob}) {
    SCOPED_TRACE(ender.id);
    const std::string held = OpenLane();
    auto upload = PutLater(kAlice, held, 0, "never taken");
    const std::string quiet = OpenLane();
    auto take = TakeLater(kBob, quiet, 0);
    EXPECT_TRUE(StillWaiting(upload, 300ms));
    EXPECT_TRUE(StillWaiting(take, 10ms));

    EXPECT_EQ(End(ender, held).status, 204);
    EXPECT_EQ(upload.get().status, 410);
    EXPECT_TRUE(StillWaiting(take, 10ms));  // another lane
    EXPECT_EQ(End(ender, quiet).status, 204);
    EXPECT_EQ(take.get().status, 410);

    // Ended: 410 to every side's request, ending again is no error.
    EXPECT_EQ(Take(kBob, held, 0).status, 410);
    EXPECT_EQ(Put(kAlice, held, 1, "x").status, 410);
    EXPECT_EQ(End(ender.id == kAlice.id ? kBob : kAlice, held).status, 204);
    EXPECT_EQ(End(kCarol, held).status, 403);
  }
}

// A client leaving the server ends its lanes, whichever way it leaves.
TEST_F(LaneTest, AClientLeavingEndsItsLanes) {
  struct Case {
    const char* what;
    bool receiverLeaves;
    std::function<void(WsClient&)> leave;
  };
  const std::vector<Case> cases = {
      {"receiver closes its socket", true, [](WsClient& ws) { ws.SendClose(1000); }},
      {"sender closes its socket", false, [](WsClient& ws) { ws.SendClose(1000); }},
      {"sender sends LEAVE", false, [](WsClient& ws) { ws.SendText(R"({"type":"LEAVE"})"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartWith();
    const std::string lane = OpenLane();
    // What the side that stays has waiting.
    auto waiting = c.receiverLeaves ? PutLater(kAlice, lane, 0, "part") : TakeLater(kBob, lane, 0);
    EXPECT_TRUE(StillWaiting(waiting, 300ms));
    c.leave(c.receiverLeaves ? *bob_ : *alice_);
    EXPECT_EQ(waiting.get().status, 410);
    if (c.receiverLeaves) {
      EXPECT_EQ(Put(kAlice, lane, 1, "x").status, 410);
    } else {
      EXPECT_EQ(Take(kBob, lane, 0).status, 410);
    }
    server_.reset();
  }
}

TEST_F(LaneTest, ALaneWithoutPartsMovingEndsAfterTheTimeoutAndIsForgottenLater) {
  StartWith({{"PEER_LANETIMEOUT", "1500"}});
  // Parts moving keep a lane open past the timeout.
  const std::string busy = OpenLane();
  for (uint64_t i = 0; i < 5; ++i) {
    auto upload = PutLater(kAlice, busy, i, "part " + std::to_string(i));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Take(kBob, busy, i).status, 200) << i;
    EXPECT_EQ(upload.get().status, 204) << i;
  }

  const std::string idle = OpenLane();
  const auto start = Clock::now();
  // An upload nobody takes is no movement.
  HttpReply stuck = Put(kAlice, idle, 0, "stuck", kLongPoll);
  EXPECT_EQ(stuck.status, 410);
  EXPECT_GE(Clock::now() - start, 1500ms);
  EXPECT_EQ(Take(kBob, idle, 0).status, 410);
  // Remembered as ended for about the timeout, then unknown.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Take(kBob, idle, 0).status, 404);
  EXPECT_EQ(End(kAlice, idle).status, 404);
}

class LaneTlsTest : public LaneTest {
 protected:
  HttpReply Request(std::string_view method, const std::string& target, std::string_view body,
                    std::chrono::milliseconds timeout) override {
    return HttpsRequest(port_, *client_, method, target, {}, body, timeout);
  }

  TlsFiles files_;
  std::optional<boost::asio::ssl::context> client_;
};

TEST_F(LaneTlsTest, PartsMoveOverHttps) {
  dir_ = MakeTempDir();
  files_ = WriteSelfSignedCertificate(dir_);
  ASSERT_FALSE(files_.certPath.empty());
  client_.emplace(TrustingClientContext(files_.certPath));
  StartServer({{"PEER_TLSCERT", files_.certPath}, {"PEER_TLSKEY", files_.keyPath}});
  // The signalling sockets need not speak TLS for this: the lane only asks
  // that both ids are registered. They do here, as a page's would.
  auto alice = std::make_unique<WsClient>(*client_);
  ASSERT_FALSE(alice->Connect(port_, Target(kAlice.id, kAlice.token)));
  ASSERT_EQ(alice->Read().data, kOpen);
  auto bob = std::make_unique<WsClient>(*client_);
  ASSERT_FALSE(bob->Connect(port_, Target(kBob.id, kBob.token)));
  ASSERT_EQ(bob->Read().data, kOpen);

  const std::string lane = OpenLane();
  const std::string part = BinaryPart(kPartLimit, 9);
  auto upload = PutLater(kAlice, lane, 0, part);
  HttpReply got = Take(kBob, lane, 0);
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == part) << got.body.size() << " bytes";
  EXPECT_EQ(upload.get().status, 204);
  EXPECT_EQ(End(kBob, lane).status, 204);
}

}  // namespace
}  // namespace vantri::testing
