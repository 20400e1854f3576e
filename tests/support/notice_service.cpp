/*
 * Starts the tool as a child process, gathers what it prints and answers questions about it from
 * that text. Start writes the notice file, spawns the child with both output streams on one pipe
 * and hands the read end to a thread running readLoop. That thread appends to output_ and signals
 * changed_ under mu_, which is what Start and WaitForCalls sleep on; Calls and Output take the
 * same mutex. SetConfig and BreakConfig reach the child only by replacing the file.
 */
#include "support/notice_service.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

extern char** environ;

namespace vantri::testing {
namespace {

// Puts a backslash before each double quote or backslash, so that neither ends the YAML string
// early nor starts an escape: a"b\c becomes "a\"b\\c".
std::string yamlQuoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void writeConfig(const std::string& path, const NoticeConfig& config) {
  const std::string tmp = path + ".new";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "hint: " << yamlQuoted(config.hint) << "\n"
        << "link_url: " << yamlQuoted(config.link_url) << "\n"
        << "image_url: " << yamlQuoted(config.image_url) << "\n";
  }
  // Renamed into place so the tool never reads half a file.
  std::filesystem::rename(tmp, path);
}

int countCalls(const std::string& output) {
  int n = 0;
  for (size_t at = output.find("FetchConfig call "); at != std::string::npos;
       at = output.find("FetchConfig call ", at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace

std::unique_ptr<NoticeServiceProcess> NoticeServiceProcess::Start(const std::string& binary,
                                                                  const NoticeConfig& config,
                                                                  int port, int delayMs) {
  std::unique_ptr<NoticeServiceProcess> p(new NoticeServiceProcess());
  std::string tmpl = (std::filesystem::temp_directory_path() / "vantri-notice-svc-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return nullptr;
  p->dir_ = tmpl;
  p->configPath_ = p->dir_ + "/notice.yaml";
  writeConfig(p->configPath_, config);

  std::vector<std::string> args = {binary,
                                   "--listen",
                                   "127.0.0.1:" + std::to_string(port),
                                   "--config",
                                   p->configPath_,
                                   "--delay-ms",
                                   std::to_string(delayMs)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lose the close-on-exec flag while the pipe's own descriptors keep it,
  // so the started tool holds the pipe only as its stdout and stderr.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return nullptr;
  }
  p->pid_ = pid;
  p->reader_ = std::thread([raw = p.get(), fd = out[0]] { raw->readLoop(fd); });

  // Ready line: "notice-service listening on 127.0.0.1:PORT".
  const std::string ready = "notice-service listening on 127.0.0.1:";
  // Declared after p, so on a null return the mutex is released before the destructor of p joins
  // the reader, which needs it to finish.
  std::unique_lock lock(p->mu_);
  bool up = p->changed_.wait_for(lock, std::chrono::seconds(20), [&] {
    size_t at = p->output_.find(ready);
    // The line feed has to be there as well, since a read may stop in the middle of the port
    // number. The stoi below then ends at the first character after the digits.
    return p->eof_ || (at != std::string::npos && p->output_.find('\n', at) != std::string::npos);
  });
  size_t at = p->output_.find(ready);
  if (!up || at == std::string::npos) return nullptr;
  p->port_ = std::stoi(p->output_.substr(at + ready.size()));
  return p;
}

NoticeServiceProcess::~NoticeServiceProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Bounded: a tool that ignores SIGTERM for 5 s is killed.
    int status = 0;
    for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10'000);
    // If the loop above has already reaped the child, this call fails with -1 instead of returning
    // 0, so SIGKILL is not sent to a pid that has been given up.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (reader_.joinable()) reader_.join();
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

void NoticeServiceProcess::readLoop(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    // End of file comes only when every write end is closed, which is why Start closes its own
    // out[1] after the spawn.
    if (n <= 0) {
      eof_ = true;
      changed_.notify_all();
      break;
    }
    output_.append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
}

void NoticeServiceProcess::SetConfig(const NoticeConfig& config) {
  writeConfig(configPath_, config);
}

void NoticeServiceProcess::BreakConfig() {
  std::ofstream(configPath_ + ".new", std::ios::trunc) << "[not, a, mapping]\n";
  std::filesystem::rename(configPath_ + ".new", configPath_);
}

int NoticeServiceProcess::Calls() const {
  std::lock_guard lock(mu_);
  return countCalls(output_);
}

bool NoticeServiceProcess::WaitForCalls(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return countCalls(output_) >= n; });
}

std::string NoticeServiceProcess::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

}  // namespace vantri::testing
