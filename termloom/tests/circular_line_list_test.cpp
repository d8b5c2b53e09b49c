#include "corvane/termloom/circular_line_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "corvane/platform/log.hpp"

namespace corvane::termloom {
namespace {

BufferLinePtr named(char name) {
    auto line = std::make_shared<BufferLine>(1);
    CharData cell;
    cell.code = name;
    line->set(0, cell);
    return line;
}

std::string names(CircularBufferLineList& ring) {
    std::string out;
    for (std::int64_t i = 0; i < ring.count(); ++i)
        out += static_cast<char>(ring[i][0].code);
    return out;
}

CircularBufferLineList ringOf(std::string_view rows, std::int64_t capacity) {
    CircularBufferLineList ring(capacity);
    for (char c : rows)
        ring.push(named(c));
    return ring;
}

TEST(CircularLineListTest, PushDropsTheOldestRow) {
    CircularBufferLineList ring(3);
    int pushed = 0, recycled = 0;
    ring.onLinePushed = [&](bool) { ++pushed; };
    ring.onLineRecycled = [&](bool) { ++recycled; };
    for (char c : std::string_view("ABCD"))
        ring.push(named(c));
    EXPECT_EQ(names(ring), "BCD");
    EXPECT_EQ(pushed, 4);
    EXPECT_EQ(recycled, 0);
}

TEST(CircularLineListTest, RecycleReusesTheOldestRowCleared) {
    CircularBufferLineList ring = ringOf("ABC", 3);
    BufferLine* a = &ring[0];
    a->setWrapped(true);
    a->renderMode = BufferLine::RenderLineMode::doubleWidth;
    a->setSemanticMark(SemanticPromptKind::initial, 0, 1);
    a->attach(std::make_shared<TerminalImage>());
    std::vector<bool> recycled;
    ring.onLineRecycled = [&](bool hadImages) { recycled.push_back(hadImages); };
    ring.recycle(plainAttributeId);
    ASSERT_EQ(&ring[2], a);
    EXPECT_EQ(ring[2][0].code, 0);
    EXPECT_FALSE(a->isWrapped());
    EXPECT_EQ(a->renderMode, BufferLine::RenderLineMode::single);
    EXPECT_TRUE(a->semanticMarks().empty());
    EXPECT_EQ(a->recycleGeneration(), 1u);
    EXPECT_EQ(recycled, std::vector<bool>{true});
    EXPECT_EQ(static_cast<char>(ring[0][0].code), 'B');
}

TEST(CircularLineListTest, FactoryFillsAnEmptySlotOnce) {
    CircularBufferLineList ring(4);
    int made = 0;
    ring.makeEmpty = [&](std::int64_t) {
        ++made;
        return std::make_shared<BufferLine>(5);
    };
    ring.setCount(2);
    BufferLine* first = &ring[1];
    EXPECT_EQ(&ring[1], first);
    EXPECT_EQ(made, 1);
}

TEST(CircularLineListTest, SpliceReplacesInTheMiddle) {
    CircularBufferLineList ring = ringOf("ABC", 5);
    std::vector<std::int64_t> changed;
    ring.splice(1, 1, {named('X')}, [&](std::int64_t i) { changed.push_back(i); });
    EXPECT_EQ(names(ring), "AXC");
    EXPECT_EQ(changed, (std::vector<std::int64_t>{1, 2, 1}));
}

// Inserting into a full ring gives up the oldest rows of the result; the rows that move are
// never overwritten before they are read, whatever the ring's start slot.
TEST(CircularLineListTest, SpliceIntoAFullRingDropsTheOldestRows) {
    struct Case {
        std::string_view rows;  // pushed into a ring of capacity 3; more than 3 rotate the start
        std::int64_t start;
        std::int64_t deleteCount;
        std::string_view items;
        std::string_view expected;
    };
    const Case cases[] = {
        {"ABC", 1, 0, "XY", "YBC"},  {"ABC", 0, 0, "XY", "ABC"},   {"ABC", 3, 0, "XY", "CXY"},
        {"ABC", 2, 0, "XY", "XYC"},  {"ABC", 1, 0, "WXYZ", "ZBC"}, {"ABC", 1, 1, "XY", "XYC"},
        {"ZABC", 1, 0, "XY", "YBC"}, {"YZABC", 2, 0, "X", "BXC"},  {"YZABC", 1, 0, "XY", "YBC"},
    };
    for (const auto& c : cases) {
        CircularBufferLineList ring = ringOf(c.rows, 3);
        std::vector<BufferLinePtr> items;
        for (char name : c.items)
            items.push_back(named(name));
        ring.splice(c.start, c.deleteCount, items, nullptr);
        EXPECT_EQ(names(ring), c.expected)
            << c.rows << " start " << c.start << " items " << c.items;
    }
}

// Rotating a range moves the same rows round, also where the range runs across the last slot
// into the first; the rows outside the range stay, and no row enters or leaves the ring.
TEST(CircularLineListTest, RotateTurnsARangeRoundAcrossTheSlotsEnd) {
    struct Case {
        std::string_view rows;  // pushed into a ring of capacity 6; more than 6 rotate the start
        std::int64_t first;
        std::int64_t last;
        std::int64_t n;
    };
    const Case cases[] = {
        {"ABCDEF", 1, 4, 1},     {"ABCDEF", 1, 4, 3},    {"ABCDEF", 0, 5, 2},
        {"ABCDEF", 2, 2, 1},     {"ABCDEF", 1, 4, 0},    {"ABCDEF", 1, 4, 4},
        {"XYZABCDEF", 1, 4, 1},  {"XYZABCDEF", 2, 5, 3}, {"XYZABCDEF", 0, 5, 4},
        {"WXYZABCDEF", 3, 5, 2},
    };
    for (const auto& c : cases) {
        CircularBufferLineList ring = ringOf(c.rows, 6);
        int hooks = 0;
        ring.onLineAttached = [&](BufferLine&) { ++hooks; };
        ring.onLinePushed = [&](bool) { ++hooks; };
        ring.onLineRecycled = [&](bool) { ++hooks; };
        std::string expected = names(ring);
        std::rotate(expected.begin() + c.first, expected.begin() + c.first + c.n,
                    expected.begin() + c.last + 1);

        ring.rotate(c.first, c.last, c.n);

        SCOPED_TRACE(std::string(c.rows) + " " + std::to_string(c.first) + ".." +
                     std::to_string(c.last) + " by " + std::to_string(c.n));
        EXPECT_EQ(names(ring), expected);
        EXPECT_EQ(hooks, 0);
    }
}

TEST(CircularLineListTest, ShiftElements) {
    log::CaptureSink capture;
    CircularBufferLineList ring = ringOf("ABC", 3);
    EXPECT_FALSE(ring.shiftElements(0, 1, -1));
    ASSERT_EQ(capture.entries().size(), 1u);
    EXPECT_EQ(capture.entries()[0].message,
              "Assertion at start=0 count=1 offset=-1: start+offset <= 0");
    EXPECT_FALSE(ring.shiftElements(3, 1, 1));
    EXPECT_FALSE(ring.shiftElements(-1, 1, 2));
    EXPECT_FALSE(ring.shiftElements(0, -1, 1));
    EXPECT_EQ(names(ring), "ABC");

    struct Case {
        std::string_view rows;
        std::int64_t capacity, start, n, offset;
        std::string_view expected;
    };
    const Case cases[] = {
        {"ABC", 3, 1, 2, 1, "BBC"},     // runs past the capacity: the oldest row goes
        {"ABC", 3, 0, 3, 1, "ABC"},     // A, A, B, C without its oldest row
        {"ABC", 3, 0, 3, 2, "ABC"},     // A, B, A, B, C without its two oldest rows
        {"ZABC", 3, 1, 2, 1, "BBC"},    // the same from a rotated start
        {"ABCD", 5, 1, 2, 2, "ABCBC"},  // grows the count within the capacity
        {"ABCD", 5, 2, 2, -1, "ACDD"},  // moves up; the count stays
    };
    for (const auto& c : cases) {
        CircularBufferLineList r = ringOf(c.rows, c.capacity);
        EXPECT_TRUE(r.shiftElements(c.start, c.n, c.offset));
        EXPECT_EQ(names(r), c.expected)
            << c.rows << " " << c.start << " " << c.n << " " << c.offset;
    }
}

TEST(CircularLineListTest, ChangingTheCapacityKeepsTheOrder) {
    CircularBufferLineList ring = ringOf("ABCDEFG", 5);  // C D E F G, rotated
    ring.setCount(3);
    ring.setMaxLength(3);
    EXPECT_EQ(names(ring), "CDE");
    EXPECT_EQ(ring.startIndex(), 0);
    ring.setMaxLength(6);
    ring.push(named('H'));
    EXPECT_EQ(names(ring), "CDEH");
}

}  // namespace
}  // namespace corvane::termloom
