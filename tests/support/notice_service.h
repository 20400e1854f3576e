#pragma once
// Runs the real notice-service tool for the notice tests: a YAML notice file
// in a folder of its own, a loopback listener on a port the tool picks (or a
// given one), and a count of the FetchConfig calls it has answered, read from
// its "FetchConfig call N" lines. Stopped by its pid when destroyed.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vantri::testing {

struct NoticeConfig {
  std::string hint;
  std::string link_url;
  std::string image_url;
};

class NoticeServiceProcess {
 public:
  // Writes `config` and starts `binary` listening on 127.0.0.1:`port` (0: any
  // free port); returns once it prints its ready line, or null if it did not
  // within 20 s. `delayMs` delays every answer.
  static std::unique_ptr<NoticeServiceProcess> Start(const std::string& binary,
                                                     const NoticeConfig& config, int port = 0,
                                                     int delayMs = 0);
  ~NoticeServiceProcess();
  NoticeServiceProcess(const NoticeServiceProcess&) = delete;
  NoticeServiceProcess& operator=(const NoticeServiceProcess&) = delete;

  // "127.0.0.1:PORT".
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  // Rewrites the notice file; the tool reads it on every call.
  void SetConfig(const NoticeConfig& config);
  // Makes every following call fail with a non-OK status.
  void BreakConfig();
  int Calls() const;
  // True once at least `n` calls have been counted (already or within `timeout`).
  bool WaitForCalls(int n, std::chrono::milliseconds timeout);
  std::string Output() const;

 private:
  NoticeServiceProcess() = default;
  void readLoop(int fd);

  std::string dir_;
  std::string configPath_;
  pid_t pid_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string output_;
  bool eof_ = false;
  std::thread reader_;
};

#ifdef NOTICE_SERVICE_BINARY
inline std::string NoticeServiceBinary() { return NOTICE_SERVICE_BINARY; }
#endif

}  // namespace vantri::testing
