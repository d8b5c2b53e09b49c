// The process's heap as the system sees it.
#pragma once

#include <cstddef>

namespace corvane::heap {

// From this size up, a block is mapped on its own and unmapped when freed.
inline constexpr std::size_t largeBlockBytes = 1024 * 1024;
// Free memory at the top of an arena beyond this size is given back when a block is freed.
inline constexpr std::size_t keptTopBytes = 4 * 1024 * 1024;

// Fixes the allocator's two limits above for the whole process (once; later calls do nothing).
// Left to itself, glibc raises both to the largest block freed so far (up to 32 and 64 MiB):
// after a terminal's first checkpoint text of 20 MiB, every later one is carved from the arenas
// and its pages stay resident after it is freed, tens of megabytes a terminal for good.
void returnLargeBlocksWhenFreed();

// Gives the pages of freed heap memory back to the system: the free pages inside every arena,
// which the limits above leave resident (blocks below the mapping size, freed in the middle of an
// arena). It walks every arena, so call it after work that freed many megabytes, not after every
// allocation.
void returnFreedPages();

}  // namespace corvane::heap
