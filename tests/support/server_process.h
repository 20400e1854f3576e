#pragma once
// Runs the real server binary for black-box tests: chosen environment and
// working directory, stdout and stderr captured, waiting for a line, signals
// and the exit status. Everything is bounded in time; the destructor kills a
// process that is still running (by its pid) and reaps it.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vantri::testing {

using Env = std::vector<std::pair<std::string, std::string>>;

// Where the child's standard error goes: a pipe, or a pseudo-terminal (the
// child then sees a terminal; its output arrives unchanged, line feeds
// included, since output processing is off).
enum class StderrTo { Pipe, Terminal };

class ServerProcess {
 public:
  // Starts `binary` with `args` in `cwd`. The environment is this
  // process's, minus every PEER_* variable, plus `env`. Null when the process
  // could not be started.
  static std::unique_ptr<ServerProcess> Start(const std::string& binary, const std::string& cwd,
                                              const Env& env, StderrTo stderrTo = StderrTo::Pipe,
                                              const std::vector<std::string>& args = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Everything captured so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // True once the stream contains `needle` (already or within `timeout`).
  bool WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout);
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout);

  // Sends a signal to the process (only while it has not been reaped).
  bool Signal(int sig);

  // The exit status (0-255), or 128 + signal number for a process killed by
  // a signal; none if it is still running after `timeout`. Waits for both
  // output streams to reach end of file before returning a status, so the
  // captured text is complete.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);

 private:
  ServerProcess() = default;
  void readLoop(int fd, std::string* out);
  bool waitFor(const std::string* stream, std::string_view needle,
               std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string stdout_;
  std::string stderr_;
  int openStreams_ = 2;
  std::thread outReader_;
  std::thread errReader_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
int FindFreePort();

// A fresh empty directory under the system's temporary directory.
std::string MakeTempDir();

// Removes a directory tree made by MakeTempDir (best effort).
void RemoveTree(const std::string& dir);

// Writes `content` to `path`, creating parent directories.
void WriteFile(const std::string& path, std::string_view content);

#ifdef VANTRI_BINARY
// The server under test: $VANTRI_BINARY when set, else the one this test was built with.
inline std::string ServerBinary() {
  const char* fromEnv = std::getenv("VANTRI_BINARY");
  return fromEnv != nullptr && *fromEnv != '\0' ? fromEnv : VANTRI_BINARY;
}
#endif

}  // namespace vantri::testing
