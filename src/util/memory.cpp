#include "util/memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(VANTRI_JEMALLOC)
#include <jemalloc/jemalloc.h>

// Read by jemalloc at start-up. Its background thread hands pages back a
// second after they were freed, whether or not the server allocates again;
// a purge right after a large release (below) does not wait for it.
extern "C" {
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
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

}  // namespace vantri::util
