/*
 * Drives a whole screen buffer with its history: cursor and margin limits, wrapping, insert mode,
 * tab stops, trimming of old rows, images and resets. Most tests start from makeBuffer, which
 * fills the viewport and installs the scroll hook that printing at the bottom row needs. A Buffer
 * constructed directly starts with an empty ring, so those tests look only at sizes, positions,
 * margins and tab stops. Expectations on rows and columns count from the cursor position set just
 * before an insertion.
 */
#include "corvane/termloom/buffer.hpp"

#include <gtest/gtest.h>

#include "buffer_fixture.hpp"

namespace corvane::termloom {
namespace {

using testing::makeBuffer;
using testing::print;
using testing::rowText;

// The width is taken as given and not worked out from the character, so a caller has to pass 2 for
// a wide one.
CharData character(char32_t c, int width) {
    CharData cell;
    cell.code = static_cast<std::int32_t>(c);
    cell.width = static_cast<std::int8_t>(width);
    return cell;
}

TEST(BufferTest, Creation) {
    Buffer buffer(80, 24, 8, 1000);
    // The ring has room for the history and the screen together, 1000 + 24, but holds no rows
    // until they are filled in.
    EXPECT_EQ(buffer.lines().maxLength(), 1024);
    EXPECT_EQ(buffer.lines().count(), 0);
    EXPECT_EQ(buffer.scrollBottom(), 23);
    EXPECT_EQ(buffer.marginRight(), 79);
    EXPECT_TRUE(buffer.hasScrollback);
    EXPECT_TRUE(buffer.isReflowEnabled());
    // Stops come every eight columns from 0. The last is 72, since 80 is already outside the row.
    std::vector<std::int64_t> stops;
    for (std::size_t i = 0; i < buffer.tabStops.size(); ++i)
        if (buffer.tabStops[i]) stops.push_back(static_cast<std::int64_t>(i));
    EXPECT_EQ(stops, (std::vector<std::int64_t>{0, 8, 16, 24, 32, 40, 48, 56, 64, 72}));

    // No scrollback value at all leaves just the 24 screen rows and turns reflow off.
    Buffer alternate(80, 24, 8, std::nullopt);
    EXPECT_EQ(alternate.lines().maxLength(), 24);
    EXPECT_FALSE(alternate.isReflowEnabled());

    buffer.setX(5);
    buffer.setY(3);
    buffer.setScrollTop(1);
    // Negative values are ignored rather than clamped to 0, so the positions set just before
    // remain.
    buffer.setX(-1);
    buffer.setY(-1);
    buffer.setScrollTop(-1);
    buffer.setScrollBottom(-1);
    EXPECT_EQ(buffer.x(), 5);
    EXPECT_EQ(buffer.y(), 3);
    EXPECT_EQ(buffer.scrollTop(), 1);
    EXPECT_EQ(buffer.scrollBottom(), 23);
}

TEST(BufferTest, PrintingAtTheRightEdge) {
    auto buffer = makeBuffer(10, 3, 0);
    buffer->wraparound = false;
    buffer->setX(9);
    // A wide character needs columns 9 and 10, and column 10 does not exist. With wraparound off
    // it is dropped and the cursor stays.
    buffer->insertCharacter(character(0x4E2D, 2), nullptr);
    EXPECT_EQ(buffer->x(), 9);
    EXPECT_EQ(rowText(*buffer, 0), "");
    buffer->insertCharacter(character('a', 1), nullptr);
    // After filling the last column the cursor rests at 10, one past the edge, and the row has not
    // wrapped yet.
    EXPECT_EQ(buffer->x(), 10);
    EXPECT_EQ((*buffer).lines()[0][9].code, 'a');

    buffer->wraparound = true;
    // A state unlike the default, so that the comparison below shows the wrapped row taking it
    // over from the row it continues.
    buffer->lines()[0].setBidiState(
        {BidiSupportMode::explicit_, false, BidiDirection::rightToLeft, true});
    buffer->setX(9);
    // The wide character now moves to the next row as a whole: its cell in column 0, its
    // zero-width half in column 1, the cursor at 2.
    buffer->insertCharacter(character(0x4E2D, 2), nullptr);
    EXPECT_EQ(buffer->y(), 1);
    EXPECT_EQ(buffer->x(), 2);
    EXPECT_TRUE(buffer->lines()[1].isWrapped());
    EXPECT_EQ(buffer->lines()[1].bidiState(), buffer->lines()[0].bidiState());
    EXPECT_EQ(buffer->lines()[1][0].width, 2);
    EXPECT_EQ(buffer->lines()[1][1].width, 0);

    // In margin mode a wrap returns to the left margin; at the bottom the scroll hook runs.
    buffer->marginMode = true;
    buffer->setMarginLeft(2);
    buffer->setMarginRight(7);
    buffer->setY(2);
    buffer->setX(7);
    int scrolled = 0;
    // This replaces the fixture's hook with one that only counts, so no row moves and the cursor
    // stays on the bottom row.
    buffer->scroll = [&](bool isWrapped) {
        EXPECT_TRUE(isWrapped);
        ++scrolled;
    };
    // Column 7 is the right margin, so two cells do not fit there. The character wraps to the left
    // margin 2 and leaves the cursor at 2 + 2 = 4.
    buffer->insertCharacter(character(0x4E2D, 2), nullptr);
    EXPECT_EQ(scrolled, 1);
    EXPECT_EQ(buffer->x(), 4);
}

TEST(BufferTest, AsciiRuns) {
    auto buffer = makeBuffer(80, 5, 0);
    std::string text(100, 'x');
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // 80 characters fill the first row and the other 20 go to the next, which is marked as
    // wrapped.
    EXPECT_EQ(buffer->insertAsciiRun(bytes, Attribute::plain(), nullptr), 100);
    EXPECT_EQ(buffer->y(), 1);
    EXPECT_EQ(buffer->x(), 20);
    EXPECT_TRUE(buffer->lines()[1].isWrapped());

    auto unwrapped = makeBuffer(80, 5, 0);
    unwrapped->wraparound = false;
    // Without wraparound the run stops at the edge, and the return value tells the caller that 20
    // characters were not taken.
    EXPECT_EQ(unwrapped->insertAsciiRun(bytes, Attribute::plain(), nullptr), 80);
    EXPECT_EQ(unwrapped->x(), 80);

    unwrapped->insertMode = true;
    unwrapped->setX(0);
    // Insert mode has to shift cells for every character. The run method does not do that and
    // takes none, leaving the text to its caller.
    EXPECT_EQ(unwrapped->insertAsciiRun(bytes, Attribute::plain(), nullptr), 0);
}

TEST(BufferTest, AsciiRunResolvesPayloadAndAttributeOncePerRun) {
    auto buffer = makeBuffer(10, 3, 0);
    buffer->semanticContent = SemanticContent::output();
    int resolved = 0;
    // Registers a code in the shared registry, which stays taken until the release at the end of
    // the test.
    auto link = TinyAtom::lookup("https://example.com");
    Attribute red;
    red.fg = Attribute::Color::ansi256(1);
    std::string text(25, 'y');
    // 25 characters in ten columns cross two wraps, yet the callback may run only once for the
    // whole run.
    buffer->insertAsciiRun({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, red,
                           [&] {
                               ++resolved;
                               return link;
                           });
    EXPECT_EQ(resolved, 1);
    // Row 2, column 4 is character 2 × 10 + 4 = 24 counted from zero, the last of the run.
    const CharData& cell = buffer->lines()[2][4];
    EXPECT_EQ(cell.payload, link->code);
    EXPECT_EQ(cell.semanticContent(), SemanticContent::output());
    EXPECT_EQ(buffer->attributeOf(cell), red);
    EXPECT_EQ(buffer->usedPayloadCodes(), std::vector<std::uint16_t>{link->code});
    link->release();
}

TEST(BufferTest, InsertModeShiftsCells) {
    auto buffer = makeBuffer(6, 2, 0);
    print(*buffer, "abcdef");
    // Switched on only after printing, because print uses insertAsciiRun, which takes nothing in
    // insert mode.
    buffer->insertMode = true;
    buffer->setX(1);
    // 'Z' goes into column 1 and everything after it moves right by one, so 'f' falls off the
    // edge.
    buffer->insertCharacter(character('Z', 1), nullptr);
    EXPECT_EQ(rowText(*buffer, 0), "aZbcde");
    // A wide character pushed to the edge does not leave its half there.
    buffer->setX(0);
    buffer->insertCharacter(character(0x4E2D, 2), nullptr);
    buffer->setX(0);
    for (int i = 0; i < 4; ++i)
        buffer->insertCharacter(character('q', 1), nullptr);
    // The four insertions moved the wide character from columns 0 and 1 to 4 and 5, where it still
    // fits.
    ASSERT_EQ(buffer->lines()[0][4].width, 2);
    buffer->insertCharacter(character('q', 1), nullptr);  // pushes the wide character to the edge
    // One more shift would leave its first half in column 5 with no room for the second, so an
    // empty cell of width 1 stands there.
    EXPECT_EQ(buffer->lines()[0][5].width, 1);
    EXPECT_EQ(buffer->lines()[0][5].code, 0);
    EXPECT_EQ(rowText(*buffer, 0), "qqqqq");
}

TEST(BufferTest, TabStops) {
    Buffer buffer(80, 24, 8, 0);
    EXPECT_EQ(buffer.nextTabStop(false, 79), 79);
    EXPECT_EQ(buffer.nextTabStop(false, 0), 8);
    // The next stop after 75 would be 80, so the last column is the answer.
    EXPECT_EQ(buffer.nextTabStop(false, 75), 79);
    EXPECT_EQ(buffer.previousTabStop(0), 0);
    EXPECT_EQ(buffer.previousTabStop(20), 16);
    // Starting on a stop gives the one before it, never the same column.
    EXPECT_EQ(buffer.previousTabStop(16), 8);
    buffer.setMarginRight(30);
    // With margins in force, the stop at 32 lies past the right margin and 30 is returned.
    EXPECT_EQ(buffer.nextTabStop(true, 25), 30);
}

TEST(BufferTest, ClearScrollbackAndHistorySize) {
    auto buffer = makeBuffer(10, 24, 1000);
    for (int i = 0; i < 523; ++i)
        print(*buffer, "row" + std::to_string(i) + "\n");
    print(*buffer, "last");
    // 523 line breaks and the last text make 524 rows, 24 of them on screen, which leaves 500
    // above.
    ASSERT_EQ(buffer->yBase(), 500);
    buffer->savedY = 3;
    buffer->clearScrollback();
    EXPECT_EQ(buffer->savedY, 0);
    EXPECT_EQ(buffer->yBase(), 0);
    EXPECT_EQ(buffer->yDisp(), 0);
    EXPECT_EQ(buffer->lines().count(), 24);
    EXPECT_EQ(rowText(*buffer, 0), "row500");
    EXPECT_EQ(rowText(*buffer, 23), "last");

    auto full = makeBuffer(10, 24, 1000);
    // 1023 line breaks and the last text give exactly the 1024 rows that fit, so none has been
    // recycled yet.
    for (int i = 0; i < 1023; ++i)
        print(*full, "row" + std::to_string(i) + "\n");
    print(*full, "last");
    ASSERT_EQ(full->lines().count(), 1024);
    ASSERT_EQ(full->yBase(), 1000);
    // The new limit is 100 + 24 = 124 rows. The oldest 900 are dropped, which makes "row900" the
    // first.
    full->changeHistorySize(100);
    EXPECT_EQ(full->lines().maxLength(), 124);
    EXPECT_EQ(full->lines().count(), 124);
    EXPECT_EQ(full->yBase(), 100);
    EXPECT_EQ(rowText(*full, 0), "row900");
    // Removing the history leaves only the screen: "row1000" to "row1022" and "last", 24 rows.
    full->changeHistorySize(std::nullopt);
    EXPECT_EQ(full->lines().maxLength(), 24);
    EXPECT_EQ(full->yBase(), 0);
    EXPECT_EQ(rowText(*full, 0), "row1000");
    EXPECT_FALSE(full->hasScrollback);
}

TEST(BufferTest, CellLookupAndImages) {
    auto buffer = makeBuffer(10, 3, 0);
    print(*buffer, "hi");
    EXPECT_EQ(buffer->getChar({0, 0}).code, 'h');
    EXPECT_EQ(buffer->getChar({-1, 0}), CharData::Null);
    EXPECT_EQ(buffer->getChar({10, 0}), CharData::Null);
    // The buffer's own null cell is a space with the empty attribute, unlike CharData::Null, which
    // has code 0.
    EXPECT_EQ(buffer->getNullCell().code, 32);
    EXPECT_EQ(buffer->attributeOf(buffer->getNullCell()), Attribute::empty());

    buffer->attachImage(std::make_shared<TerminalImage>(), 1);
    buffer->attachImage(std::make_shared<TerminalImage>(), 1);
    // The count is of rows that have images and not of images, so the second one on row 1 adds
    // nothing.
    EXPECT_EQ(buffer->linesWithImagesCount(), 1);
    buffer->clearImagesFromLine(1);
    // Clearing a row that has no images left must not lower the count a second time.
    buffer->clearImagesFromLine(1);
    EXPECT_FALSE(buffer->hasAnyImages());
}

TEST(BufferTest, ClearAndSoftReset) {
    auto buffer = makeBuffer(10, 3, 10);
    print(*buffer, "a\nb\nc\nd");
    buffer->beginSemanticPromptGroup(1);
    buffer->savedAttr = Attribute::empty();
    buffer->savedX = 4;
    buffer->setMarginRight(5);
    buffer->softReset();
    EXPECT_EQ(buffer->savedAttr, Attribute::plain());
    EXPECT_EQ(buffer->savedX, 0);
    EXPECT_EQ(buffer->marginRight(), 9);
    // Every row is dropped while the ring keeps its room for 10 + 3 rows.
    buffer->clear();
    EXPECT_EQ(buffer->lines().count(), 0);
    EXPECT_EQ(buffer->lines().maxLength(), 13);
    EXPECT_EQ(buffer->yBase(), 0);
    EXPECT_EQ(buffer->activeSemanticGroupID, 0u);
    EXPECT_FALSE(buffer->semanticPromptStartLine);
}

TEST(BufferTest, RowsOutliveTheirBufferWithoutAnOwner) {
    // Declared outside the inner block so that this reference keeps the row alive after its buffer
    // is gone.
    BufferLinePtr row;
    {
        auto buffer = makeBuffer(10, 3, 0);
        row = buffer->lines().row(1);
        EXPECT_EQ(row->owningBuffer(), buffer.get());
    }
    // The row has to forget its buffer when that is destroyed; otherwise the copy below would
    // follow a dangling pointer.
    EXPECT_EQ(row->owningBuffer(), nullptr);
    BufferLine other(10);
    other.setSemanticMark(SemanticPromptKind::initial, 2, 1);
    row->copyFrom(other, 0, 0, 10);  // marks move without a buffer to ask
    EXPECT_EQ(row->semanticMarks().size(), 1u);
}

}  // namespace
}  // namespace corvane::termloom
