#include "pkg/memory/memory.h"

#include <cstdlib>  // any C library header tells whether it is the GNU one

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace opsagent::memory {

void ReleaseFreedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void MapLargeBlocks() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace opsagent::memory
