#include "corvane/platform/heap.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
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

// The bytes of the process's resident pages (/proc/self/statm); 0 when it cannot be read.
std::size_t residentBytes() {
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (!file) return 0;
    unsigned long size = 0;
    unsigned long resident = 0;
    const int read = std::fscanf(file, "%lu %lu", &size, &resident);
    std::fclose(file);
    if (read != 2) return 0;
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Every quietTime: once the heap holds freedBytesWorthReturning more free memory than it kept
// after it last gave pages back, or the process holds that much more resident beyond its blocks
// in use, and its blocks in use hardly changed since the last look, the free pages of every arena
// go back. Free memory whose pages went back still counts as free, so what was kept is counted
// afresh after each return. Blocks carved from such memory and freed again between two looks
// leave the free count as it was, but their pages resident again: the second count sees them.
[[noreturn]] void returnFreedPagesOnceQuiet() {
    std::size_t lastInUse = bytesInUse();
    std::size_t keptFree = 0;
    std::size_t keptSlack = 0;
    for (;;) {
        std::this_thread::sleep_for(quietTime);
        const struct mallinfo2 info = ::mallinfo2();
        const std::size_t inUse = info.uordblks + info.hblkhd;
        const std::size_t resident = residentBytes();
        const std::size_t slack = resident > inUse ? resident - inUse : 0;
        const bool quiet = distance(inUse, lastInUse) < freedBytesWorthReturning;
        lastInUse = inUse;
        if (info.fordblks < keptFree) keptFree = info.fordblks;
        if (slack < keptSlack) keptSlack = slack;
        const bool freed = info.fordblks >= keptFree + freedBytesWorthReturning ||
                           slack >= keptSlack + freedBytesWorthReturning;
        if (!quiet || !freed) continue;
        // 0: no slack kept at the top of the main heap; the free pages inside every arena go too.
        ::malloc_trim(0);
        keptFree = ::mallinfo2().fordblks;
        const std::size_t trimmed = residentBytes();
        keptSlack = trimmed > inUse ? trimmed - inUse : 0;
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
