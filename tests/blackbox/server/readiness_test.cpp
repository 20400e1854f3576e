// Readiness and stop as a service manager sees them: sd_notify datagrams on
// the socket named by NOTIFY_SOCKET.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <cstring>

#include "server_fixture.h"

namespace vantri::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A unix datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && path.size() < sizeof addr.sun_path &&
             bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool bound() const { return bound_; }

  // The next datagram, or none within `timeout`.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

class ReadinessTest : public ServerTest {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    notify_ = std::make_unique<NotifySocket>(dir_ + "/notify");
    ASSERT_TRUE(notify_->bound());
  }
  void TearDown() override {
    notify_.reset();
    ServerTest::TearDown();
  }
  std::unique_ptr<NotifySocket> notify_;
};

TEST_F(ReadinessTest, ReadyOnceListeningAndStoppingOnTerminate) {
  const int port = FindFreePort();
  auto p = ServerProcess::Start(ServerBinary(), dir_,
                                {{"PEER_HOST", "127.0.0.1"},
                                 {"PEER_PORT", std::to_string(port)},
                                 {"VANTRI_NOTICE_ADDR", "127.0.0.1:1"},
                                 {"NOTIFY_SOCKET", dir_ + "/notify"}});
  ASSERT_TRUE(p);

  // The first word from the server is READY=1, and it comes with the status
  // that systemctl shows.
  const std::optional<std::string> ready = notify_->Receive(20s);
  ASSERT_TRUE(ready) << p->Stderr();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_EQ(*ready,
            "READY=1\nSTATUS=Open " + url + " on this machine only (Host is a loopback address)");
  // Ready means serving: the page answers at once, no retries.
  EXPECT_EQ(HttpRequest(port, "GET", "/").status, 200);
  // The start-up line was written before (it is in the pipe by now).
  EXPECT_TRUE(
      p->WaitForStderr("msg=\"Server started listening(" + std::to_string(port) + ")\"", 5s))
      << p->Stderr();
  EXPECT_FALSE(notify_->Receive(100ms)) << "more than one notification at start-up";

  ASSERT_TRUE(p->Signal(SIGTERM));
  const std::optional<std::string> stopping = notify_->Receive(10s);
  ASSERT_TRUE(stopping);
  EXPECT_EQ(*stopping, "STOPPING=1");
  EXPECT_EQ(p->WaitExit(10s), std::optional<int>(0));
  EXPECT_THAT(p->Stderr(), HasSubstr("msg=\"Server stopped\""));
  EXPECT_EQ(p->Stdout(), "");
}

TEST_F(ReadinessTest, AFailedStartIsNeverReady) {
  // The key cannot be a route: the listener does not start.
  auto p = ServerProcess::Start(ServerBinary(), dir_,
                                {{"PEER_HOST", "127.0.0.1"},
                                 {"PEER_KEY", "{broken"},
                                 {"PEER_PORT", std::to_string(FindFreePort())},
                                 {"NOTIFY_SOCKET", dir_ + "/notify"}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->WaitExit(10s), std::optional<int>(1));
  EXPECT_THAT(p->Stdout(), ::testing::StartsWith("Failed to start server: "));
  EXPECT_FALSE(notify_->Receive(0ms));
}

}  // namespace
}  // namespace vantri::testing
