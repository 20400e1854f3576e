#include "util/memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <unistd.h>

#if defined(VANTRI_JEMALLOC)
#include <jemalloc/jemalloc.h>

namespace {

std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

constexpr std::size_t kMiB = 1024 * 1024;

// The settings in memory.cpp reach jemalloc only if the server's symbol is
// the one it reads; a misspelt or unlinked one leaves its defaults silently.
TEST(ReleaseFreedMemory, JemallocRunsWithTheServersSettings) {
  bool background = false;
  std::size_t length = sizeof background;
  ASSERT_EQ(mallctl("opt.background_thread", &background, &length, nullptr, 0), 0);
  EXPECT_TRUE(background);
  ssize_t dirtyDecay = 0;
  length = sizeof dirtyDecay;
  ASSERT_EQ(mallctl("opt.dirty_decay_ms", &dirtyDecay, &length, nullptr, 0), 0);
  EXPECT_EQ(dirtyDecay, 1000);
}

// What a crowd of clients leaves behind: many small blocks, all freed, must
// go back to the system, not stay with the allocator. The purge usually does
// it at once; when jemalloc's background thread is purging the same pages at
// that moment, they go back from that thread within its one-second decay.
TEST(ReleaseFreedMemory, HandsFreedSmallBlocksBack) {
  vantri::util::ReleaseFreedMemory();
  const std::size_t before = ResidentBytes();
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < 128 * 1024; ++i) {
    blocks.emplace_back(new char[1024]);
    std::memset(blocks.back().get(), 1, 1024);
  }
  ASSERT_GT(ResidentBytes(), before + 100 * kMiB);
  blocks.clear();
  blocks.shrink_to_fit();
  vantri::util::ReleaseFreedMemory();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ResidentBytes() >= before + 16 * kMiB && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LT(ResidentBytes(), before + 16 * kMiB);
}

// The arena a block came from.
unsigned ArenaOf(void* block) {
  unsigned arena = ~0u;
  std::size_t length = sizeof arena;
  EXPECT_EQ(mallctl("arenas.lookup", &arena, &length, &block, sizeof block), 0);
  return arena;
}

// Blocks made under the guard come from an arena of their own, by `new` as
// library code calls it; nothing else does: not before, not after, not on
// other threads meanwhile. Sizes cover the thread cache's classes and a large
// block.
TEST(SeparateLongLivedAllocations, PutsOnlyThisThreadsBlocksOfItsTimeApart) {
  // One size class per round (the container's is the same or the next one
  // up, never an earlier round's): a block of the separate arena freed in one
  // round goes to this thread's cache and may come back from a plain `new` of
  // its class later, which is fine for the server, whose long-lived blocks
  // are not freed, but not for this test.
  for (std::size_t size :
       {std::size_t{0}, std::size_t{192}, std::size_t{4096}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    auto before = std::unique_ptr<char[]>(new char[size]);
    std::unique_ptr<char[]> inside;
    std::unique_ptr<char[]> nested;
    std::unique_ptr<char[]> otherThread;
    std::vector<char> container;  // std::allocator: the plain operator new
    {
      vantri::util::SeparateLongLivedAllocations longLived;
      inside.reset(new char[size]);
      container.reserve(size + 1);
      {
        vantri::util::SeparateLongLivedAllocations again;
        nested.reset(new char[size]);
      }
      std::thread([&] { otherThread.reset(new char[size]); }).join();
    }
    auto after = std::unique_ptr<char[]>(new char[size]);

    const unsigned apart = ArenaOf(inside.get());
    EXPECT_EQ(ArenaOf(container.data()), apart);
    EXPECT_EQ(ArenaOf(nested.get()), apart);
    EXPECT_NE(ArenaOf(before.get()), apart);
    EXPECT_NE(ArenaOf(otherThread.get()), apart);
    EXPECT_NE(ArenaOf(after.get()), apart);
  }
}

}  // namespace
#endif
