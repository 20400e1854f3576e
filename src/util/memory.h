#pragma once
// How the server's heap memory goes back to the system after a crowd.
namespace vantri::util {

// Hands freed heap memory back to the system. The allocator keeps what a
// burst freed (queued messages, dropped clients) in its per-thread arenas;
// without this the process stays at its peak size long after the burst.
void ReleaseFreedMemory();

// While one is alive, what this thread allocates with `new` goes to an arena
// of its own, apart from the connections' memory. For objects that outlive
// the connections around them: Asio's reactor keeps the state it makes for a
// socket, for reuse by a later socket, until the io_context ends. Mixed in
// with a crowd's small blocks, each kept state would pin a page that the rest
// of the departed crowd freed. Without jemalloc (sanitizer builds) it does
// nothing.
class SeparateLongLivedAllocations {
 public:
  SeparateLongLivedAllocations();
  ~SeparateLongLivedAllocations();
  SeparateLongLivedAllocations(const SeparateLongLivedAllocations&) = delete;
  SeparateLongLivedAllocations& operator=(const SeparateLongLivedAllocations&) = delete;

 private:
  int previousFlags_;
};

}  // namespace vantri::util
