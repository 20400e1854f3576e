/*
 * Launches a child with a chosen environment and directory, captures its two output streams and
 * tracks how it ends. Start forks and gives each stream its own thread running readLoop, which
 * appends to stdout_ or stderr_ under mutex_ and signals changed_; the waiting calls sleep on
 * that. status_ stays empty until WaitExit has reaped the child or found it cannot, and Signal and
 * the destructor read it to decide whether the pid may still be signalled. It is not guarded by
 * mutex_, so Signal and WaitExit belong on one thread. The free functions supply ports, folders
 * and files for such runs.
 */
#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

extern char** environ;

namespace vantri::testing {

namespace {

// A pseudo-terminal pair, neither end becoming this process's controlling
// terminal, with output processing off so that bytes pass unchanged.
bool OpenTerminal(int& master, int& slave) {
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return false;
  const char* name = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
  slave = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  termios mode{};
  if (slave < 0 || tcgetattr(slave, &mode) != 0) {
    close(master);
    if (slave >= 0) close(slave);
    return false;
  }
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tcsetattr(slave, TCSANOW, &mode);
  return true;
}

}  // namespace

std::unique_ptr<ServerProcess> ServerProcess::Start(const std::string& binary,
                                                    const std::string& cwd, const Env& env,
                                                    StderrTo stderrTo,
                                                    const std::vector<std::string>& args) {
  // Everything the child needs is prepared before fork: only async-signal-safe
  // calls are allowed between fork and exec in a threaded process.
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    // Leaves out names starting with PEER_, so such a variable set for the test run reaches the
    // child only when env passes it.
    if (std::strncmp(*e, "PEER_", 5) != 0) envStrings.emplace_back(*e);
  }
  for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The pointers refer into envStrings, so that vector must be complete here and must not grow
  // afterwards; argv and argStrings follow the same rule.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{binary};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  int outPipe[2];
  int errPipe[2];  // [0] read by us, [1] the child's standard error
  if (pipe2(outPipe, O_CLOEXEC) != 0) return nullptr;
  const bool errOpen = stderrTo == StderrTo::Terminal ? OpenTerminal(errPipe[0], errPipe[1])
                                                      : pipe2(errPipe, O_CLOEXEC) == 0;
  if (!errOpen) {
    close(outPipe[0]);
    close(outPipe[1]);
    return nullptr;
  }

  pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
    return nullptr;
  }
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, STDIN_FILENO);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    // execve does no PATH search, and since chdir has already run, a relative binary path is
    // resolved against cwd. Reaching the next line means it failed, which the parent sees as exit
    // status 127 and not as a null from Start.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // With the parent's copies of the write ends closed, the readers reach end of file once the
  // child side lets go of them.
  close(outPipe[1]);
  close(errPipe[1]);

  std::unique_ptr<ServerProcess> p(new ServerProcess());
  p->pid_ = pid;
  p->outReader_ =
      std::thread([raw = p.get(), fd = outPipe[0]] { raw->readLoop(fd, &raw->stdout_); });
  p->errReader_ =
      std::thread([raw = p.get(), fd = errPipe[0]] { raw->readLoop(fd, &raw->stderr_); });
  return p;
}

ServerProcess::~ServerProcess() {
  if (!status_) {
    if (pid_ > 0) kill(pid_, SIGKILL);
    WaitExit(std::chrono::seconds(10));
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

void ServerProcess::readLoop(int fd, std::string* out) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file on a pipe; a Linux pseudo-terminal whose slave side has closed reports
    // an error instead, so both end the loop.
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    out->append(buf, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  --openStreams_;
  changed_.notify_all();
}

std::string ServerProcess::Stdout() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stdout_;
}

std::string ServerProcess::Stderr() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stderr_;
}

bool ServerProcess::waitFor(const std::string* stream, std::string_view needle,
                            std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    // Also stops when both streams have ended, as no more text can come; that is why the search is
    // repeated after the wait, to tell a match from an end.
    return stream->find(needle) != std::string::npos || openStreams_ == 0;
  }) && stream->find(needle) != std::string::npos;
}

bool ServerProcess::WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout) {
  return waitFor(&stdout_, needle, timeout);
}

bool ServerProcess::WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout) {
  return waitFor(&stderr_, needle, timeout);
}

bool ServerProcess::Signal(int sig) {
  if (status_ || pid_ <= 0) return false;
  return kill(pid_, sig) == 0;
}

std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      // An exit with code 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (r < 0 && errno != EINTR) {
      // waitpid failing outright, for instance because there is no such child, is recorded as -1
      // so that later calls return at once.
      status_ = -1;
      break;
    }
    // Checked after waitpid, so a zero timeout still makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The pipes close when the process (and any child holding them) is gone.
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(5), [&] { return openStreams_ == 0; });
  return status_;
}

int FindFreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = -1;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

std::string MakeTempDir() {
  namespace fs = std::filesystem;
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path dir = fs::temp_directory_path() / ("vantri-test-" + std::to_string(rd()));
    std::error_code ec;
    // create_directory returns false for a name that already exists, so a folder left by an
    // earlier run is not reused. After 100 failed tries the result is an empty string, which
    // RemoveTree ignores.
    if (fs::create_directory(dir, ec)) return dir.string();
  }
  return {};
}

void RemoveTree(const std::string& dir) {
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

void WriteFile(const std::string& path, std::string_view content) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace vantri::testing
