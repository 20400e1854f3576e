// Hostile HTTP clients: slow headers, oversized requests, and path traversal
// or header injection on the image and file routes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "abuse_fixture.h"
#include "support/ws_client.h"

namespace vantri::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The highest descriptor number the process has open.
int HighestDescriptor(pid_t pid) {
  int highest = -1;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  return highest;
}

// A server that runs out of descriptors keeps its listener: clients that
// arrive meanwhile wait in the backlog and are served once descriptors are
// free again.
TEST(HttpAbuse, ListenerOutlivesRunningOutOfDescriptors) {
  if (kSanitizedBuild) {
    // UBSan checks a vtable pointer by writing it to a pipe, which it cannot
    // open then, and reports every virtual call as one on a bad pointer.
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
  }
  auto server = StartServer();
  ASSERT_TRUE(server);
  const pid_t pid = server->process->pid();
  rlimit original{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
  // No descriptor above the highest one now; the gaps below it can still be
  // taken, so there are more clients than gaps.
  const int highest = HighestDescriptor(pid);
  const int gaps = highest + 1 - OpenDescriptors(pid).value_or(highest + 1);
  const int clientCount = gaps + 4;
  const rlimit exhausted{static_cast<rlim_t>(highest + 1), original.rlim_max};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &exhausted, nullptr), 0);

  std::vector<std::unique_ptr<RawWs>> clients;
  for (int i = 0; i < clientCount; ++i) {
    clients.push_back(std::make_unique<RawWs>());
    ASSERT_TRUE(clients.back()->OpenTcp(server->port));
    ASSERT_TRUE(clients.back()->SendRaw(
        HandshakeRequest(server->port, SignalTarget("waiting-" + std::to_string(i), "tok"))));
  }
  int answered = 0;
  for (auto& c : clients) answered += c->ReadHandshakeResponse(300ms) ? 1 : 0;
  EXPECT_LE(answered, gaps) << "the limit did not bite; the test shows nothing";

  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0);
  int opened = 0;
  for (auto& c : clients) {
    if (c->HandshakeResponse().empty() && !c->ReadHandshakeResponse(5s)) continue;
    opened += c->ReadTextContaining(R"("type":"OPEN")", 5s) ? 1 : 0;
  }
  EXPECT_EQ(opened, clientCount) << "clients never served after the limit was lifted";
  ExpectFreshClientsServed(server->port, "descriptors");
}

// 500 connections that send their headers one byte a second are each cut at
// the 10-second read timeout; meanwhile normal clients register and relay.
TEST(HttpAbuse, SlowHeadersAreCutAtTheReadTimeoutWhileOthersRelay) {
  constexpr int kSlow = 500;
  auto server = StartServer();
  ASSERT_TRUE(server);
  const pid_t pid = server->process->pid();
  const int fdsBefore = OpenDescriptors(pid).value_or(-1);

  struct Slow {
    int fd = -1;
    Clock::time_point opened;
    std::optional<double> cutAfter;
  };
  std::vector<Slow> slow(kSlow);
  for (auto& s : slow) {
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(s.fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server->port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    s.opened = Clock::now();
  }

  // The slow clients: one byte of an endless header per second, and a watch
  // for the moment the server drops each of them.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string head = "GET /peerjs/peers HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    size_t sentHead = 0;
    auto nextByte = Clock::now();
    while (!stop) {
      const bool tick = Clock::now() >= nextByte;
      if (tick) nextByte += 1s;
      std::vector<pollfd> fds;
      for (auto& s : slow) {
        if (s.cutAfter) continue;
        if (tick) {
          const char byte = sentHead < head.size() ? head[sentHead] : 'a';
          ::send(s.fd, &byte, 1, MSG_NOSIGNAL);
        }
        fds.push_back(pollfd{s.fd, POLLIN | POLLRDHUP, 0});
      }
      if (tick) ++sentHead;
      if (fds.empty()) break;
      ::poll(fds.data(), fds.size(), 50);
      for (const auto& p : fds) {
        if (p.revents == 0) continue;
        auto it =
            std::find_if(slow.begin(), slow.end(), [&](const Slow& s) { return s.fd == p.fd; });
        char buf[512];
        const ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
        // Any answer or end of stream counts as being cut off.
        if (n >= 0 || (errno != EAGAIN && errno != EINTR))
          it->cutAfter = Seconds(Clock::now() - it->opened);
      }
    }
  });

  // Normal clients meanwhile: one relays to another every 100 ms, and a
  // newcomer registers every second.
  auto a = Register(server->port, "steady-a");
  auto b = Register(server->port, "steady-b");
  ASSERT_TRUE(a && b);
  int relayed = 0;
  int registered = 0;
  double worstLatency = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < 13s) {
    const auto sent = Clock::now();
    const std::string tag = "relay-" + std::to_string(relayed);
    ASSERT_TRUE(a->SendText(Offer("steady-b", tag)));
    ASSERT_TRUE(b->ReadTextContaining("\"" + tag + "\"", 5s))
        << "relay " << relayed << " lost during the slow attack";
    worstLatency = std::max(worstLatency, Seconds(Clock::now() - sent));
    ++relayed;
    if (relayed % 10 == 0) {
      ASSERT_TRUE(Register(server->port, "newcomer-" + std::to_string(registered)))
          << "registration refused";
      ++registered;
    }
    std::this_thread::sleep_for(100ms);  // pacing of the relays, not a readiness wait
  }
  // Slow clients get a little longer than the relays to be cut.
  const auto waitCut = Clock::now() + 5s;
  while (Clock::now() < waitCut &&
         std::any_of(slow.begin(), slow.end(), [](const Slow& s) { return !s.cutAfter; })) {
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  trickle.join();

  std::vector<double> cuts;
  for (const auto& s : slow) {
    if (s.cutAfter) cuts.push_back(*s.cutAfter);
    ::close(s.fd);
  }
  std::sort(cuts.begin(), cuts.end());
  ASSERT_EQ(cuts.size(), static_cast<size_t>(kSlow)) << "slow connections never cut";
  std::printf(
      "[figure] slow headers: %d connections cut after min %.2f s, median %.2f s, max %.2f s; "
      "%d relays (worst latency %.3f s) and %d registrations meanwhile; server fds %d before\n",
      kSlow, cuts.front(), cuts[cuts.size() / 2], cuts.back(), relayed, worstLatency, registered,
      fdsBefore);
  EXPECT_GE(cuts.front(), 9.0) << "cut before the 10 s read timeout";
  EXPECT_LE(cuts.back(), 14.0) << "cut long after the 10 s read timeout";
  EXPECT_LT(worstLatency, 2.0);
  ExpectFreshClientsServed(server->port, "slow");
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Headers over 1 MiB are refused by the listening server, a POST body over
// the 1 MiB cap gets 413 (also when chunked), and requests just under the
// limits are served.
TEST(HttpAbuse, OversizedHeadersAndBodiesAreRefused) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  auto sender = Register(server->port, "poster", "ptok");
  auto dest = Register(server->port, "dest");
  ASSERT_TRUE(sender && dest);

  const size_t kMiB = 1024 * 1024;
  // About `headerBytes` of headers in fields of 8 KiB each.
  auto get = [&](size_t headerBytes) {
    std::string req = "GET /peerjs/peers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (size_t i = 0; i * 8192 < headerBytes; ++i)
      req += "X-Big-" + std::to_string(i) + ": " + Repeat('h', 8180) + "\r\n";
    return req + "\r\n";
  };
  // One header field of `valueBytes`.
  auto getOneField = [&](size_t valueBytes) {
    return "GET /peerjs/peers HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: " +
           Repeat('h', valueBytes) + "\r\n\r\n";
  };
  auto post = [&](const std::string& body) {
    return "POST /peerjs/poster/ptok/offer HTTP/1.1\r\nHost: x\r\nConnection: "
           "close\r\nContent-Type: "
           "application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // An OFFER to "dest" padded to `size` bytes through its metadata.
  auto offerOfSize = [](size_t size) {
    const std::string head =
        R"({"type":"OFFER","payload":{"type":"data","connectionId":"big","metadata":")";
    const std::string tail = R"("},"dst":"dest"})";
    return head + Repeat('m', size - head.size() - tail.size()) + tail;
  };
  auto chunked = [&](size_t total) {
    std::string req =
        "POST /peerjs/poster/ptok/offer HTTP/1.1\r\nHost: x\r\nConnection: "
        "close\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string body = offerOfSize(total);
    for (size_t i = 0; i < body.size(); i += 64 * 1024) {
      const std::string part = body.substr(i, 64 * 1024);
      char len[32];
      std::snprintf(len, sizeof len, "%zx\r\n", part.size());
      req += len + part + "\r\n";
    }
    return req + "0\r\n\r\n";
  };

  enum class Want { Served, Refused, Either };
  struct Case {
    std::string name;
    std::string request;
    Want want;
    std::string refusedAs;  // when refused: a status to expect ("" = any refusal)
  };
  const std::vector<Case> cases = {
      {"headers just under 1 MiB", get(kMiB - 16 * 1024), Want::Served, ""},
      {"headers over 1 MiB", get(kMiB + 16 * 1024), Want::Refused, ""},
      {"headers of 4 MiB", get(4 * kMiB), Want::Refused, ""},
      {"body just under the cap", post(offerOfSize(kMiB - 1024)), Want::Served, ""},
      {"body one byte over the cap", post(offerOfSize(kMiB + 1)), Want::Refused, "413"},
      {"body of 8 MiB", post(offerOfSize(8 * kMiB)), Want::Refused, "413"},
      {"chunked body over the cap", chunked(2 * kMiB), Want::Refused, "413"},
      // A single field this long is past what the HTTP parser holds per field:
      // refusing it is fine, going down is not.
      {"one header field of 64 KiB", getOneField(64 * 1024), Want::Either, ""},
      {"one header field of 900 KiB", getOneField(900 * 1024), Want::Either, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = RawExchange(server->port, c.request, 20s);
    const std::string statusLine = reply.data.substr(0, reply.data.find("\r\n"));
    std::printf("[figure] %s (%zu bytes sent): %s\n", c.name.c_str(), c.request.size(),
                statusLine.empty() ? "connection closed without an answer" : statusLine.c_str());
    if (c.want == Want::Served) {
      EXPECT_EQ(statusLine, "HTTP/1.1 200 OK");
    } else if (c.want == Want::Either) {
      EXPECT_TRUE(statusLine == "HTTP/1.1 200 OK" || statusLine.rfind("HTTP/1.1 4", 0) == 0)
          << statusLine;
      EXPECT_EQ(HttpRequest(server->port, "GET", "/peerjs/peers").status, 200)
          << "server down after: " << c.name;
    } else {
      EXPECT_EQ(reply.data.find("HTTP/1.1 200"), std::string::npos);
      EXPECT_TRUE(reply.closed) << "the refused connection stays open";
      if (!c.refusedAs.empty()) {
        EXPECT_EQ(statusLine.substr(0, 12), "HTTP/1.1 " + c.refusedAs);
      }
    }
  }
  // The one body under the cap was relayed whole.
  auto big = dest->ReadTextContaining(R"("connectionId":"big")", 10s);
  ASSERT_TRUE(big.has_value());
  EXPECT_GT(big->size(), kMiB - 2048);
  EXPECT_FALSE(dest->ReadTextContaining(R"("connectionId":"big")", 500ms))
      << "a refused body was relayed";
  ExpectFreshClientsServed(server->port, "oversized");
}

// Responses as raw text: status line and headers, one per line.
struct RawResponse {
  std::string status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

RawResponse Parse(const std::string& data) {
  RawResponse r;
  const size_t headEnd = data.find("\r\n\r\n");
  const std::string head = data.substr(0, headEnd);
  r.body = headEnd == std::string::npos ? "" : data.substr(headEnd + 4);
  size_t pos = 0;
  bool first = true;
  while (pos <= head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(pos, end - pos);
    if (first) {
      r.status = line;
      first = false;
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
    } else if (!line.empty()) {
      r.headers.emplace_back(line, "");  // a broken header line
    }
    pos = end + 2;
  }
  return r;
}

// Traversal and header-injection attempts on the image and file routes open
// nothing outside public/images and the embedded tree, and forge no header.
TEST(HttpAbuse, TraversalAndInjectionOnFileRoutesOpenNothingAndForgeNoHeader) {
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "JFIF-real-image";
  auto server = StartServer({}, [&](const std::string& dir) {
    WriteFile(dir + "/public/images/real.jpg", jpeg);
    WriteFile(dir + "/canary.jpg", "CANARY-OUTSIDE");
    WriteFile(dir + "/public/canary.jpg", "CANARY-PUBLIC");
    // Read if a name is cut at a NUL byte.
    WriteFile(dir + "/public/images/a", "CANARY-TRUNCATED");
    // Exists, so that a CR LF in the requested name reaches the headers.
    WriteFile(dir + "/public/images/x\r\nX-Injected: yes.jpg", jpeg);
  });
  ASSERT_TRUE(server);

  // The control: a real image is served.
  {
    const auto ok = HttpRequest(server->port, "GET", "/public/images/real.jpg");
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(ok.Header("Content-Type").value_or(""), "image/jpeg");
    EXPECT_EQ(ok.body, jpeg);
  }

  const std::vector<std::string> targets = {
      "/public/images/..%2Fcanary.jpg",
      "/public/images/..%2F..%2Fcanary.jpg",
      "/public/images/..%5C..%5Ccanary.jpg",
      "/public/images/..%5Ccanary.jpg",
      "/public/images/%2e%2e",
      "/public/images/%2e%2e%2f%2e%2e%2fcanary.jpg",
      "/public/images/....//canary.jpg",
      "/public/images/a%00.jpg",
      "/public/images/a%00",
      "/public/images/x%0D%0AX-Injected:%20yes.jpg",
      "/public/images/real.jpg%0D%0AX-Injected:%20yes",
      "/public/images/%0D%0AX-Injected:%20yes",
      "/public/images/..%2F..%2F..%2F..%2F..%2F..%2Fetc%2Fpasswd",
      "/static/..%2F..%2Fcanary.jpg",
      "/static/%2e%2e/%2e%2e/canary.jpg",
      "/static/x%0D%0AX-Injected:%20yes",
      "/static//x%0D%0AX-Injected:%20yes",
      "/static//a?q=%0D%0AX-Injected:%20yes",
      "/%2e%2e/canary.jpg",
      "/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
      "/static/../../../../etc/passwd",
  };
  int refused = 0;
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    const auto raw = RawExchange(
        server->port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10s);
    ASSERT_FALSE(raw.data.empty()) << "no answer";
    const RawResponse r = Parse(raw.data);
    EXPECT_EQ(r.status.rfind("HTTP/1.1 ", 0), 0u) << r.status;
    EXPECT_EQ(r.status.find("HTTP/1.1 5"), std::string::npos) << r.status;
    for (const auto& [name, value] : r.headers) {
      EXPECT_STRCASENE(name.c_str(), "X-Injected") << "forged header";
      EXPECT_EQ(value.find('\r'), std::string::npos);
    }
    EXPECT_EQ(raw.data.find("CANARY"), std::string::npos)
        << "a file outside the served trees was read";
    EXPECT_EQ(raw.data.find("root:"), std::string::npos);
    if (r.status.rfind("HTTP/1.1 200", 0) != 0) ++refused;
  }
  std::printf(
      "[figure] file routes: %zu hostile targets, %d refused or redirected, none read outside\n",
      targets.size(), refused);

  // Byte ranges that make no sense are answered, not crashed on.
  const std::vector<std::string> ranges = {"bytes=99999999999999999999999-",
                                           "bytes=5-2",
                                           "bytes=-0",
                                           "bytes=-99999999999999999999",
                                           "bytes=0-0," + std::string(2000, '1') + "-",
                                           "chars=0-10"};
  for (const auto& range : ranges) {
    SCOPED_TRACE(range);
    const auto r = HttpRequest(server->port, "GET", "/", {{"Range", range}});
    EXPECT_EQ(r.ec, boost::system::error_code{});
    EXPECT_TRUE(r.status == 200 || r.status == 206 || r.status == 416 || r.status == 404)
        << r.status;
  }
  ExpectFreshClientsServed(server->port, "traversal");
}

}  // namespace
}  // namespace vantri::testing
