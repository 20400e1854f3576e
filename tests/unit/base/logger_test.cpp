/*
 * Checks the text of log lines, the parsing of level names, and the logger's filtering, formatting
 * and exit on fatal messages. The line tests call FormatLogLine with a fixed time under a
 * ZoneGuard, because the stamp depends on the process's time zone. The logger tests collect output
 * in a CaptureSink, and the fatal cases run as death tests because they end the process.
 */
#include "base/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace vantri {
namespace {

// Keeps a copy of each line, as the view need not outlive the call. Writes are locked; the tests
// read `lines` without the lock, after logging on the same thread.
class CaptureSink : public LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Runs the body with TZ set, restoring it afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    // Copied before setenv, which may invalidate the pointer from getenv. When TZ was not set,
    // saved_ stays empty and the destructor removes the variable instead of leaving it blank.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

constexpr std::time_t kMay1 = 1714558830;  // 2024-05-01T10:20:30Z

TEST(LogLine, TimeIsLocalRfc3339WithTheZoneOffset) {
  // POSIX zone strings count hours west of UTC, so their sign is the reverse of the stamp's:
  // "JST-9" is +09:00 and moves 10:20:30 to 19:20:30, and "NST+3:30" moves it back to 06:50:30.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"UTC0", "2024-05-01T10:20:30Z"},
      {"JST-9", "2024-05-01T19:20:30+09:00"},
      {"NST+3:30", "2024-05-01T06:50:30-03:30"},
  };
  for (const auto& [zone, stamp] : cases) {
    ZoneGuard guard(zone);
    EXPECT_EQ(FormatLogLine(kMay1, LogLevel::Info, "Server started listening(9000)"),
              "time=\"" + stamp + "\" level=info msg=\"Server started listening(9000)\"\n")
        << zone;
  }
}

TEST(LogLine, MessageQuoting) {
  ZoneGuard guard("UTC0");
  const std::string prefix = R"(time="2024-05-01T10:20:30Z" level=warning)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"Server_stopped", " msg=Server_stopped"},
      {"abcXYZ019-./@^_+", " msg=abcXYZ019-./@^_+"},
      {"Server stopped", R"( msg="Server stopped")"},
      {"a=b", R"( msg="a=b")"},
      {"a:b", R"( msg="a:b")"},
      {R"(say "hi" \o/)", R"( msg="say \"hi\" \\o/")"},
      {"\a\b\f\n\r\t\v", R"( msg="\a\b\f\n\r\t\v")"},
      {"\x01\x1b\x7f", R"( msg="\x01\x1b\x7f")"},
      {"caf\xC3\xA9 \xE6\x97\xA5", " msg=\"caf\xC3\xA9 \xE6\x97\xA5\""},
      {"bad\xFF\xC3", R"( msg="bad\xff\xc3")"},
      {"next\xC2\x85line", R"( msg="next\u0085line")"},
  };
  for (const auto& [msg, pair] : cases) {
    EXPECT_EQ(FormatLogLine(kMay1, LogLevel::Warning, msg), prefix + pair + "\n") << msg;
  }
}

TEST(LogLine, FieldsFollowTheMessageQuotedTheSameWay) {
  ZoneGuard guard("UTC0");
  EXPECT_EQ(FormatLogLine(kMay1, LogLevel::Info, "Server started listening(9000)",
                          {{"tls_sha256", "AB:CD:0F"}}),
            R"x(time="2024-05-01T10:20:30Z" level=info msg="Server started listening(9000)")x"
            R"x( tls_sha256="AB:CD:0F")x"
            "\n");
  // Bare values stay bare, order is kept, and an empty message leaves only the fields.
  EXPECT_EQ(FormatLogLine(kMay1, LogLevel::Info, "", {{"a", "x1"}, {"b", "two words"}}),
            R"(time="2024-05-01T10:20:30Z" level=info a=x1 b="two words")"
            "\n");
}

TEST(LogLevels, NamesParseWithoutRegardToCase) {
  // The whole name has to match, so "info " with a trailing space and "warnings" are refused.
  // "warn" and "warning" are the same level, which prints as "warning".
  const std::vector<std::pair<const char*, std::optional<LogLevel>>> cases = {
      {"panic", LogLevel::Panic},  {"FATAL", LogLevel::Fatal},     {"Error", LogLevel::Error},
      {"WARN", LogLevel::Warning}, {"warning", LogLevel::Warning}, {"info", LogLevel::Info},
      {"debug", LogLevel::Debug},  {"TrAcE", LogLevel::Trace},     {"verbose", std::nullopt},
      {"", std::nullopt},          {"info ", std::nullopt},        {"warnings", std::nullopt},
  };
  for (const auto& [name, level] : cases) {
    EXPECT_EQ(ParseLogLevel(name), level) << name;
  }
  EXPECT_EQ(LogLevelName(LogLevel::Warning), "warning");
}

TEST(Logger, WritesOnlyLevelsUpToTheConfiguredOne) {
  auto sink = std::make_shared<CaptureSink>();
  Options options;
  // Error and Warning pass this level; Info, Debug and Trace must leave nothing in the sink.
  options.LogLevel = "WARN";
  const Logger log = createLogger(options, sink);
  log.Log(LogLevel::Error, "e");
  log.Log(LogLevel::Warning, "w");
  log.Log(LogLevel::Info, "Server started listening(9000)");
  log.Log(LogLevel::Debug, "d");
  log.Logf(LogLevel::Trace, "%s", "t");
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_THAT(sink->lines[0], testing::EndsWith(" level=error msg=e\n"));
  EXPECT_THAT(sink->lines[1], testing::EndsWith(" level=warning msg=w\n"));
}

TEST(Logger, LogfFormatsMessagesOfAnyLength) {
  auto sink = std::make_shared<CaptureSink>();
  const Logger log(LogLevel::Trace, sink);
  log.Logf(LogLevel::Info, "Server started listening(%d)", 9000);
  // Long enough that a small fixed formatting buffer would cut it; the closing "|7" shows that the
  // end of the message survived.
  const std::string big(5000, 'x');
  log.Logf(LogLevel::Debug, "%s|%d", big.c_str(), 7);
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_THAT(sink->lines[0],
              testing::EndsWith(R"x( level=info msg="Server started listening(9000)")x"
                                "\n"));
  EXPECT_THAT(sink->lines[1], testing::EndsWith(" level=debug msg=\"" + big + "|7\"\n"));
}

TEST(LoggerDeathTest, FatalWritesItsLineAndExitsWithOne) {
  EXPECT_EXIT(
      {
        const Logger log(LogLevel::Info, StderrSink());
        log.Log(LogLevel::Fatal, "boom");
      },
      testing::ExitedWithCode(1), testing::MatchesRegex(R"(time="[^"]+" level=fatal msg=boom\s*)"));
}

// createLogger itself ends the process on an unknown name instead of picking a default level. The
// pattern has to match the whole output, so any extra line would fail the test.
TEST(LoggerDeathTest, UnknownLevelIsOneFatalLine) {
  Options options;
  options.LogLevel = "verbose";
  EXPECT_EXIT(createLogger(options), testing::ExitedWithCode(1),
              testing::MatchesRegex(
                  R"(time="[0-9T:+-]+Z?" level=fatal msg="Cannot parse log level verbose"\s*)"));
}

}  // namespace
}  // namespace vantri
