#pragma once
// Hands freed heap memory back to the system. The allocator keeps what a
// burst freed (queued messages, dropped clients) in its per-thread arenas;
// without this the process stays at its peak size long after the burst.
namespace vantri::util {

void ReleaseFreedMemory();

}  // namespace vantri::util
