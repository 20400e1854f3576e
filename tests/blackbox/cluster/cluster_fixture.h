#pragma once
// A real redis-server on a free loopback port (scratch directory, no
// persistence) and several real nodes of one realm on top of it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/redis_server.h"
#include "support/server_process.h"
#include "support/ws_client.h"

namespace vantri::testing {

inline const std::string kClusterOpen =
    "{\"type\":\"OPEN\",\"payload\":{\"type\":\"\",\"connectionId\":\"\"},\"src\":\"\"}\n";

inline std::string Notice(const std::string& type, const std::string& src, const std::string& dst) {
  return "{\"type\":\"" + type + "\",\"payload\":{\"type\":\"\",\"connectionId\":\"\"},\"src\":\"" +
         src + "\",\"dst\":\"" + dst + "\"}\n";
}

inline std::string OfferTo(const std::string& dst, const std::string& connectionId = "c1") {
  return R"({"type":"OFFER","dst":")" + dst + R"(","payload":{"type":"data","connectionId":")" +
         connectionId + R"("}})";
}

inline std::string OfferFrom(const std::string& src, const std::string& dst,
                             const std::string& connectionId = "c1") {
  return R"({"type":"OFFER","payload":{"type":"data","connectionId":")" + connectionId +
         R"("},"src":")" + src + R"(","dst":")" + dst + "\"}\n";
}

// The ids of a JSON array of strings without escapes, sorted.
inline std::vector<std::string> IdsOf(const std::string& json) {
  std::vector<std::string> ids;
  std::size_t i = 0;
  while ((i = json.find('"', i)) != std::string::npos) {
    const std::size_t end = json.find('"', i + 1);
    if (end == std::string::npos) break;
    ids.push_back(json.substr(i + 1, end - i - 1));
    i = end + 1;
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(redis_.Start()); }
  void TearDown() override {
    nodes_.clear();
    for (auto& dir : dirs_) RemoveTree(dir);
  }

  // Starts `count` nodes on the shared Redis with these variables on top.
  void StartNodes(int count, const Env& extra = {}) {
    for (int i = 0; i < count; ++i) StartNode(extra, true);
  }

  // One more node; `clustered` false leaves out the Cluster option.
  void StartNode(const Env& extra, bool clustered) {
    dirs_.push_back(MakeTempDir());
    const int port = FindFreePort();
    ASSERT_GT(port, 0);
    Env env = {{"PEER_PORT", std::to_string(port)},
               {"PEER_HOST", "127.0.0.1"},
               {"PEER_LOGLEVEL", "debug"},
               {"VANTRI_NOTICE_ADDR", "127.0.0.1:1"}};
    if (clustered) env.emplace_back("PEER_CLUSTER", redis_.Url());
    for (const auto& kv : extra) env.push_back(kv);
    auto node = ServerProcess::Start(ServerBinary(), dirs_.back(), env);
    ASSERT_TRUE(node);
    ASSERT_TRUE(node->WaitForStderr("Server started listening", std::chrono::seconds(15)))
        << "stdout: " << node->Stdout() << "\nstderr: " << node->Stderr();
    nodes_.push_back(std::move(node));
    ports_.push_back(port);
  }

  static std::string Target(const std::string& id, const std::string& token) {
    return "/peerjs?key=peerjs&id=" + id + "&token=" + token;
  }

  // A client registered on node `n`, greeted with OPEN.
  std::unique_ptr<WsClient> Join(int n, const std::string& id, const std::string& token = "tok") {
    auto c = std::make_unique<WsClient>();
    auto ec = c->Connect(ports_[n], Target(id, token));
    EXPECT_FALSE(ec) << ec.message();
    auto f = c->Read();
    EXPECT_EQ(f.data, kClusterOpen) << f.ec.message();
    return c;
  }

  std::vector<std::string> Peers(int n) {
    return IdsOf(HttpRequest(ports_[n], "GET", "/peerjs/peers").body);
  }

  // Polls `done` every 50 ms until it holds or `within` passes.
  template <class F>
  static bool Eventually(F done, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  RedisServer redis_;
  std::vector<std::string> dirs_;
  std::vector<int> ports_;
  std::vector<std::unique_ptr<ServerProcess>> nodes_;
};

}  // namespace vantri::testing
