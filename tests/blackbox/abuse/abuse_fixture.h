#pragma once
// A real server on loopback for the abuse tests, and the checks they share.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "support/hardening_clients.h"
#include "support/server_process.h"

namespace vantri::testing {

// The server under test is built like this test. Sanitizer allocators keep
// freed memory (quarantine, shadow), so resident-memory figures are printed
// but not judged in such builds; LeakSanitizer judges leaks there instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

struct RunningServer {
  std::unique_ptr<ServerProcess> process;
  std::string dir;
  int port = 0;
  ~RunningServer() {
    process.reset();
    if (!dir.empty()) RemoveTree(dir);
  }
};

// Starts the server on 127.0.0.1 and a free port in a fresh working
// directory (`prepare` may fill it first), with `env` on top.
inline std::unique_ptr<RunningServer> StartServer(
    const Env& env = {}, const std::function<void(const std::string&)>& prepare = {}) {
  auto s = std::make_unique<RunningServer>();
  s->dir = MakeTempDir();
  if (prepare) prepare(s->dir);
  s->port = FindFreePort();
  Env all{{"PEER_HOST", "127.0.0.1"}, {"PEER_PORT", std::to_string(s->port)}};
  all.insert(all.end(), env.begin(), env.end());
  s->process = ServerProcess::Start(ServerBinary(), s->dir, all);
  if (!s->process ||
      !s->process->WaitForStderr("Server started listening", std::chrono::seconds(30))) {
    ADD_FAILURE() << "server did not start; stderr:\n" << (s->process ? s->process->Stderr() : "");
    return nullptr;
  }
  return s;
}

// A signalling message from a client (the server sets "src").
inline std::string Offer(std::string_view dst, std::string_view connectionId) {
  return std::string(R"({"type":"OFFER","payload":{"type":"data","connectionId":")") +
         std::string(connectionId) + R"("},"dst":")" + std::string(dst) + R"("})";
}

// Registers a client and waits for its OPEN.
inline std::unique_ptr<RawWs> Register(int port, const std::string& id,
                                       const std::string& token = "tok") {
  auto ws = std::make_unique<RawWs>();
  if (!ws->Connect(port, SignalTarget(id, token))) {
    ADD_FAILURE() << id << ": handshake failed: " << ws->HandshakeResponse();
    return nullptr;
  }
  if (!ws->ReadTextContaining(R"("type":"OPEN")", std::chrono::seconds(10))) {
    ADD_FAILURE() << id << ": no OPEN";
    return nullptr;
  }
  return ws;
}

// After any abuse the server must still serve a newcomer end to end: two
// fresh clients register and one relays an OFFER to the other.
inline void ExpectFreshClientsServed(int port, const std::string& tag) {
  SCOPED_TRACE("fresh clients after " + tag);
  auto a = Register(port, "fresh-a-" + tag);
  auto b = Register(port, "fresh-b-" + tag);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->SendText(Offer("fresh-b-" + tag, "hello")));
  auto got = b->ReadTextContaining("hello", std::chrono::seconds(10));
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->find(R"("src":"fresh-a-)" + tag + "\""), std::string::npos) << *got;
}

}  // namespace vantri::testing
