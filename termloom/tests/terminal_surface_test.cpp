/*
 * Exercises the terminal through the calls a host view makes: update ranges, scrollback, reading
 * rows, link payloads, titles and selections. The tests mix direct calls with fed sequences and
 * then read the state back from the terminal, its two buffers, the recording delegate or a
 * recording selection. Rows and columns in these calls count from 0, while those in the escape
 * sequences count from 1.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "terminal_fixture.hpp"

using namespace corvane;
using namespace corvane::termloom;
using corvane::termloom::testing::TerminalFixture;

namespace {

struct TerminalSurfaceTest : ::testing::Test, TerminalFixture {};

using SurfaceRange = std::optional<std::pair<std::int64_t, std::int64_t>>;

TEST_F(TerminalSurfaceTest, UpdateRangesTrackScreenAndBufferRows) {
    auto t = make(10, 4);
    t->feed("\n\n\n\n\n\n\n\n\n\n\n\n\n\n");  // 10 rows of history: yDisp 10 or more
    const std::int64_t yDisp = t->getTopVisibleRow();
    // The first three line feeds only move the cursor down the four rows and the other eleven
    // scroll. The check is fatal because the rows expected below reach back to yDisp - 3.
    ASSERT_GE(yDisp, 10);
    t->clearUpdateRange();
    EXPECT_EQ(t->getUpdateRange(), SurfaceRange());
    EXPECT_EQ(t->getScrollInvariantUpdateRange(), SurfaceRange());
    // Row -3 lies above the screen, so only the range in buffer rows records it: with yDisp at 11
    // that is row 8.
    t->updateRange(-3);
    EXPECT_EQ(t->getUpdateRange(), SurfaceRange());
    EXPECT_EQ(t->getScrollInvariantUpdateRange(), SurfaceRange({yDisp - 3, yDisp - 3}));
    // With true as second argument only the screen range changes. Otherwise the buffer range would
    // also have to reach yDisp + 2.
    t->updateRange(2, true);
    EXPECT_EQ(t->getUpdateRange(), SurfaceRange({2, 2}));
    EXPECT_EQ(t->getScrollInvariantUpdateRange(), SurfaceRange({yDisp - 3, yDisp - 3}));
    // Replaces the ranges instead of widening them, as the buffer range no longer starts at yDisp
    // - 3. The end is the row count 4, not the last row 3.
    t->updateFullScreen();
    EXPECT_EQ(t->getUpdateRange(), SurfaceRange({0, 4}));
    EXPECT_EQ(t->getScrollInvariantUpdateRange(), SurfaceRange({yDisp, yDisp + 4}));
}

TEST_F(TerminalSurfaceTest, ScrollbackAndReadingRows) {
    auto t = make(10, 4);
    t->setReadingPresentationRows(std::vector<TerminalHistoryRow>{});
    // An empty feed must leave the reading rows in place, even though the list set above is itself
    // empty. The first real bytes drop them.
    t->feed(ByteView());
    EXPECT_TRUE(t->readingPresentationRows().has_value());
    t->feed("a\nb\nc\nd\ne\nf");
    EXPECT_FALSE(t->readingPresentationRows().has_value());
    // No value means no scrollback at all, stored as 0.
    t->changeScrollback(std::nullopt);
    EXPECT_EQ(t->options().scrollback, 0);
    t->changeScrollback(100);
    EXPECT_EQ(t->options().scrollback, 100);
    // Scrolls rows out again under the new limit, so that clearScrollback() has history to remove
    // while the screen keeps its last row.
    t->feed("\r\ng\r\nh");
    ASSERT_GT(t->normalBuffer().yBase(), 0);
    t->clearScrollback();
    EXPECT_EQ(t->normalBuffer().yBase(), 0);
    EXPECT_EQ(t->screenText()[3], "h");
}

TEST_F(TerminalSurfaceTest, UnusedPayloadCodesAreReleased) {
    auto t = make(10, 2);
    auto atom = t->makePayload("https://example.invalid/a");
    ASSERT_TRUE(atom.has_value());
    EXPECT_TRUE(atom->target().has_value());
    // No cell uses the payload, so it is released although the test still holds the atom: an atom
    // alone keeps nothing alive, and its target becomes empty.
    t->garbageCollectPayload();
    EXPECT_FALSE(atom->target().has_value());
}

TEST_F(TerminalSurfaceTest, ScreenSwitchMarksShellInputSubmitted) {
    auto t = make(10, 2);
    // Sets the state directly, as if a shell were waiting for input on the normal screen.
    t->normalBuffer().semanticInput = SemanticInputState::armed;
    t->normalBuffer().semanticContent = SemanticContent::input();
    t->feed("\x1b[?1049h");
    for (Buffer* each : {&t->normalBuffer(), &t->altBuffer()})
        EXPECT_EQ(each->semanticInput, SemanticInputState::submitted);
    EXPECT_EQ(t->normalBuffer().semanticContent, SemanticContent::output());
    EXPECT_EQ(t->altBuffer().semanticContent, SemanticContent::none());
    // The soft reset arrives while the alternate screen is shown, yet it must clear the normal
    // buffer's state as well.
    t->feed("\x1b[!p");
    EXPECT_EQ(t->normalBuffer().semanticInput, SemanticInputState::idle);
    EXPECT_EQ(t->normalBuffer().semanticContent, SemanticContent::none());
}

TEST_F(TerminalSurfaceTest, TitlesGoToTheDelegateEvenWhenUnchanged) {
    auto t = make();
    // Drops whatever creating the terminal reported, since the comparison below is exact.
    delegate->events.clear();
    t->setTitle("a");
    t->setTitle("a");
    t->setIconTitle("b");
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"title:a", "title:a", "icon:b"}));
}

// Records what the terminal asks of a selection; no selection service exists in the engine yet.
struct RecordingSelection : SelectionService {
    // Kept in call order, so the comparison checks the sequence as well as the values.
    std::vector<std::string> calls;
    bool active() const override { return true; }
    void adjustForInPlaceScroll(std::int64_t top, std::int64_t bottom,
                                std::int64_t lines) override {
        calls.push_back(fmt::format("adjust {} {} {}", top, bottom, lines));
    }
    bool invalidateIfTouching(std::int64_t top, std::int64_t bottom, std::int64_t left,
                              std::int64_t right) override {
        calls.push_back(fmt::format("invalidate {} {} {} {}", top, bottom, left, right));
        return true;
    }
};

TEST_F(TerminalSurfaceTest, SelectionsFollowInPlaceScrolls) {
    auto t = make(10, 4);
    auto selection = std::make_shared<RecordingSelection>();
    t->registerSelection(selection);
    {
        // The test's own pointer ends with this block, so the feed below runs after one registrant
        // has let go of its selection.
        auto gone = std::make_shared<RecordingSelection>();
        t->registerSelection(gone);
    }
    // Inserting two lines at row 1 moves rows 1 to 3 by -2, deleting one moves them by 1, and a
    // reverse index at the top moves the whole screen by -1. With margins at columns 3 to 5 the
    // last scroll moves only part of each row, so the selection is asked to invalidate columns 2
    // to 4 instead of shifting.
    t->feed("\x1b[2;1H\x1b[2L\x1b[M\x1b[1;1H\x1bM\x1b[?69h\x1b[3;5s\x1b[1;4H\x1b[S");
    EXPECT_EQ(selection->calls, (std::vector<std::string>{"adjust 1 3 -2", "adjust 1 3 1",
                                                          "adjust 0 3 -1", "invalidate 0 3 2 4"}));
}

}  // namespace
