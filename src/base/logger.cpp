/*
 * Writes log records as single lines of key=value pairs. Log drops what the level does not enable,
 * has FormatLogLine build the line and hands it to the sink; Logf expands its printf-style
 * arguments first and then goes through Log, so the exit on a fatal record sits in one place.
 * createLogger sets the threshold from the options. Loggers made without a sink share the one from
 * StderrSink, and with it the lock that keeps their lines whole.
 */
#include "base/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace vantri {

namespace {

// Spaces, quotes and '=' are left out, so a value holding one is quoted and cannot be mistaken for
// the start of another pair.
bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

// Length of the valid UTF-8 sequence at text[i] (a byte >= 0x80), or 0, and
// its code point.
std::size_t DecodeUtf8(std::string_view text, std::size_t i, char32_t& cp) {
  // Reading past the end gives 0, which is never a continuation byte, so a sequence cut off by the
  // end of the text fails the ordinary checks.
  const auto at = [&](std::size_t k) -> unsigned {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
  };
  const auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
  const unsigned b0 = at(0);
  // 0xC0 and 0xC1 are excluded because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(at(1))) {
    cp = ((b0 & 0x1F) << 6) | (at(1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned b1 = at(1);
    // The second byte has a narrower range after two lead bytes: 0xE0 would otherwise allow
    // overlong forms and 0xED surrogates. ED A0 80, for example, would be U+D800 and is refused
    // because A0 is above 9F.
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 >= lo && b1 <= hi && cont(at(2))) {
      cp = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (at(2) & 0x3F);
      return 3;
    }
    return 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned b1 = at(1);
    // In the same way F0 must not start an overlong form, nor F4 a code point above U+10FFFF.
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 >= lo && b1 <= hi && cont(at(2)) && cont(at(3))) {
      cp = ((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
      return 4;
    }
  }
  return 0;
}

// Writes a fixed number of digits, highest first, so 7 with two digits gives \x07.
void AppendHexEscape(std::string& out, char prefix, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Appends a value of a key=value pair: bare when it is made only of safe
// characters, else double-quoted with control characters and invalid UTF-8
// escaped so that one message always stays on one line.
void AppendValue(std::string& out, std::string_view value) {
  // An empty value is quoted, so it shows as "" and not as nothing after the '='.
  bool bare = !value.empty();
  for (const char c : value) {
    if (!IsBareChar(static_cast<unsigned char>(c))) {
      bare = false;
      break;
    }
  }
  if (bare) {
    out += value;
    return;
  }
  out += '"';
  std::size_t i = 0;
  while (i < value.size()) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      char32_t cp = 0;
      const std::size_t n = DecodeUtf8(value, i, cp);
      if (n == 0) {
        // Only one byte is consumed, so decoding resumes at the next: E2 82 41 becomes \xe2\x82A.
        AppendHexEscape(out, 'x', c, 2);
        ++i;
      } else if (cp >= 0x80 && cp <= 0x9F) {
        // These are valid UTF-8 but still control characters; U+0085, for instance, is a line
        // break to some readers.
        AppendHexEscape(out, 'u', static_cast<unsigned>(cp), 4);
        i += n;
      } else {
        out.append(value, i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          AppendHexEscape(out, 'x', c, 2);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// Borrows the descriptor: it is never closed here and must stay open as long as the sink is used.
class FdSink final : public LogSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    // One write call per line; the lock keeps lines of different loggers
    // apart even when the kernel splits a long write.
    std::lock_guard lock(mutex_);
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      // write may take only part of the line, so the loop goes on from where it stopped. An
      // interrupted call is retried; any other error drops the rest of the line silently.
      const ssize_t n = ::write(fd_, data, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  std::mutex mutex_;
};

}  // namespace

// An unknown or empty name gives none, which createLogger turns into a fatal exit.
std::optional<LogLevel> ParseLogLevel(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (lower == "panic") return LogLevel::Panic;
  if (lower == "fatal") return LogLevel::Fatal;
  if (lower == "error") return LogLevel::Error;
  if (lower == "warn" || lower == "warning") return LogLevel::Warning;
  if (lower == "info") return LogLevel::Info;
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "trace") return LogLevel::Trace;
  return std::nullopt;
}

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Panic:
      return "panic";
    case LogLevel::Fatal:
      return "fatal";
    case LogLevel::Error:
      return "error";
    case LogLevel::Warning:
      return "warning";
    case LogLevel::Info:
      return "info";
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Trace:
      return "trace";
  }
  return "unknown";
}

// A record looks like level=info msg="peer joined" id=a1 after the time. An empty message leaves
// out the msg pair altogether.
std::string FormatLogLine(std::time_t when, LogLevel level, std::string_view msg,
                          std::initializer_list<LogField> fields) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[64];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    stamp[n++] = 'Z';
  } else {
    // The sign is taken off first so that it is not printed twice: an offset of -12600 seconds is
    // 210 minutes and gives -03:30.
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    n +=
        static_cast<std::size_t>(std::snprintf(stamp + n, sizeof stamp - n, "%c%02ld:%02ld",
                                               offset < 0 ? '-' : '+', minutes / 60, minutes % 60));
  }

  std::string line;
  line.reserve(48 + msg.size());
  line += "time=\"";
  line.append(stamp, n);
  line += "\" level=";
  line += LogLevelName(level);
  if (!msg.empty()) {
    line += " msg=";
    AppendValue(line, msg);
  }
  for (const LogField& field : fields) {
    line += ' ';
    // Keys are written as they are, without quoting, so callers must pass plain words.
    line += field.key;
    line += '=';
    AppendValue(line, field.value);
  }
  line += '\n';
  return line;
}

std::shared_ptr<LogSink> StderrSink() {
  // One instance serves the whole process; with separate sinks, each would have its own mutex and
  // lines could mix.
  static const std::shared_ptr<LogSink> sink = std::make_shared<FdSink>(STDERR_FILENO);
  return sink;
}

Logger::Logger(LogLevel level, std::shared_ptr<LogSink> sink)
    : level_(level), sink_(std::move(sink)) {}

void Logger::Log(LogLevel level, std::string_view msg,
                 std::initializer_list<LogField> fields) const {
  if (Enabled(level)) sink_->Write(FormatLogLine(std::time(nullptr), level, msg, fields));
  // A fatal call means the caller cannot go on, whether or not the line is shown.
  if (level == LogLevel::Fatal) {
    // Unlike fail(), this exit runs exit handlers and static destructors.
    std::fflush(nullptr);
    std::exit(1);
  }
}

void Logger::Logf(LogLevel level, const char* fmt, ...) const {
  // A fatal call continues even when its level is disabled, because Log still has to end the
  // process.
  if (!Enabled(level) && level != LogLevel::Fatal) return;
  char small[512];
  va_list args;
  va_start(args, fmt);
  va_list again;
  // The first vsnprintf uses up args, so the second pass for long messages needs its own copy,
  // released on every path.
  va_copy(again, args);
  const int needed = std::vsnprintf(small, sizeof small, fmt, args);
  va_end(args);
  if (needed < 0) {
    va_end(again);
    Log(level, fmt);
    return;
  }
  // The count leaves out the terminating null: 511 characters still fit in the small buffer, while
  // 512 need the larger one.
  if (static_cast<std::size_t>(needed) < sizeof small) {
    va_end(again);
    Log(level, std::string_view(small, static_cast<std::size_t>(needed)));
    return;
  }
  std::vector<char> big(static_cast<std::size_t>(needed) + 1);
  std::vsnprintf(big.data(), big.size(), fmt, again);
  va_end(again);
  Log(level, std::string_view(big.data(), static_cast<std::size_t>(needed)));
}

Logger createLogger(const Options& options) { return createLogger(options, StderrSink()); }

Logger createLogger(const Options& options, std::shared_ptr<LogSink> sink) {
  const std::optional<LogLevel> level = ParseLogLevel(options.LogLevel);
  if (!level) {
    // This call does not return, so the level is dereferenced below only when it holds a value.
    Logger(LogLevel::Info, sink).Log(LogLevel::Fatal, "Cannot parse log level " + options.LogLevel);
  }
  return Logger(*level, std::move(sink));
}

}  // namespace vantri
