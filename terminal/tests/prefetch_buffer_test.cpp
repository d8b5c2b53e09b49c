/*
 * Pins down which event batches the prefetch buffer takes, how it counts their bytes and what
 * frees them again, and when a catch-up target counts as reached. A batch comes with its session,
 * a tag and the position it follows, and goes in whole or not at all. Its effect is then read back
 * through the entry, the byte total and take.
 */
#include "corvane/terminal/prefetch_buffer.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace corvane::terminal {
namespace {

TerminalEvent output(std::uint64_t position, std::size_t bytes = 0) {
    return {position, TerminalEvent::Kind::output, Bytes(bytes, 'x'), std::nullopt, std::nullopt};
}

TEST(TerminalPrefetchBufferTest, KeepsOneContiguousRunPerSession) {
    TerminalPrefetchBuffer buffer(4, 1 << 20);
    // An empty batch succeeds but leaves no entry behind.
    EXPECT_TRUE(buffer.append({}, "a", "e1", 7));
    EXPECT_FALSE(buffer.entry("a"));

    ASSERT_TRUE(buffer.append({output(101), output(102)}, "a", "e1", 100));
    auto entry = buffer.entry("a");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->basePosition, 100u);
    EXPECT_EQ(entry->position(), 102u);
    // Each event costs 128 bytes on top of its payload: two empty ones make 256, and the ten-byte
    // one further down adds 138.
    EXPECT_EQ(entry->bytes, 256);

    // Refused in turn: a batch after 101 when the run ends at 102, a gap between 103 and 105,
    // another tag, and a first batch that starts at 5 after 3.
    EXPECT_FALSE(buffer.append({output(102)}, "a", "e1", 101));
    EXPECT_FALSE(buffer.append({output(103), output(105)}, "a", "e1", 102));
    EXPECT_FALSE(buffer.append({output(103)}, "a", "e2", 102));
    EXPECT_FALSE(buffer.append({output(5)}, "b", "e1", 3));
    EXPECT_EQ(buffer.entry("a"), entry);
    EXPECT_FALSE(buffer.entry("b"));

    EXPECT_TRUE(buffer.append({output(103, 10)}, "a", "e1", 102));
    EXPECT_EQ(buffer.entry("a")->position(), 103u);
    EXPECT_EQ(buffer.bytes(), 256 + 138);
}

TEST(TerminalPrefetchBufferTest, RefusesPastTheLastPosition) {
    constexpr auto last = std::numeric_limits<std::uint64_t>::max();
    TerminalPrefetchBuffer buffer(4, 1 << 20);
    EXPECT_TRUE(buffer.append({output(last)}, "a", "e", last - 1));
    // Adding 1 to the last position wraps to 0, which must not pass as its successor.
    EXPECT_FALSE(buffer.append({output(0)}, "a", "e", last));
}

TEST(TerminalPrefetchBufferTest, SessionLimit) {
    TerminalPrefetchBuffer buffer(1, 1 << 20);
    EXPECT_TRUE(buffer.append({output(1)}, "a", "e", 0));
    EXPECT_FALSE(buffer.append({output(1)}, "b", "e", 0));
    EXPECT_TRUE(buffer.append({output(2)}, "a", "e", 1));
}

TEST(TerminalPrefetchBufferTest, ByteLimit) {
    TerminalPrefetchBuffer buffer(4, 1000);
    EXPECT_FALSE(buffer.append({output(1, 873)}, "a", "e", 0));
    // 872 + 128 is exactly 1000 and fits; 873 would make 1001.
    EXPECT_TRUE(buffer.append({output(1, 872)}, "a", "e", 0));
    EXPECT_EQ(buffer.bytes(), 1000);
    EXPECT_FALSE(buffer.append({output(2)}, "a", "e", 1));
    EXPECT_FALSE(buffer.append({output(1)}, "b", "e", 0));

    // Taking a session's entry gives its bytes back, so another session can be stored again.
    auto taken = buffer.take("a");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->events.size(), 1u);
    EXPECT_FALSE(buffer.take("a"));
    EXPECT_EQ(buffer.bytes(), 0);
    EXPECT_TRUE(buffer.append({output(1)}, "b", "e", 0));

    // A batch is charged whole: two events that fit alone do not fit together.
    TerminalPrefetchBuffer small(4, 300);
    EXPECT_FALSE(small.append({output(1, 100), output(2, 100)}, "a", "e", 0));
    EXPECT_FALSE(small.entry("a"));
}

TEST(TerminalPrefetchBufferTest, RetainAndReset) {
    TerminalPrefetchBuffer buffer(4, 1 << 20);
    for (const char* id : {"a", "b", "c"})
        ASSERT_TRUE(buffer.append({output(1)}, id, "e", 0));
    buffer.retain({"b", "x"});
    EXPECT_FALSE(buffer.entry("a"));
    EXPECT_TRUE(buffer.entry("b"));
    EXPECT_FALSE(buffer.entry("c"));
    buffer.retain({});
    EXPECT_FALSE(buffer.entry("b"));
    ASSERT_TRUE(buffer.append({output(1)}, "a", "e", 0));
    buffer.reset();
    EXPECT_EQ(buffer.bytes(), 0);
    EXPECT_FALSE(buffer.entry("a"));
}

TEST(TerminalCatchUpTargetTest, Reached) {
    TerminalCatchUpTarget target{"e", 10};
    EXPECT_FALSE(target.reached(std::nullopt, 20));
    EXPECT_FALSE(target.reached("f", 20));
    EXPECT_FALSE(target.reached("e", 9));
    // The position itself is enough, but only under the same tag.
    EXPECT_TRUE(target.reached("e", 10));
    EXPECT_TRUE(target.reached("e", 11));
}

}  // namespace
}  // namespace corvane::terminal
