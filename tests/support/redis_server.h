#pragma once
// A real redis-server for tests: a free loopback port, a scratch directory,
// no persistence; stopped by its pid.
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/server_process.h"
#include "support/ws_client.h"

namespace vantri::testing {

class RedisServer {
 public:
  // Starts on a free port; Restart uses the same one.
  bool Start() {
    if (dir_.empty()) dir_ = MakeTempDir();
    if (port_ == 0) port_ = FindFreePort();
    process_ = ServerProcess::Start("/usr/bin/redis-server", dir_, {}, StderrTo::Pipe,
                                    {"--port", std::to_string(port_), "--bind", "127.0.0.1",
                                     "--save", "", "--appendonly", "no", "--dir", dir_});
    return process_ && process_->WaitForStdout("Ready to accept connections", kWait);
  }
  // Stops it by its pid; what it held is gone.
  void Stop() {
    if (!process_) return;
    process_->Signal(SIGKILL);
    process_->WaitExit(kWait);
    process_.reset();
  }
  bool Restart() {
    Stop();
    return Start();
  }
  ~RedisServer() {
    Stop();
    if (!dir_.empty()) RemoveTree(dir_);
  }
  int port() const { return port_; }
  std::string Url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  // Number of client connections Redis has, asked without a client library
  // (this one included).
  int ConnectedClients() const {
    auto reply = RawExchange(port_, "CLIENT LIST\r\nQUIT\r\n", kWait);
    int lines = 0;
    for (std::size_t i = 0; (i = reply.data.find("id=", i)) != std::string::npos; ++i) ++lines;
    return lines;
  }
  // The reply to one inline command, in Redis's wire format.
  std::string Command(const std::string& line) const {
    return RawExchange(port_, line + "\r\nQUIT\r\n", kWait).data;
  }

 private:
  static constexpr std::chrono::seconds kWait{10};
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> process_;
};

}  // namespace vantri::testing
