#pragma once
// A TCP proxy on a free loopback port to another loopback port, which a test
// can cut: while cut, it closes every connection through it and every new
// one at once, as a network that drops a node would.
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vantri::testing {

class TcpProxy {
 public:
  explicit TcpProxy(int upstreamPort);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  // 0 when it could not listen.
  int port() const { return port_; }
  void Cut() { cut_ = true; }
  void Restore() { cut_ = false; }

 private:
  void run();

  const int upstream_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> cut_{false};
  std::atomic<bool> stop_{false};
  std::vector<std::pair<int, int>> pairs_;  // client, upstream; on the proxy's thread only
  std::thread thread_;
};

}  // namespace vantri::testing
