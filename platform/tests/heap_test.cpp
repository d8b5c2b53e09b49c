#include "corvane/platform/heap.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "support/resident_memory.hpp"

namespace corvane {
namespace {

using testing_support::residentBytes;

constexpr std::size_t mebibyte = 1024 * 1024;
// Room for what the test's own bookkeeping and the allocator's slack may add.
constexpr std::size_t allowance = 4 * mebibyte;

// A block of `bytes` with every page written, so that all of it is resident.
std::unique_ptr<char[]> touchedBlock(std::size_t bytes) {
    std::unique_ptr<char[]> block(new char[bytes]);
    std::memset(block.get(), 1, bytes);
    return block;
}

class HeapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (testing_support::sanitizerAllocator)
            GTEST_SKIP() << "AddressSanitizer's allocator stands in for the C library's";
        heap::returnLargeBlocksWhenFreed();
    }
};

// The C library would raise its mapping limit to the 30 MiB block freed first and carve the
// later 24 MiB ones from its heap, where they stay resident when freed.
TEST_F(HeapTest, LargeBlocksLeaveWithTheirFreeEvenAfterALargerOne) {
    touchedBlock(30 * mebibyte).reset();
    const std::size_t before = residentBytes();
    for (int round = 0; round < 3; ++round)
        touchedBlock(24 * mebibyte).reset();
    EXPECT_LE(residentBytes(), before + allowance);
}

// Blocks below the mapping size, freed between blocks that stay, are held by the allocator
// until their pages are given back.
TEST_F(HeapTest, FreedPagesBetweenLiveBlocksAreGivenBack) {
    std::vector<std::unique_ptr<char[]>> kept;
    std::vector<std::unique_ptr<char[]>> freed;
    for (int i = 0; i < 160; ++i) {
        freed.push_back(touchedBlock(256 * 1024));
        kept.push_back(touchedBlock(64));
    }
    const std::size_t full = residentBytes();
    freed.clear();
    heap::returnFreedPages();
    EXPECT_LE(residentBytes() + 40 * mebibyte - allowance, full);
}

}  // namespace
}  // namespace corvane
