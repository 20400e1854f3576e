/*
 * Each overload returns quietly without an error, and otherwise passes the error's text to Exit,
 * which never returns.
 */
#include "base/fail.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vantri {

namespace {

[[noreturn]] void Exit(std::string_view message, std::string_view error) {
  std::string line;
  line.reserve(message.size() + error.size() + 4);
  line.append(message);
  line += ": ";
  line.append(error);
  line += " \n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed by hand, since _Exit need not write out buffered output.
  std::fflush(stdout);
  // Nothing else runs: no destructors, no exit handlers.
  std::_Exit(1);
}

}  // namespace

void fail(const std::optional<Error>& error, std::string_view message) {
  if (error) Exit(message, error->message);
}

void fail(const std::error_code& error, std::string_view message) {
  if (error) Exit(message, error.message());
}

}  // namespace vantri
