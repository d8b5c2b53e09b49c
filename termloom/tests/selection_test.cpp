/*
 * Tests how a selection is created, extended, clamped, reported and dropped when the screen
 * scrolls, and the geometry helpers for dragging its handles. The fixture builds a terminal from a
 * size and some text, then attaches a selection to it; most tests act on the selection and compare
 * its two ends. Positions are column first, then absolute buffer row, so rows in the scrollback
 * can be selected too. The geometry tests use plain points and rectangles and need no terminal.
 */
#include "corvane/termloom/selection.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "corvane/termloom/buffer.hpp"

using namespace corvane;
using namespace corvane::termloom;

namespace {

// Counts notifications, so that a test can tell a reported change from a silent one.
struct CountingDelegate : TerminalDelegate {
    int selectionChanges = 0;
    void send(Terminal&, ByteView) override {}
    void selectionChanged(Terminal&) override { ++selectionChanges; }
};

struct SelectionTest : ::testing::Test {
    std::shared_ptr<CountingDelegate> delegate = std::make_shared<CountingDelegate>();
    std::unique_ptr<Terminal> terminal;
    std::shared_ptr<TerminalSelection> selection;

    // May be called repeatedly in one test. It replaces both terminal and selection, so a buffer
    // reference taken before the call must be fetched again.
    void make(std::int64_t cols, std::int64_t rows, std::string_view screen) {
        TerminalOptions options;
        options.cols = cols;
        options.rows = rows;
        terminal = std::make_unique<Terminal>(delegate, options);
        terminal->feed(screen);
        selection = TerminalSelection::create(*terminal);
    }
    // Compares the ends as stored, without sorting them. Equal ends mean an active selection that
    // has no range, not an inactive one.
    void expectRange(Position start, Position end) {
        EXPECT_EQ(selection->start(), start);
        EXPECT_EQ(selection->end(), end);
        EXPECT_EQ(selection->hasSelectionRange(), start != end);
        EXPECT_TRUE(selection->active());
    }
};

TEST_F(SelectionTest, WordsRunsAndExpressions) {
    struct Case {
        const char* screen;
        std::int64_t col;
        Position start;
        Position end;
    };
    // The end column is exclusive. In "foo.bar-baz qux" the dot and hyphen join the word, which
    // gives 0 to 11, but starting on the dot gives an empty range. A bracket selects through its
    // partner, both included: in "f(a[b]c)d" the outer pair sits in columns 1 and 7, hence 1 to 8.
    const Case cases[] = {
        {"foo.bar-baz qux", 1, {0, 0}, {11, 0}},
        {"foo.bar-baz qux", 12, {12, 0}, {15, 0}},
        {"foo.bar-baz qux", 3, {3, 0}, {3, 0}},  // a full stop never starts a word
        {"ab    cd", 4, {2, 0}, {6, 0}},         // run of spaces
        {"ab", 10, {2, 0}, {20, 0}},             // run of empty cells to the row end
        {"f(a[b]c)d", 1, {1, 0}, {8, 0}},
        {"f(a[b]c)d", 7, {1, 0}, {8, 0}},
        {"f(a[b]c)d", 3, {3, 0}, {6, 0}},
        {"f(a[bc", 1, {1, 0}, {1, 0}},  // unbalanced: no range
        {"x = \xce\xb1\xce\xb2"
         "1;",
         4,
         {4, 0},
         {7, 0}},  // letters of any script, digits
        // Wide letters: the right half of each is part of it, from either half.
        {"\xe4\xb8\xad\xe6\x96\x87 x", 0, {0, 0}, {4, 0}},
        {"\xe4\xb8\xad\xe6\x96\x87 x", 3, {0, 0}, {4, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.screen) + " @" + std::to_string(c.col));
        make(20, 4, c.screen);
        selection->selectWordOrExpression({c.col, 0}, terminal->buffer());
        expectRange(c.start, c.end);
        EXPECT_EQ(selection->selectionMode, TerminalSelection::SelectionMode::word);
        // The word is also kept as an anchor, which later drags extend from.
        EXPECT_EQ(selection->wordSelectionAnchor(),
                  (TerminalSelection::WordAnchor{c.start, c.end}));
    }
}

TEST_F(SelectionTest, BracketSearchesAcrossRows) {
    make(10, 3, "(a\r\nb\r\nc\r\nd)");
    Buffer& buffer = terminal->buffer();
    // Four rows on a 3-row screen push "(a" into the scrollback, so absolute row 0 is above the
    // visible part.
    ASSERT_EQ(buffer.yDisp(), 1);
    selection->selectWordOrExpression({0, 0}, buffer);
    expectRange({0, 0}, {2, 3});
    EXPECT_EQ(selection->getSelectedText(), "(a\nb\nc\nd)");
    // The backward scan reaches rows above the visible screen.
    selection->selectWordOrExpression({1, 3}, buffer);
    expectRange({0, 0}, {2, 3});
}

TEST_F(SelectionTest, DragAfterWordSelectionKeepsTheWord) {
    make(30, 2, "alpha beta gamma");
    Buffer& buffer = terminal->buffer();
    selection->selectWordOrExpression({7, 0}, buffer);
    expectRange({6, 0}, {10, 0});
    // Drags snap to whole words and are worked out from the anchor, beta at 6 to 10, not from the
    // previous range. Column 2 lies in alpha and pulls the start to 0; column 8 is back in beta
    // and shrinks the range to the anchor; column 12 lies in gamma and moves the end to 16.
    selection->dragExtend(Position{2, 0});
    expectRange({0, 0}, {10, 0});
    selection->dragExtend(Position{8, 0});
    expectRange({6, 0}, {10, 0});
    selection->dragExtend(Position{12, 0});
    expectRange({6, 0}, {16, 0});
}

TEST_F(SelectionTest, ShiftAndPivotExtension) {
    make(20, 4, "0123456789");
    // Takes the row first and then the column, the reverse of Position, so the selection starts at
    // column 4 of row 0.
    selection->startSelection(0, 4);
    selection->shiftExtend(Position{8, 0});
    expectRange({4, 0}, {8, 0});
    // Extending before the start keeps the old end fixed.
    selection->shiftExtend(Position{1, 0});
    // The fixed end becomes the start, so start lies after end here; code that reads the ends must
    // not assume they are in order.
    expectRange({8, 0}, {1, 0});

    selection->setPivot(Position{5, 1});
    // The pivot stays put and the ends are sorted around it, so (5,1) is the end for a point to
    // its left and the start for one to its right.
    selection->pivotExtend(Position{2, 1});
    expectRange({2, 1}, {5, 1});
    selection->pivotExtend(Position{9, 1});
    expectRange({5, 1}, {9, 1});
    selection->setActive(false);
    // Deactivating the selection also forgets the pivot.
    EXPECT_FALSE(selection->pivot());
}

TEST_F(SelectionTest, RowsAllAndText) {
    make(80, 5, "first\r\nsecond");
    selection->select(1);
    expectRange({0, 1}, {79, 1});
    EXPECT_EQ(selection->getSelectedText(), "second");
    selection->selectAll();
    const auto capacity = terminal->buffer().lines().maxLength();
    ASSERT_GT(capacity, terminal->buffer().lines().count());
    // Selecting everything reaches to the ring's capacity, not to the last line in use, while the
    // extracted text contains only the lines that exist.
    expectRange({0, 0}, {79, capacity - 1});
    EXPECT_EQ(selection->getSelectedText(), "first\nsecond");
    selection->selectNone();
    EXPECT_FALSE(selection->active());
    EXPECT_EQ(selection->selectionMode, TerminalSelection::SelectionMode::character);
}

TEST_F(SelectionTest, SetSelectionClamps) {
    make(10, 4, "");
    selection->setSelection({50, 50}, {30, 99});
    // Both points lie outside the 10x4 screen and collapse onto its last cell, leaving an active
    // selection without a range.
    expectRange({9, 3}, {9, 3});
    const std::string corner = Position{9, 3}.debugDescription();
    EXPECT_EQ(selection->debugDescription(), "[Selection (active=true, start=" + corner + " end=" +
                                                 corner + " hasSR=false pivot=col=0 row=0]");
}

TEST_F(SelectionTest, ChangesAreReported) {
    make(10, 4, "ab cd");
    // Measured as a difference, so notifications sent during setup do not count.
    int before = delegate->selectionChanges;
    selection->selectWordOrExpression({0, 0}, terminal->buffer());
    selection->dragExtend(Position{4, 0});
    selection->selectNone();
    EXPECT_EQ(delegate->selectionChanges - before, 3);
    before = delegate->selectionChanges;
    selection->selectNone();  // already inactive: nothing to report
    // Moving the start by itself is silent as well.
    selection->setStart({1, 1});
    EXPECT_EQ(delegate->selectionChanges, before);
}

TEST_F(SelectionTest, InPlaceScroll) {
    struct Case {
        std::int64_t first;
        std::int64_t last;
        bool active;
        std::int64_t newFirst;
    };
    const Case cases[] = {
        {7, 8, true, 5},     // inside: moved up
        {5, 6, false, 0},    // would leave the region
        {3, 6, false, 0},    // partly inside
        {12, 14, true, 12},  // outside: untouched
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        make(10, 20, "");
        selection->setSelection({1, c.first}, {4, c.last});
        // Rows 5 to 10 scroll up by 2. Rows 7 to 8 become 5 to 6 and survive; rows 5 to 6 would
        // become 3 to 4, above the region, so that selection is cleared.
        terminal->selectionsAdjustForInPlaceScroll(5, 10, 2);
        EXPECT_EQ(selection->active(), c.active);
        if (c.active) {
            EXPECT_EQ(selection->start(), (Position{1, c.newFirst}));
            EXPECT_EQ(selection->end(), (Position{4, c.newFirst + c.last - c.first}));
        }
    }
}

TEST_F(SelectionTest, ColumnRestrictedScrollClearsATouchingSelection) {
    make(10, 6, "");
    selection->setSelection({6, 2}, {8, 2});
    // The bounds are top and bottom row, then left and right column, all inclusive: a selection
    // starting in column 6 is missed by a right edge of 5 and hit by 6. The result says whether
    // the selection was cleared.
    EXPECT_FALSE(selection->invalidateIfTouching(0, 5, 0, 5));
    EXPECT_TRUE(selection->active());
    EXPECT_TRUE(selection->invalidateIfTouching(0, 5, 0, 6));
    EXPECT_FALSE(selection->active());
    selection->setSelection({0, 1}, {3, 3});
    EXPECT_FALSE(selection->invalidateIfTouching(4, 5, 0, 9));
    // The selection ends in column 3 of row 3, yet columns 8 to 9 of that row count as touching
    // it, because it spans several rows.
    EXPECT_TRUE(selection->invalidateIfTouching(3, 5, 8, 9));
}

TEST(SelectionDragGeometryTest, HandlesAndScrolling) {
    using namespace SelectionDragGeometry;
    const Size cell{10, 20};
    // Handles sit above the first cell and below the last, whichever end comes first.
    const auto [s, e] = handleCenters({5, 3}, {2, 1}, cell, 4);
    // The start cell (2,1) gives x = 2 * 10 and y = 1 * 20 - 4 = 16; the end gives x = 50 and y =
    // (3 + 1) * 20 + 4 = 84.
    EXPECT_EQ(s, (Point{20, 16}));
    EXPECT_EQ(e, (Point{50, 84}));
    EXPECT_EQ(handleToMove({21, 17}, {2, 1}, {5, 3}, cell, 4, 10), SelectionHandle::start);
    EXPECT_EQ(handleToMove({49, 80}, {2, 1}, {5, 3}, cell, 4, 10), SelectionHandle::end);
    // Far from both: the nearer one; at equal distances: start.
    EXPECT_EQ(handleToMove({500, 90}, {2, 1}, {5, 3}, cell, 4, 10), SelectionHandle::end);
    // The touch is 15 across and 34 down or up from either center, an exact tie.
    EXPECT_EQ(handleToMove({35, 50}, {2, 1}, {5, 3}, cell, 4, 1), SelectionHandle::start);

    const Rect visible{0, 100, 300, 200};
    // The visible part runs from y 100 to 300. Being 10 above it is half a row but still scrolls
    // by one.
    EXPECT_EQ(autoScrollRows({5, 90}, visible, 20), -1);
    // 200 below the edge is ten rows of height, yet the step is only 4.
    EXPECT_EQ(autoScrollRows({5, 500}, visible, 20), 4);
    EXPECT_EQ(autoScrollRows({5, 300}, visible, 20), 0);
    // A row height of zero gives no scrolling instead of a division by zero.
    EXPECT_EQ(autoScrollRows({5, 500}, visible, 0), 0);

    // The point must lie in both the visible part and the 200x250 content, on the last unit
    // inside: y is limited to 250 - 1 = 249, although the visible part reaches 300.
    EXPECT_EQ(clampedPoint({-5, 1000}, visible, {200, 250}), (Point{0, 249}));
    EXPECT_EQ(clampedPoint({500, 0}, visible, {200, 250}), (Point{199, 100}));

    const Rect bounds{0, 0, 400, 300};
    // Centered on the touch, x = 200 - 50 = 150, with a gap of 40 above it: y = 150 - 50 - 40 =
    // 60. In the next case x is held at 400 - 100 = 300 and y is 20 + 40 = 60.
    EXPECT_EQ(loupeOrigin({200, 150}, {100, 50}, bounds), (Point{150, 60}));
    // No room above the touch: the loupe goes below it; near the right edge it stays inside.
    EXPECT_EQ(loupeOrigin({390, 20}, {100, 50}, bounds), (Point{300, 60}));
}

}  // namespace
