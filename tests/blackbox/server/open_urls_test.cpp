// The lines that say where to open the page, and the QR code on a terminal,
// as the real binary writes them after its start-up line.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>

#include <boost/json/parse.hpp>

#include "console/qr_text.h"
#include "server_fixture.h"

namespace vantri::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;
using tcp = boost::asio::ip::tcp;

// This machine's addresses that another device could use, found here
// independently of the server: interfaces up and running, not loopback, and
// no IPv6 link-local addresses.
struct MachineAddresses {
  std::vector<std::string> v4;
  // Already in brackets, such as [fd00::2], so both lists can be put into a URL the same way.
  std::vector<std::string> v6;
};

// A failed lookup gives two empty lists, which the tests treat like a machine without a network
// address.
MachineAddresses ListMachineAddresses() {
  MachineAddresses found;
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return found;
  for (const ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
    // An interface without an address has a null ifa_addr, so this must be tested before sa_family
    // is read.
    if (ifa->ifa_addr == nullptr || (ifa->ifa_flags & IFF_LOOPBACK) != 0 ||
        (ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_RUNNING) == 0) {
      continue;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const in_addr a = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
      if ((ntohl(a.s_addr) >> 24) == 127) continue;
      inet_ntop(AF_INET, &a, text, sizeof text);
      // The same address may be reported for two interfaces. A repeat has to go, because
      // UnorderedElementsAreArray counts duplicates and would expect the URL twice.
      if (std::find(found.v4.begin(), found.v4.end(), text) == found.v4.end()) {
        found.v4.emplace_back(text);
      }
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const in6_addr a = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_V4MAPPED(&a)) {
        continue;
      }
      inet_ntop(AF_INET6, &a, text, sizeof text);
      // The brackets keep the colons of the address apart from the one before the port.
      const std::string url = std::string("[") + text + "]";
      if (std::find(found.v6.begin(), found.v6.end(), url) == found.v6.end()) {
        found.v6.push_back(url);
      }
    }
  }
  freeifaddrs(head);
  return found;
}

// The newline that ends the text does not produce an extra empty line, while blank lines in
// between are kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The msg values of the lines that follow the start-up line, up to the stop line.
std::vector<std::string> MessagesAfterStart(const std::string& stderrText) {
  // The value runs to the first unescaped quote: a backslash is consumed together with the
  // character after it, so \" inside a message does not end it. The captured text keeps its
  // backslashes.
  static const std::regex kMsg("msg=\"((?:[^\"\\\\]|\\\\.)*)\"");
  std::vector<std::string> messages;
  bool started = false;
  for (const std::string& line : Lines(stderrText)) {
    std::smatch m;
    // Lines without a msg field, such as the rows of a QR code, are passed over.
    if (!std::regex_search(line, m, kMsg)) continue;
    const std::string msg = m[1];
    if (msg.rfind("Server started listening(", 0) == 0) {
      started = true;
    } else if (msg == "Server stopped") {
      break;
    } else if (started) {
      messages.push_back(msg);
    }
  }
  return messages;
}

// "http://192.0.2.2:9000/" → 192.0.2.2 and 9000; "http://[fd00::2]:9000/" likewise.
std::optional<tcp::endpoint> EndpointOf(const std::string& url) {
  // The whole string must match, including the final slash. Brackets are optional and stay outside
  // the first group, because make_address takes an IPv6 address without them.
  static const std::regex kUrl(R"(^http://\[?([0-9A-Fa-f:.]+)\]?:(\d+)/$)");
  std::smatch m;
  if (!std::regex_match(url, m, kUrl)) return std::nullopt;
  boost::system::error_code ec;
  // The pattern checks only which characters occur; text such as 1.2.3.4.5 passes it and is turned
  // down here.
  const auto address = boost::asio::ip::make_address(m[1].str(), ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(std::stoi(m[2])));
}

std::string UrlOf(const std::string& openMessage) {
  static const std::regex kOpen("^Open (\\S+) on ");
  std::smatch m;
  return std::regex_search(openMessage, m, kOpen) ? m[1].str() : "";
}

// Unlike ServerTest, this fixture leaves host and port to the test and lets standard error be a
// terminal. The usual order is Start, a wait for the address lines, requests to them, then
// StopAndCollect. server_ is kept after the stop so that its output can still be read.
class OpenUrlsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The process goes first, as the directory is its working directory.
    server_.reset();
    RemoveTree(dir_);
  }

  // Starts the server and waits for its start-up line.
  void Start(Env env, StderrTo stderrTo = StderrTo::Pipe) {
    // Tests that write a peer.yaml set dir_ beforehand; the others get a new directory on their
    // first Start.
    if (dir_.empty()) dir_ = MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    env.emplace_back("VANTRI_NOTICE_ADDR", "127.0.0.1:1");
    server_ = ServerProcess::Start(ServerBinary(), dir_, env, stderrTo);
    ASSERT_TRUE(server_);
    ASSERT_TRUE(server_->WaitForStderr("Server started listening", 10s)) << server_->Stderr();
  }

  // Stops the server and returns what follows its start-up line.
  std::vector<std::string> StopAndCollect() {
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns one.
    EXPECT_TRUE(server_->Signal(SIGINT));
    const auto status = server_->WaitExit(10s);
    // Comparing with a filled optional also fails when there is no exit status within the time
    // limit.
    EXPECT_EQ(status, std::optional<int>(0)) << server_->Stderr();
    return MessagesAfterStart(server_->Stderr());
  }

  // The request goes to the address named in the URL and not to loopback, so it shows that the
  // server really listens there.
  void ExpectOpensThePage(const std::string& url) {
    SCOPED_TRACE(url);
    const std::optional<tcp::endpoint> to = EndpointOf(url);
    ASSERT_TRUE(to);
    const HttpReply reply = HttpRequest(*to, "GET", "/");
    EXPECT_EQ(reply.status, 200) << reply.ec.message();
    EXPECT_THAT(reply.body, HasSubstr("<html"));
  }

  std::string dir_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(OpenUrlsTest, ASpecificHostIsTheOnlyAddress) {
  struct Case {
    std::string host;
    std::string urlHost;
    std::string where;
  };
  std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", "on this machine only (Host is a loopback address)"},
      {"[::1]", "[::1]", "on this machine only (Host is a loopback address)"},
  };
  const MachineAddresses machine = ListMachineAddresses();
  // Without an IPv4 network address only the two loopback cases run.
  if (!machine.v4.empty()) {
    cases.push_back({machine.v4.front(), machine.v4.front(), "on the devices of this network"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const int port = FindFreePort();
    Start({{"PEER_HOST", c.host}, {"PEER_PORT", std::to_string(port)}});
    const std::string url = "http://" + c.urlHost + ":" + std::to_string(port) + "/";
    // Start returns at the start-up line, and the address line comes after it, so it needs a wait
    // of its own before the server is stopped.
    ASSERT_TRUE(server_->WaitForStderr(url, 10s)) << server_->Stderr();
    ExpectOpensThePage(url);
    // ElementsAre also fixes the count: one message and nothing else between start and stop.
    EXPECT_THAT(StopAndCollect(), ElementsAre("Open " + url + " " + c.where));
    server_.reset();
  }
}

TEST_F(OpenUrlsTest, AWildcardListsThisMachinesAddressesAndNoLoopback) {
  const MachineAddresses machine = ListMachineAddresses();
  struct Case {
    const char* name;
    std::string hostInFile;  // the configuration file can hold an empty Host
    bool ipv6;
  };
  const Case cases[] = {{"0.0.0.0: IPv4 only", "0.0.0.0", false},
                        {"empty Host: every address", "\"\"", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own peer.yaml, and Start keeps a dir_ that is already set.
    dir_ = MakeTempDir();
    const int port = FindFreePort();
    WriteFile(dir_ + "/peer.yaml",
              "host: " + c.hostInFile + "\nport: " + std::to_string(port) + "\n");
    // Host and port are not passed as variables, so the values under test come from the file.
    Start({});

    std::vector<std::string> expected;
    for (const std::string& a : machine.v4) expected.push_back(a);
    if (c.ipv6) {
      for (const std::string& a : machine.v6) expected.push_back(a);
    }
    for (std::string& a : expected) a = "http://" + a + ":" + std::to_string(port) + "/";
    for (const std::string& url : expected) {
      ASSERT_TRUE(server_->WaitForStderr(url, 10s)) << server_->Stderr();
      ExpectOpensThePage(url);
    }
    if (expected.empty()) {
      ASSERT_TRUE(server_->WaitForStderr("No network address", 10s)) << server_->Stderr();
    }
    const std::vector<std::string> messages = StopAndCollect();

    if (expected.empty()) {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_THAT(messages[0], HasSubstr("http://127.0.0.1:" + std::to_string(port) + "/"));
    } else {
      std::vector<std::string> urls;
      for (const std::string& m : messages) {
        EXPECT_THAT(m, ::testing::EndsWith(" on the devices of this network"));
        urls.push_back(UrlOf(m));
      }
      // Order is left open here, but a missing, additional or repeated URL fails.
      EXPECT_THAT(urls, UnorderedElementsAreArray(expected));
      // IPv4 first.
      const auto firstV6 = std::find_if(urls.begin(), urls.end(),
                                        [](const std::string& u) { return u.find('[') != u.npos; });
      // From the first bracketed URL on, all must be bracketed. Without IPv6 the range is empty
      // and the check holds.
      EXPECT_TRUE(std::all_of(firstV6, urls.end(),
                              [](const std::string& u) { return u.find('[') != u.npos; }));
    }
    // Standard error is a pipe here: no code, no colours.
    EXPECT_EQ(server_->Stderr().find("\u2588"), std::string::npos);
    EXPECT_EQ(server_->Stderr().find('\x1b'), std::string::npos);
    server_.reset();
    RemoveTree(dir_);
    // Cleared so that the removed path is not taken for a prepared directory by a later Start.
    dir_.clear();
  }
}

// A page opened on this machine asks the addresses route where other devices
// can open it: the addresses the lines name, and none but a loopback Host's.
TEST_F(OpenUrlsTest, TheAddressesRouteListsTheAnnouncedAddresses) {
  const MachineAddresses machine = ListMachineAddresses();
  struct Case {
    const char* name;
    std::string hostInFile;
    bool anyAddress;
  };
  const Case cases[] = {{"every address", "\"\"", true}, {"loopback", "127.0.0.1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_ = MakeTempDir();
    const int port = FindFreePort();
    WriteFile(dir_ + "/peer.yaml",
              "host: " + c.hostInFile + "\nport: " + std::to_string(port) + "\n");
    Start({});

    std::vector<std::string> expected;
    // For a loopback Host the list stays empty, so the route has to answer with an empty array.
    if (c.anyAddress) {
      for (const std::string& a : machine.v4) expected.push_back(a);
      for (const std::string& a : machine.v6) expected.push_back(a);
    }
    for (std::string& a : expected) a = "http://" + a + ":" + std::to_string(port) + "/";
    const HttpReply reply = HttpRequest(port, "GET", "/peerjs/addresses");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Content-Type"), "application/json");
    std::vector<std::string> urls;
    // Malformed JSON makes parse throw, which GoogleTest reports as a failure of this test.
    const boost::json::value body = boost::json::parse(reply.body);
    ASSERT_TRUE(body.is_array()) << reply.body;
    for (const auto& url : body.as_array()) {
      ASSERT_TRUE(url.is_string()) << reply.body;
      urls.emplace_back(url.as_string().data(), url.as_string().size());
    }
    EXPECT_THAT(urls, UnorderedElementsAreArray(expected)) << reply.body;
    server_.reset();
    RemoveTree(dir_);
    dir_.clear();
  }
}

TEST_F(OpenUrlsTest, AFreePortIsShownAsBound) {
  // PEER_PORT=abc reads as 0: the start-up line says 0, the address the real port.
  Start({{"PEER_HOST", "127.0.0.1"}, {"PEER_PORT", "abc"}});
  // Only the part before the port can be awaited, as the port is not known in advance.
  ASSERT_TRUE(server_->WaitForStderr("Open http://127.0.0.1:", 10s)) << server_->Stderr();
  const std::string err = server_->Stderr();
  EXPECT_THAT(err, HasSubstr("msg=\"Server started listening(0)\""));
  // The server is still running, so there is no stop line and the messages are collected up to the
  // end of the text.
  const std::vector<std::string> messages = MessagesAfterStart(err);
  ASSERT_EQ(messages.size(), 1u);
  const std::optional<tcp::endpoint> to = EndpointOf(UrlOf(messages[0]));
  ASSERT_TRUE(to);
  EXPECT_NE(to->port(), 0);
  ExpectOpensThePage(UrlOf(messages[0]));
}

TEST_F(OpenUrlsTest, OnATerminalTheQrOfTheFirstAddressFollowsTheLines) {
  const MachineAddresses machine = ListMachineAddresses();
  Start({{"PEER_PORT", std::to_string(FindFreePort())}}, StderrTo::Terminal);
  // Waiting for the first message is enough, because the checks below read the output after the
  // server has exited.
  ASSERT_TRUE(server_->WaitForStderr(machine.v4.empty() ? "No network address" : "Open ", 10s))
      << server_->Stderr();
  const std::vector<std::string> messages = StopAndCollect();
  const std::string err = server_->Stderr();
  ASSERT_FALSE(messages.empty()) << err;

  // The log lines themselves stay plain on a terminal.
  for (const std::string& line : Lines(err)) {
    // Log lines are recognised by their leading time= field, which leaves the rows of the code out
    // of this check.
    if (line.rfind("time=", 0) == 0) {
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
  }
  if (machine.v4.empty()) {
    // Nothing a phone could open: no code.
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
    return;
  }
  // The expected code is drawn here from the first announced URL, so the terminal output can be
  // compared character by character.
  const std::string qr = console::TerminalQr(UrlOf(messages.front()));
  ASSERT_FALSE(qr.empty());
  // Right after the last address line, right before the stop line.
  const std::size_t lastOpen = err.rfind("on the devices of this network\"\n");
  ASSERT_NE(lastOpen, std::string::npos);
  // The search text includes the closing quote and the newline, 32 characters in all, so a match
  // at 100 puts the start of the code at 132, the first position of the next line.
  const std::size_t qrAt = lastOpen + std::string("on the devices of this network\"\n").size();
  EXPECT_EQ(err.substr(qrAt, qr.size()), qr) << err;
  // The next log line must begin exactly where the code ends, with no blank line or stray
  // character between them.
  EXPECT_EQ(err.find("time=", qrAt), qrAt + qr.size());
  EXPECT_EQ(err.find("\x1b[", qrAt + qr.size()), std::string::npos);
}

}  // namespace
}  // namespace vantri::testing
