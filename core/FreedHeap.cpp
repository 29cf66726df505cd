#include "core/FreedHeap.h"

// Any C library header says whether it is glibc's.
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kavrel::core {

void ReleaseFreedHeapPages() noexcept {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace kavrel::core
