// Start-up failures, signals and exit status of the real binary.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "server_fixture.h"

namespace vantri::testing {
namespace {

using namespace std::chrono_literals;

// Runs the real binary as a child process and checks how it ends: exit status 0 after a signal, 1
// when start-up fails, and which output stream carries the message. SignalsStopCleanly goes
// through the inherited StartServer, which waits for the start-up line; the other tests use Run,
// which only launches the process and leaves the waiting to them. Both ways share dir_, which the
// inherited TearDown removes, while a process from Run belongs to the test that started it.
class LifecycleTest : public ServerTest {
 protected:
  std::unique_ptr<ServerProcess> Run(const Env& env) {
    // A directory the test has already filled is kept, so a peer.yaml written beforehand is the
    // one the server finds.
    if (dir_.empty()) dir_ = MakeTempDir();
    return ServerProcess::Start(ServerBinary(), dir_, env);
  }
};

TEST_F(LifecycleTest, SignalsStopCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    StartServer();
    ASSERT_TRUE(server_->Signal(sig));
    auto status = server_->WaitExit(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_NE(server_->Stderr().find("level=info msg=\"Server stopped\""), std::string::npos)
        << server_->Stderr();
    EXPECT_EQ(server_->Stdout(), "");
    server_.reset();
  }
}

TEST_F(LifecycleTest, MalformedConfigFile) {
  dir_ = MakeTempDir();
  WriteFile(dir_ + "/peer.yaml", "port: [1, 2\nkey: {\n");
  auto p = Run({{"PEER_PORT", std::to_string(FindFreePort())}});
  ASSERT_TRUE(p);
  auto status = p->WaitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(p->Stdout().rfind("Failed to read config file: While parsing config: ", 0), 0u)
      << p->Stdout();
  EXPECT_EQ(p->Stdout().substr(p->Stdout().size() - 2), " \n");
  EXPECT_EQ(p->Stderr(), "");
}

TEST_F(LifecycleTest, UnknownLogLevel) {
  auto p = Run({{"PEER_LOGLEVEL", "verbose"}, {"PEER_PORT", std::to_string(FindFreePort())}});
  ASSERT_TRUE(p);
  auto status = p->WaitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  const std::string err = p->Stderr();
  EXPECT_NE(err.find("level=fatal msg=\"Cannot parse log level verbose\""), std::string::npos)
      << err;
  // A single newline means the fatal line is all that was logged.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(p->Stdout(), "");
}

TEST_F(LifecycleTest, PortInUse) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still 0 here, so the kernel picks a free port; getsockname then writes the chosen
  // one into addr.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  auto p = Run({{"PEER_PORT", std::to_string(port)}, {"PEER_HOST", "127.0.0.1"}});
  ASSERT_TRUE(p);
  auto status = p->WaitExit(10s);
  // The listener stays open until the child has exited, so the port is taken during its whole
  // start attempt.
  close(fd);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(p->Stdout().rfind("Failed to start server: ", 0), 0u) << p->Stdout();
  EXPECT_NE(p->Stdout().find("address already in use"), std::string::npos) << p->Stdout();
  EXPECT_EQ(p->Stderr().find("Server started listening"), std::string::npos);
  EXPECT_EQ(p->Stderr().find("Server stopped"), std::string::npos);
}

TEST_F(LifecycleTest, InvalidKeyTemplateFailsStart) {
  auto p = Run({{"PEER_KEY", "{broken"}, {"PEER_PORT", std::to_string(FindFreePort())}});
  ASSERT_TRUE(p);
  auto status = p->WaitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(p->Stdout().rfind("Failed to start server: ", 0), 0u) << p->Stdout();
}

TEST_F(LifecycleTest, WarnLevelHidesInfoLines) {
  const int port = FindFreePort();
  auto p = Run(
      {{"PEER_LOGLEVEL", "WARN"}, {"PEER_PORT", std::to_string(port)}, {"PEER_HOST", "127.0.0.1"}});
  ASSERT_TRUE(p);
  bool up = false;
  // The start-up line is hidden at this level, so readiness is polled over HTTP instead, with up
  // to 100 tries 50 ms apart.
  for (int i = 0; i < 100 && !up; ++i) {
    up = HttpRequest(port, "GET", "/peerjs/peers", {}, {}, 200ms).status == 200;
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up);
  ASSERT_TRUE(p->Signal(SIGINT));
  auto status = p->WaitExit(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(p->Stderr(), "");
}

}  // namespace
}  // namespace vantri::testing
