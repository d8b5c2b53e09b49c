// The process's heap as the system sees it.
#pragma once

#include <chrono>
#include <cstddef>

namespace corvane::heap {

// From this size up, a block is mapped on its own and unmapped when freed.
inline constexpr std::size_t largeBlockBytes = 1024 * 1024;
// Free memory at the top of an arena beyond this size is given back when a block is freed.
inline constexpr std::size_t keptTopBytes = 4 * 1024 * 1024;
// The arenas the threads of a program that gives its freed memory back share: one. Giving pages
// back reaches the free pages between the blocks of every arena, but the free top of an arena a
// thread made for itself goes back only when a block freed there leaves more than keptTopBytes:
// every such arena kept up to that much resident for good.
inline constexpr int arenaLimit = 1;
// A heap that freed at least this much since it last gave pages back does so once it has been
// quiet (its blocks in use changed by less than this) for quietTime.
inline constexpr std::size_t freedBytesWorthReturning = 1024 * 1024;
inline constexpr std::chrono::seconds quietTime{1};

// Fixes the allocator's two limits above for the whole process (once; later calls do nothing).
// Left to itself, glibc raises both to the largest block freed so far (up to 32 and 64 MiB):
// after a terminal's first checkpoint text of 20 MiB, every later one is carved from the arenas
// and its pages stay resident after it is freed, tens of megabytes a terminal for good.
void returnLargeBlocksWhenFreed();

// Makes the heap of the whole program give freed memory back to the system by itself, whichever
// path freed it: the limits above, at most arenaLimit arenas, and a thread of its own that gives
// the free pages inside the arenas back (which the limits leave resident: blocks below the
// mapping size freed between blocks that stay) once the heap has freed
// freedBytesWorthReturning and then been quiet for quietTime. Call it once, first thing in
// main, before any other thread starts; later calls do nothing. Under the sanitizers, whose
// allocator stands in for the C library's, it does nothing.
void returnFreedMemoryWhenQuiet();

// The bytes of the blocks the program holds now, as its allocator counts them (the C library's,
// jemalloc when the program runs on it, or the sanitizers'): what it uses, without the freed
// pages an allocator keeps.
std::size_t bytesInUse();

}  // namespace corvane::heap
