#pragma once
// Starts the real server on a free loopback port in a fresh working
// directory and talks to it with real clients.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/server_process.h"
#include "support/ws_client.h"

namespace vantri::testing {

inline const std::string kOpen =
    "{\"type\":\"OPEN\",\"payload\":{\"type\":\"\",\"connectionId\":\"\"},\"src\":\"\"}\n";

inline std::string ErrorFrame(const std::string& msg) {
  return "{\"type\":\"ERROR\",\"payload\":{\"type\":\"\",\"connectionId\":\"\",\"msg\":\"" + msg +
         "\"},\"src\":\"\"}\n";
}

inline std::string NoticeFrame(const std::string& type, const std::string& src,
                               const std::string& dst) {
  return "{\"type\":\"" + type + "\",\"payload\":{\"type\":\"\",\"connectionId\":\"\"},\"src\":\"" +
         src + "\",\"dst\":\"" + dst + "\"}\n";
}

class ServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    server_.reset();
    RemoveTree(dir_);
  }

  // Starts the server with these variables on top of a free port, `host`
  // and log level debug, and waits for its start-up line.
  void StartServer(Env extra = {}, const std::string& host = "127.0.0.1") {
    if (dir_.empty()) dir_ = MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    port_ = FindFreePort();
    ASSERT_GT(port_, 0);
    Env env = {{"PEER_PORT", std::to_string(port_)},
               {"PEER_HOST", host},
               {"PEER_LOGLEVEL", "debug"},
               // No notice service is reachable here.
               {"VANTRI_NOTICE_ADDR", "127.0.0.1:1"}};
    for (auto& kv : extra) env.push_back(kv);
    server_ = ServerProcess::Start(ServerBinary(), dir_, env);
    ASSERT_TRUE(server_);
    ASSERT_TRUE(server_->WaitForStderr("Server started listening", std::chrono::seconds(10)))
        << "stdout: " << server_->Stdout() << "\nstderr: " << server_->Stderr();
  }

  static std::string Target(const std::string& id, const std::string& token,
                            const std::string& key = "peerjs") {
    return "/peerjs?key=" + key + "&id=" + id + "&token=" + token;
  }

  // A registered client: connected, greeted with OPEN.
  std::unique_ptr<WsClient> Join(const std::string& id, const std::string& token = "tok") {
    auto c = std::make_unique<WsClient>();
    auto ec = c->Connect(port_, Target(id, token));
    EXPECT_FALSE(ec) << ec.message();
    auto f = c->Read();
    EXPECT_FALSE(f.ec) << f.ec.message();
    EXPECT_EQ(f.data, kOpen);
    return c;
  }

  std::string Peers() { return HttpRequest(port_, "GET", "/peerjs/peers").body; }

  std::string dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace vantri::testing
