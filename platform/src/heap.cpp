#include "corvane/platform/heap.hpp"

#include <malloc.h>

namespace corvane::heap {

void returnLargeBlocksWhenFreed() {
    static const bool fixed = [] {
        // Setting either limit also stops glibc from moving them.
        ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(largeBlockBytes));
        ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(keptTopBytes));
        return true;
    }();
    (void)fixed;
}

void returnFreedPages() {
    // 0: no slack kept at the top of the main heap; the free pages inside every arena go too.
    ::malloc_trim(0);
}

}  // namespace corvane::heap
