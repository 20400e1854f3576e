#include "util/memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(VANTRI_JEMALLOC)
#include <new>

#include <jemalloc/jemalloc.h>

// Read by jemalloc at start-up. Its background thread hands pages back a
// second after they were freed, whether or not the server allocates again;
// a purge right after a large release (below) does not wait for it.
// A connection's handlers run on whichever io thread is free, and by default
// each thread has an arena of its own: what a burst of large messages freed
// then waits out that second in as many arenas as the machine has cores (a
// 1 MB message flood held 70 MiB on 15 cores, 17 MiB with four arenas).
// Four arenas keep that independent of the core count.
extern "C" {
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0,narenas:4";
}
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vantri::util {

void ReleaseFreedMemory() {
#if defined(VANTRI_JEMALLOC)
#define VANTRI_STRINGIFY_(x) #x
#define VANTRI_STRINGIFY(x) VANTRI_STRINGIFY_(x)
  mallctl("arena." VANTRI_STRINGIFY(MALLCTL_ARENAS_ALL) ".purge", nullptr, nullptr, nullptr, 0);
#elif defined(__GLIBC__)
  malloc_trim(0);
#endif
}

#if defined(VANTRI_JEMALLOC)

namespace {

// The mallocx flags for what `operator new` allocates on this thread; 0 is
// plain malloc.
thread_local int tAllocationFlags = 0;

int LongLivedFlags() {
  static const int flags = [] {
    unsigned arena = 0;
    std::size_t length = sizeof arena;
    if (mallctl("arenas.create", &arena, &length, nullptr, 0) != 0) return 0;
    // Past the thread's cache too: blocks cached there may come from any arena.
    return static_cast<int>(MALLOCX_ARENA(arena) | MALLOCX_TCACHE_NONE);
  }();
  return flags;
}

void* Allocate(std::size_t size) noexcept {
  if (size == 0) size = 1;
  const int flags = tAllocationFlags;
  return flags == 0 ? std::malloc(size) : mallocx(size, flags);
}

void* AllocateOrThrow(std::size_t size) {
  for (;;) {
    if (void* p = Allocate(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

SeparateLongLivedAllocations::SeparateLongLivedAllocations() : previousFlags_(tAllocationFlags) {
  tAllocationFlags = LongLivedFlags();
}

SeparateLongLivedAllocations::~SeparateLongLivedAllocations() { tAllocationFlags = previousFlags_; }

#else

SeparateLongLivedAllocations::SeparateLongLivedAllocations() : previousFlags_(0) {}
SeparateLongLivedAllocations::~SeparateLongLivedAllocations() = default;

#endif

}  // namespace vantri::util

#if defined(VANTRI_JEMALLOC)
// The replaceable allocation functions, so that the choice above reaches
// allocations made inside libraries (Asio's among them). Freeing needs no
// replacement: jemalloc's free() finds any block's arena itself. The aligned
// forms are left to the standard library, which allocates them with
// aligned_alloc and so from the default arena.
void* operator new(std::size_t size) { return vantri::util::AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return vantri::util::AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return vantri::util::AllocateOrThrow(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return vantri::util::AllocateOrThrow(size);
  } catch (...) {
    return nullptr;
  }
}
#endif
