#include "corvane/platform/heap.hpp"

#include <malloc.h>

#include <cstddef>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizers' runtime counts the bytes its allocator handed out and has not had back.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace corvane::heap {
namespace {

// The difference of two counts, whichever is larger.
std::size_t distance(std::size_t a, std::size_t b) {
    return a > b ? a - b : b - a;
}

// Every quietTime: once the heap holds freedBytesWorthReturning more free memory than it kept
// after it last gave pages back, and its blocks in use hardly changed since the last look, the
// free pages of every arena go back. Free memory whose pages went back still counts as free, so
// what was kept is counted afresh after each return.
[[noreturn]] void returnFreedPagesOnceQuiet() {
    std::size_t lastInUse = bytesInUse();
    std::size_t keptFree = 0;
    for (;;) {
        std::this_thread::sleep_for(quietTime);
        const struct mallinfo2 info = ::mallinfo2();
        const std::size_t inUse = info.uordblks + info.hblkhd;
        const bool quiet = distance(inUse, lastInUse) < freedBytesWorthReturning;
        lastInUse = inUse;
        if (info.fordblks < keptFree) keptFree = info.fordblks;
        if (!quiet || info.fordblks < keptFree + freedBytesWorthReturning) continue;
        // 0: no slack kept at the top of the main heap; the free pages inside every arena go too.
        ::malloc_trim(0);
        keptFree = ::mallinfo2().fordblks;
    }
}

}  // namespace

void returnLargeBlocksWhenFreed() {
    static const bool fixed = [] {
        // Setting either limit also stops glibc from moving them.
        ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(largeBlockBytes));
        ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(keptTopBytes));
        return true;
    }();
    (void)fixed;
}

void returnFreedMemoryWhenQuiet() {
#if !defined(__SANITIZE_ADDRESS__)
    static const bool started = [] {
        returnLargeBlocksWhenFreed();
        ::mallopt(M_ARENA_MAX, arenaLimit);
        std::thread(returnFreedPagesOnceQuiet).detach();
        return true;
    }();
    (void)started;
#endif
}

std::size_t bytesInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

}  // namespace corvane::heap
