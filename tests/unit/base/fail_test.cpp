/*
 * Checks that fail() prints the message and the error and exits with status 1, or simply returns
 * when its argument holds no error. The exiting cases run in death-test children, which first
 * redirect standard output so that the printed text can be matched.
 */
#include "base/fail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vantri {
namespace {

// The death-test child sends its standard output to standard error, where
// the test can see it.
void StdoutToStderr() {
  // Flushed first so that text buffered earlier still goes to the old output and does not mix into
  // the matched text.
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
}

TEST(FailDeathTest, PrintsMessageAndErrorThenExitsWithoutCleanUp) {
  // Eq compares the child's entire output, so a line from the atexit handler would fail the match.
  EXPECT_EXIT(
      {
        StdoutToStderr();
        std::atexit([] { std::fputs("clean-up ran\n", stderr); });
        fail(Error{"listen tcp :9000: address already in use"}, "Failed to start server");
      },
      testing::ExitedWithCode(1),
      testing::Eq("Failed to start server: listen tcp :9000: address already in use \n"));
}

TEST(FailDeathTest, ErrorCodesAndResultsFailToo) {
  EXPECT_EXIT(
      {
        StdoutToStderr();
        fail(std::make_error_code(std::errc::address_in_use), "Failed to start server");
      },
      testing::ExitedWithCode(1), testing::Eq("Failed to start server: Address already in use \n"));
  EXPECT_EXIT(
      {
        StdoutToStderr();
        fail(Result<int>(Error{"While parsing config: bad"}), "Failed to read config file");
      },
      testing::ExitedWithCode(1),
      testing::Eq("Failed to read config file: While parsing config: bad \n"));
}

TEST(Fail, ReturnsWhenThereIsNoError) {
  fail(std::optional<Error>(), "Failed to start server");
  fail(std::error_code(), "Failed to start server");
  fail(Result<int>(5), "Failed to read config file");
  SUCCEED();
}

}  // namespace
}  // namespace vantri
