/*
 * Runs AnnounceOpenUrls against fixed interfaces and captures its three outputs: log lines,
 * terminal text and the returned status. A Logger writes to one CaptureSink while a second sink
 * stands for the terminal, so the tests can tell which output got what. GoogleTest builds a new
 * fixture for each test, so both sinks start empty. The log level and the listening address are
 * then varied to see when the QR code is left out and when a warning replaces the addresses.
 */
#include "console/open_url_announcement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/qr_text.h"

namespace vantri::console {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
namespace ip = boost::asio::ip;

class CaptureSink : public LogSink {
 public:
  // Copies the text into a string of its own, since a string_view does not keep the caller's
  // buffer alive.
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// The part of each log line after the time.
std::vector<std::string> WithoutTime(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  // Adding one skips the space before level=. On a line without that text, find gives npos, which
  // wraps to 0, so the line is kept whole and the comparison shows it.
  for (const std::string& line : lines) out.push_back(line.substr(line.find(" level=") + 1));
  return out;
}

const std::vector<InterfaceAddress> kMachine = {
    {"lo", true, true, ip::make_address("127.0.0.1")},
    {"eth0", true, false, ip::make_address("192.168.1.23")},
    {"eth0", true, false, ip::make_address("fd00::2")},
};

ListeningOn On(const char* address, bool dualStack = false) {
  return ListeningOn{"http", ip::make_address(address), dualStack, 9000};
}

class AnnounceOpenUrlsTest : public ::testing::Test {
 protected:
  // Shared with the Logger of each test, while the fixture keeps its own reference to read the
  // lines afterwards. The terminal is passed as a plain pointer, so a value is enough there.
  std::shared_ptr<CaptureSink> log_ = std::make_shared<CaptureSink>();
  CaptureSink terminal_;
};

TEST_F(AnnounceOpenUrlsTest, OneLinePerAddressThenTheQrOfTheFirst) {
  const Logger log(LogLevel::Info, log_);
  const std::string status = AnnounceOpenUrls(log, &terminal_, On("::", true), kMachine);
  EXPECT_THAT(
      WithoutTime(log_->lines),
      ElementsAre(
          "level=info msg=\"Open http://192.168.1.23:9000/ on the devices of this network\"\n",
          "level=info msg=\"Open http://[fd00::2]:9000/ on the devices of this network\"\n"));
  EXPECT_EQ(status, "Open http://192.168.1.23:9000/ on the devices of this network");
  // Only the first URL gets a code, so the IPv6 address is in the log but not on the terminal.
  EXPECT_THAT(terminal_.lines, ElementsAre(TerminalQr("http://192.168.1.23:9000/")));
}

TEST_F(AnnounceOpenUrlsTest, NoQrWithoutATerminal) {
  const Logger log(LogLevel::Info, log_);
  AnnounceOpenUrls(log, nullptr, On("0.0.0.0"), kMachine);
  EXPECT_EQ(log_->lines.size(), 1u);
}

TEST_F(AnnounceOpenUrlsTest, NoQrWhenInfoLinesAreOff) {
  const Logger log(LogLevel::Warning, log_);
  const std::string status = AnnounceOpenUrls(log, &terminal_, On("0.0.0.0"), kMachine);
  EXPECT_TRUE(log_->lines.empty());
  EXPECT_TRUE(terminal_.lines.empty());
  // systemd's status is shown all the same.
  EXPECT_EQ(status, "Open http://192.168.1.23:9000/ on the devices of this network");
}

TEST_F(AnnounceOpenUrlsTest, ALoopbackHostIsForThisMachineAndGetsNoQr) {
  const Logger log(LogLevel::Info, log_);
  AnnounceOpenUrls(log, &terminal_, On("127.0.0.1"), kMachine);
  // The message gives the reason for the limit, and the port and scheme are those fixed in On.
  EXPECT_THAT(WithoutTime(log_->lines),
              ElementsAre("level=info msg=\"Open http://127.0.0.1:9000/ on this machine only "
                          "(Host is a loopback address)\"\n"));
  EXPECT_TRUE(terminal_.lines.empty());
}

TEST_F(AnnounceOpenUrlsTest, NoAddressSaysWhatToDo) {
  const std::vector<InterfaceAddress> loopbackOnly = {
      {"lo", true, true, ip::make_address("127.0.0.1")}};
  struct Case {
    ListeningOn listening;
    const char* localUrl;
  };
  const Case cases[] = {{On("0.0.0.0"), "http://127.0.0.1:9000/"},
                        {On("::", true), "http://127.0.0.1:9000/"},
                        {On("::", false), "http://[::1]:9000/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.localUrl);
    // The sink outlives the loop pass, so without clearing it the second case would find two
    // lines.
    log_->lines.clear();
    // At this level info lines are dropped, which shows that the missing address is reported as a
    // warning.
    const Logger log(LogLevel::Warning, log_);
    const std::string status = AnnounceOpenUrls(log, &terminal_, c.listening, loopbackOnly);
    ASSERT_EQ(log_->lines.size(), 1u);
    EXPECT_THAT(log_->lines[0], HasSubstr("level=warning msg=\"No network address for other "
                                          "devices found: connect this machine to a network"));
    EXPECT_THAT(log_->lines[0], EndsWith(std::string("open ") + c.localUrl + "\"\n"));
    EXPECT_THAT(status, HasSubstr(c.localUrl));
    EXPECT_TRUE(terminal_.lines.empty());
  }
}

}  // namespace
}  // namespace vantri::console
