/*
 * Drives an Emitter directly: OnLeft adds listeners, EmitLeft calls them in order on the calling
 * thread, and a callback given at construction receives the listener warnings. The last test adds
 * listeners while four threads raise the event.
 */
#include "signalling/emitter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vantri {
namespace {

TEST(Emitter, LeftWithoutListenersReturnsAtOnce) {
  Emitter emitter;
  emitter.EmitLeft(nullptr);
  emitter.EmitLeft(std::make_shared<Client>("A", "t", 0));
}

TEST(Emitter, ListenersRunInOrderOnTheRaisingThreadWithTheClient) {
  Emitter emitter;
  auto client = std::make_shared<Client>("A", "t", 0);
  std::vector<std::string> calls;
  for (const char* name : {"first", "second", "third"}) {
    // The name is captured by copy because the loop variable is gone by the time the event is
    // raised.
    emitter.OnLeft([&, name](const ClientPtr& c) {
      EXPECT_EQ(c, client);
      calls.emplace_back(name);
    });
  }
  const std::thread::id raiser = std::this_thread::get_id();
  // A default id stands for no thread, so a listener that never ran cannot match.
  std::thread::id ranOn;
  emitter.OnLeft([&](const ClientPtr&) { ranOn = std::this_thread::get_id(); });
  emitter.EmitLeft(client);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(ranOn, raiser);
}

TEST(Emitter, EleventhListenerWarnsAndIsStillAdded) {
  std::vector<std::string> warnings;
  Emitter emitter([&](std::string_view line) { warnings.emplace_back(line); });
  int calls = 0;
  for (int i = 0; i < 10; ++i) emitter.OnLeft([&](const ClientPtr&) { ++calls; });
  EXPECT_TRUE(warnings.empty());
  emitter.OnLeft([&](const ClientPtr&) { ++calls; });
  emitter.OnLeft([&](const ClientPtr&) { ++calls; });
  const std::string line =
      "Warning: event `left` has exceeded the maximum number of listeners of 10.\n";
  // The eleventh and the twelfth listener each warn, hence two lines.
  EXPECT_EQ(warnings, (std::vector<std::string>{line, line}));
  emitter.EmitLeft(nullptr);
  EXPECT_EQ(calls, 12);
}

// A listener added while another thread raises the event is called from a
// later raise on, and the raise that was under way runs what it had.
TEST(Emitter, ListenersAddedWhileRaisingFromManyThreads) {
  Emitter emitter([](std::string_view) {});
  // Atomic because listeners run on several threads at once.
  std::atomic<int> calls = 0;
  emitter.OnLeft([&](const ClientPtr&) { ++calls; });
  std::vector<std::thread> raisers;
  for (int t = 0; t < 4; ++t) {
    raisers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) emitter.EmitLeft(nullptr);
    });
  }
  for (int i = 0; i < 20; ++i) emitter.OnLeft([&](const ClientPtr&) { ++calls; });
  for (auto& raiser : raisers) raiser.join();
  const int before = calls.load();
  emitter.EmitLeft(nullptr);
  // The first listener plus the twenty added.
  EXPECT_EQ(calls.load() - before, 21);
  // The first listener saw all 800 raises; further calls depend on timing.
  EXPECT_GE(before, 4 * 200);
}

}  // namespace
}  // namespace vantri
