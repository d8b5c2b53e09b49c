#include "corvane/platform/heap.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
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
        heap::returnFreedMemoryWhenQuiet();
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
// until their pages are given back: by the heap itself, once it has been quiet, on whichever
// thread they were allocated and freed.
TEST_F(HeapTest, FreedPagesBetweenLiveBlocksAreGivenBackOnceTheHeapIsQuiet) {
    std::vector<std::unique_ptr<char[]>> kept;
    std::vector<std::unique_ptr<char[]>> freed;
    std::size_t full = 0;
    std::thread([&] {
        for (int i = 0; i < 160; ++i) {
            freed.push_back(touchedBlock(256 * 1024));
            kept.push_back(touchedBlock(64));
        }
        full = residentBytes();
        freed.clear();
    }).join();
    // However loaded the machine, within a few quiet times.
    const auto giveUp = std::chrono::steady_clock::now() + 20 * heap::quietTime;
    while (residentBytes() + 40 * mebibyte - allowance > full &&
           std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(heap::quietTime / 10);
    EXPECT_LE(residentBytes() + 40 * mebibyte - allowance, full);
}

// Blocks carved from free memory whose pages went back, and freed again between two of the
// heap's looks, leave it with as much free memory as it had: their pages, resident again, still
// go back once the heap is quiet.
TEST_F(HeapTest, BlocksMadeFromGivenBackPagesAndFreedAtOnceAreGivenBackAgain) {
    constexpr std::size_t blockBytes = 256 * 1024;
    constexpr int blocks = 40;  // 10 MiB
    std::vector<std::unique_ptr<char[]>> kept;
    std::vector<std::unique_ptr<char[]>> freed;
    for (int i = 0; i < blocks; ++i) {
        freed.push_back(touchedBlock(blockBytes));
        kept.push_back(touchedBlock(64));
    }
    const auto givenBack = [](std::size_t limit) {
        const auto giveUp = std::chrono::steady_clock::now() + 20 * heap::quietTime;
        while (residentBytes() > limit && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(heap::quietTime / 10);
        return residentBytes();
    };
    const std::size_t full = residentBytes();
    freed.clear();
    const std::size_t low = full - blocks * blockBytes + allowance;
    ASSERT_LE(givenBack(low), low);

    for (int i = 0; i < blocks; ++i)
        freed.push_back(touchedBlock(blockBytes));
    const std::size_t again = residentBytes();
    freed.clear();
    ASSERT_GE(again + allowance, full) << "the blocks were not made from the freed memory's pages";
    EXPECT_LE(givenBack(low), low);
}

// Blocks freed on a thread of their own, with nothing after them, join the free top of the heap
// they came from: below the size at which a free gives the top back, it stays resident unless
// the quiet heap gives it back, which it can only do for the one arena every thread shares.
TEST_F(HeapTest, AThreadsFreedBlocksAtTheTopOfTheHeapAreGivenBackOnceTheHeapIsQuiet) {
    constexpr std::size_t freedBytes = heap::keptTopBytes - mebibyte / 2;
    std::size_t full = 0;
    std::thread([&] {
        std::vector<std::unique_ptr<char[]>> freed;
        for (std::size_t bytes = 0; bytes < freedBytes; bytes += 64 * 1024)
            freed.push_back(touchedBlock(64 * 1024));
        full = residentBytes();
        // Held for a while, as an encoding is: the heap sees them in use before they go.
        std::this_thread::sleep_for(2 * heap::quietTime);
        freed.clear();
    }).join();
    const std::size_t expected = full - (freedBytes - mebibyte);
    const auto giveUp = std::chrono::steady_clock::now() + 20 * heap::quietTime;
    while (residentBytes() > expected && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(heap::quietTime / 10);
    EXPECT_LE(residentBytes(), expected);
}

}  // namespace
}  // namespace corvane
