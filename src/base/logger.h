#pragma once
// Levelled logger. One line per message on standard error:
//   time="2024-05-01T10:20:30+09:00" level=info msg="Server started listening(9000)"
// Each component owns a Logger; all of them share the process's standard error,
// and each line goes out in a single write. Thread-safe.
#include <ctime>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/options.h"

namespace vantri {

enum class LogLevel : int {
  Panic = 0,
  Fatal = 1,
  Error = 2,
  Warning = 3,
  Info = 4,
  Debug = 5,
  Trace = 6
};

// "panic", "fatal", "error", "warn"/"warning", "info", "debug", "trace", any letter case.
std::optional<LogLevel> ParseLogLevel(std::string_view name);
// The name written in a line: "warning" for Warning.
std::string_view LogLevelName(LogLevel level);

// A key=value pair written after msg, quoted by the same rules.
struct LogField {
  std::string_view key;  // bare: letters, digits and "_"
  std::string_view value;
};

// One complete line, line feed included, with `when` rendered as local time.
std::string FormatLogLine(std::time_t when, LogLevel level, std::string_view msg,
                          std::initializer_list<LogField> fields = {});

// Where lines go. The default writes each line to fd 2 with one write call.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};
std::shared_ptr<LogSink> StderrSink();

class Logger {
 public:
  explicit Logger(LogLevel level = LogLevel::Info, std::shared_ptr<LogSink> sink = StderrSink());

  LogLevel level() const { return level_; }
  bool Enabled(LogLevel level) const { return static_cast<int>(level) <= static_cast<int>(level_); }

  // Writes the line when the level is enabled. Fatal ends the process with
  // status 1 after the line is written.
  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields = {}) const;
  void Logf(LogLevel level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));

 private:
  LogLevel level_;
  std::shared_ptr<LogSink> sink_;
};

// A logger at the options' level. An unknown level writes the fatal line
// "Cannot parse log level <text>" and ends the process with status 1.
Logger createLogger(const Options& options);
// The same with an explicit sink (tests).
Logger createLogger(const Options& options, std::shared_ptr<LogSink> sink);

}  // namespace vantri
