/*
 * Checks a single terminal row on its own: writes, shifts, resizing, copies between rows,
 * clearing, text export and checkpoints. Rows are built cell by cell or from a string, changed by
 * one operation at a time, and read back through translateToString, the raw cells or the semantic
 * marks. The checkpoint tests also need an AttributeTable, because a cell holds only an attribute
 * id and that id has a meaning only in the table that interned it.
 */
#include "corvane/termloom/buffer_line.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "corvane/platform/log.hpp"
#include "corvane/termloom/checkpoint_archive.hpp"

namespace corvane::termloom {
namespace {

// Attribute, payload and semantic code stay at their defaults, so a test that depends on them sets
// them on the returned cell.
CharData letter(char c, std::int8_t width = 1) {
    CharData cell;
    cell.code = c;
    cell.width = width;
    return cell;
}

// The text must fit in cols: a write past the end lands in the last column, so a longer text would
// overwrite its own last cell.
BufferLine lineOf(std::string_view text, std::int64_t cols) {
    BufferLine line(cols);
    for (std::size_t i = 0; i < text.size(); ++i)
        line.set(static_cast<std::int64_t>(i), letter(text[i]));
    return line;
}

TEST(BufferLineTest, OutOfRangeWriteIsReportedAndClamped) {
    log::CaptureSink capture;
    BufferLine line(80);
    // Column 200 of an 80-column row becomes column 79, and the write is logged once instead of
    // being dropped.
    line.set(200, letter('x'));
    ASSERT_EQ(capture.entries().size(), 1u);
    EXPECT_EQ(capture.entries()[0].message,
              "BufferLine: You passed an index out of range, adjusting to prevent crash, but you "
              "should debug");
    EXPECT_EQ(line[79].code, 'x');
    EXPECT_EQ(line[500].code, 'x');  // reads beyond the row give the last cell

    // A row without columns has no last cell to clamp to, so the write is lost and a read gives
    // the null cell.
    BufferLine empty(0);
    empty.set(0, letter('x'));
    EXPECT_EQ(empty[0], CharData::Null);
}

TEST(BufferLineTest, TrimmedLengthAndContent) {
    BufferLine line(80);
    line.set(3, letter('a'));
    // The wide cell at column 10 also covers column 11, so the trimmed length is 10 + 2 = 12 and
    // not 11.
    line.set(10, letter('W', 2));
    EXPECT_EQ(line.getTrimmedLength(), 12);

    CharData colouredSpace = CharData::Null;
    colouredSpace.attributeId = 7;
    // Every cell has an attribute but no character. The trimmed length counts characters only and
    // stays 0, while hasAnyContent also sees the attribute.
    BufferLine coloured(20, colouredSpace);
    EXPECT_EQ(coloured.getTrimmedLength(), 0);
    EXPECT_TRUE(coloured.hasAnyContent());
    EXPECT_FALSE(BufferLine(20).hasAnyContent());
}

TEST(BufferLineTest, InsertAndDeleteWrapThePositionAndShiftMarks) {
    BufferLine line = lineOf("abcdefghij", 80);
    line.insertCells(85, 2, 79, CharData::Null);  // column 5
    // 85 modulo 80 is 5. Inserted null cells have code 0 and come out as NUL characters; trimming
    // removes them only at the end of a row, not between letters.
    EXPECT_EQ(line.translateToString(true), std::string("abcde") + '\0' + '\0' + "fghij");
    line.deleteCells(85, 2, 79, CharData::Null);
    EXPECT_EQ(line.translateToString(true), "abcdefghij");

    BufferLine marked(80);
    marked.setSemanticMark(SemanticPromptKind::initial, 79, 1);
    // Three inserted cells would push the mark from 79 to 82, so it stops at the last column.
    marked.insertCells(2, 3, 79, CharData::Null);
    EXPECT_EQ(marked.semanticMarks()[0].column, 79);

    marked.setSemanticMark(SemanticPromptKind::initial, 3, 1);
    // The mark at column 3 lies inside the deleted columns 2 to 4. It falls back to column 2,
    // where the deletion starts, instead of vanishing.
    marked.deleteCells(2, 3, 79, CharData::Null);
    EXPECT_EQ(marked.semanticMarks()[0].column, 2);

    // Deleting more than the room left clears to the margin.
    BufferLine full = lineOf("abcdefghij", 10);
    // Only columns 7 to 9 are left up to the margin, fewer than the five asked for, so just those
    // three cells take the fill.
    full.deleteCells(7, 5, 9, letter('-'));
    EXPECT_EQ(full.translateToString(), "abcdefg---");
}

TEST(BufferLineTest, ResizeKeepsCellsAndClampsMarks) {
    BufferLine line = lineOf("abc", 10);
    line.setSemanticMark(SemanticPromptKind::initial, 8, 1);
    std::uint64_t generation = line.generation();
    // Resizing to the present width must not count as a change, so the generation stays the same.
    line.resize(10, CharData::Null);
    EXPECT_EQ(line.generation(), generation);
    // The mark at column 8 no longer fits in five columns and moves to the last one, 4.
    line.resize(5, CharData::Null);
    EXPECT_EQ(line.semanticMarks()[0].column, 4);
    // The fill goes only into the new columns 5 to 7. Columns 3 and 4 were already there as null
    // cells and keep their NUL.
    line.resize(8, letter('.'));
    EXPECT_EQ(line.translateToString(), std::string("abc") + '\0' + '\0' + "...");
    // With no columns left there is nowhere to clamp a mark to, so the marks go.
    line.resize(0, CharData::Null);
    EXPECT_TRUE(line.semanticMarks().empty());
    EXPECT_EQ(line.count(), 0);
}

TEST(BufferLineTest, WholeRowCopyMovesTheHardContinuationGroup) {
    BufferLine source = lineOf("hello", 10);
    source.semanticHardContinuationGroup = 42;
    BufferLine target(10);
    // The arguments after the source are its first column, the first column here and the count.
    // Covering all ten columns makes this a whole-row copy, which takes the group away from the
    // source rather than duplicating it.
    target.copyFrom(source, 0, 0, 10);
    EXPECT_EQ(target.translateToString(true), "hello");
    EXPECT_EQ(target.semanticHardContinuationGroup, 42u);
    EXPECT_FALSE(source.semanticHardContinuationGroup);

    // A partial copy leaves the groups alone; an overlapping move on one row is exact.
    BufferLine row = lineOf("abcdef", 10);
    // Columns 0 to 5 move to 2 to 7. A plain left-to-right copy would read cells it had just
    // overwritten and give "abababab".
    row.copyFrom(row, 0, 2, 6);
    EXPECT_EQ(row.translateToString(true), "ababcdef");
    // The move in the other direction writes columns 0 to 5 only, so columns 6 and 7 keep their
    // old "ef".
    row.copyFrom(row, 2, 0, 6);
    EXPECT_EQ(row.translateToString(true), "abcdefef");
}

TEST(BufferLineTest, MovingAMarkOntoAnotherOfTheSameKindDropsIt) {
    BufferLine source(10);
    source.setSemanticMark(SemanticPromptKind::initial, 1, 5);
    BufferLine target(10);
    target.setSemanticMark(SemanticPromptKind::initial, 7, 6);
    // The source mark at column 1 is within the copied range, but the target already has one of
    // that kind at column 7. The target's own mark wins, and the source still loses its mark.
    target.copyFrom(source, 0, 0, 4);
    ASSERT_EQ(target.semanticMarks().size(), 1u);
    EXPECT_EQ(target.semanticMarks()[0], (SemanticMark{SemanticPromptKind::initial, 7, 6}));
    EXPECT_TRUE(source.semanticMarks().empty());
}

// Clearing a row rewrites only the cells written since it was last filled whole (in steps of
// sixteen, so the writes below reach further); every kind of write must count, or a cleared row
// would keep old text.
TEST(BufferLineTest, ClearEmptiesEveryCellWhateverWroteThem) {
    const CharData z = letter('z');
    // Forty letters for forty columns, so a copy of the whole row leaves no column unwritten.
    BufferLine source = lineOf("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN", 40);
    // One way of changing a row, with a name that tells in a failure message which one left cells
    // behind.
    struct Writer {
        const char* name;
        std::function<void(BufferLine&)> write;
    };
    // Every entry writes at column 20 or later, or across the whole row. That is past the first
    // sixteen columns, which the write at column 3 already accounts for, so a writer that failed
    // to report its reach would show up.
    const std::vector<Writer> writers = {
        {"set", [&](BufferLine& l) { l.set(37, z); }},
        {"set beyond the row", [&](BufferLine& l) { l.set(90, z); }},
        {"fill of a range", [&](BufferLine& l) { l.fill(z, 30, 7); }},
        {"fill of the row", [&](BufferLine& l) { l.fill(z); }},
        {"replaceCells", [&](BufferLine& l) { l.replaceCells(20, 60, z); }},
        {"insertCells", [&](BufferLine& l) { l.insertCells(20, 3, 39, z); }},
        {"deleteCells", [&](BufferLine& l) { l.deleteCells(20, 3, 39, z); }},
        {"copyFrom a row", [&](BufferLine& l) { l.copyFrom(source); }},
        {"copyFrom columns", [&](BufferLine& l) { l.copyFrom(source, 0, 25, 14); }},
        {"copyFrom its own columns", [&](BufferLine& l) { l.copyFrom(l, 0, 33, 6); }},
        {"bulk cells", [&](BufferLine& l) { l.mutableCells(39)[38] = z; }},
        {"any cell", [&](BufferLine& l) { l.mutableData()[39] = z; }},
        {"resize",
         [&](BufferLine& l) {
             // Shrinking to 10 and growing back puts the fill into columns 10 to 39 without a
             // single call to set.
             l.resize(10, z);
             l.resize(40, z);
         }},
    };
    for (const Writer& writer : writers) {
        // Clearing with the same attribute 5 may skip untouched cells; clearing with 6 has to
        // change every cell, written or not.
        for (AttributeId second : {AttributeId{5}, AttributeId{6}}) {
            BufferLine line(40);
            // The two clears around a small write leave a row that is uniform again, so the
            // writer's own cells are all that the last clear has to find.
            line.clear(5);
            line.set(3, z);
            line.clear(5);
            writer.write(line);
            line.clear(second);
            CharData empty;
            empty.attributeId = second;
            // Runs to the capacity and not to the width, so cells stored beyond the visible
            // columns are checked as well.
            for (std::int64_t col = 0; col < line.capacity(); ++col)
                ASSERT_EQ(line.data()[col], empty) << writer.name << ", column " << col;
        }
    }
}

TEST(BufferLineTest, TextExport) {
    BufferLine line(6);
    EXPECT_EQ(line.translateToString(true), "");
    EXPECT_EQ(line.translateToString(), std::string(6, '\0'));
    line.set(0, letter('a'));
    CharData wide;
    wide.code = 0x4E2D;
    wide.width = 2;
    line.set(1, wide);
    CharData spacer;
    spacer.width = 0;
    line.set(2, spacer);
    line.set(3, letter('b'));
    // The row holds 'a', a wide character, its zero-width spacer and 'b'. The last flag drops the
    // spacer. The expected literal is in two pieces because 'b' directly after \xAD would be read
    // as another hex digit.
    EXPECT_EQ(line.translateToString(true, 0, -1, true),
              "a\xE4\xB8\xAD"
              "b");
    // Column 2 is the spacer itself. It is dropped only because the export looks back at the wide
    // cell in column 1.
    EXPECT_EQ(line.translateToString(true, 2, -1, true),
              "b");  // the neighbour before startCol counts
    // The end column is exclusive, giving columns 1 to 3. Without the skip flag the spacer reaches
    // the callback and appears as an underscore.
    EXPECT_EQ(line.translateToString(false, 1, 4, false,
                                     [](const CharData& c) {
                                         return c.code == 0 ? std::u32string(U"_")
                                                            : std::u32string(1, c.getCharacter());
                                     }),
              "\xE4\xB8\xAD_b");
}

TEST(BufferLineCheckpointTest, AttributeLimitAndRoundTrip) {
    AttributeTable table;
    BufferLine line(500);
    for (int i = 0; i < 500; ++i) {
        Attribute a;
        // The low and high byte of i go into separate channels, so all 500 colours differ: 255
        // gives (255, 0, 1) and 256 gives (0, 1, 1).
        a.fg = Attribute::Color::trueColor(static_cast<std::uint8_t>(i),
                                           static_cast<std::uint8_t>(i >> 8), 1);
        CharData cell = letter('a' + i % 26);
        cell.attributeId = table.intern(a);
        cell.payload = 9;
        cell.semanticContentCode = 5;
        line.set(i, cell);
    }
    line.setWrapped(true);
    line.renderMode = BufferLine::RenderLineMode::doubledTop;
    line.setSemanticMark(SemanticPromptKind::initial, 3, 1);
    BufferLine::Checkpoint checkpoint = line.checkpointState(table);
    // Each cell takes eight bytes, 500 × 8 = 4000. Payload and semantic code are not among them
    // and come back as 0.
    EXPECT_EQ(checkpoint.cells.size(), 4000u);
    EXPECT_EQ(checkpoint.attributes.size(), 500u);

    AttributeTable other;
    BufferLine restored = BufferLine::restoreCheckpoint(checkpoint, other);
    EXPECT_EQ(restored.generation(), 1u);
    EXPECT_TRUE(restored.isWrapped());
    EXPECT_EQ(restored.renderMode, BufferLine::RenderLineMode::doubledTop);
    EXPECT_TRUE(restored.semanticMarks().empty());
    for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(restored[i].code, line[i].code);
        // The two tables may number the same attribute differently, so the attributes are compared
        // and not the ids.
        EXPECT_EQ(other[restored[i].attributeId], table[line[i].attributeId]);
        EXPECT_EQ(restored[i].payload, 0);
        EXPECT_EQ(restored[i].semanticContentCode, 0);
    }
    EXPECT_EQ(restored.checkpointState(other), checkpoint);

    // One column and one distinct attribute more than the row above, which is enough for the
    // checkpoint to be refused.
    BufferLine wider(501);
    for (int i = 0; i < 501; ++i) {
        Attribute a;
        a.bg = Attribute::Color::trueColor(static_cast<std::uint8_t>(i),
                                           static_cast<std::uint8_t>(i >> 8), 2);
        CharData cell = letter('x');
        cell.attributeId = table.intern(a);
        wider.set(i, cell);
    }
    EXPECT_THROW(wider.checkpointState(table), TerminalCheckpointError);
}

// An attribute the table's cache has forgotten gets a second id; a checkpoint still groups the
// cells by attribute, as if the row held one id.
TEST(BufferLineCheckpointTest, EqualAttributesUnderTwoIdsAreOneEntry) {
    AttributeTable table;
    Attribute red;
    red.fg = Attribute::Color::ansi256(1);
    Attribute blue;
    blue.bg = Attribute::Color::ansi256(4);
    const AttributeId firstRed = table.intern(red);
    const AttributeId firstBlue = table.intern(blue);
    // Enough different colours to push red out of the cache, so that interning it again gives a
    // new id.
    for (int i = 0; i < 20000; ++i) {
        Attribute other;
        other.fg = Attribute::Color::trueColor(static_cast<std::uint8_t>(i),
                                               static_cast<std::uint8_t>(i >> 8), 3);
        table.intern(other);
    }
    const AttributeId secondRed = table.intern(red);
    // Without two ids for red the rest of the test would prove nothing.
    ASSERT_NE(secondRed, firstRed);

    const AttributeId ids[] = {firstRed, secondRed, firstBlue, secondRed, firstRed};
    BufferLine mixed(5);
    BufferLine single(5);
    for (int i = 0; i < 5; ++i) {
        CharData cell = letter('a' + i);
        cell.attributeId = ids[i];
        mixed.set(i, cell);
        // Both ids of red become the first one, giving the row that the mixed one must be equal to
        // once saved.
        cell.attributeId = ids[i] == firstBlue ? firstBlue : firstRed;
        single.set(i, cell);
    }
    const BufferLine::Checkpoint checkpoint = mixed.checkpointState(table);
    EXPECT_EQ(checkpoint, single.checkpointState(table));
    // Entries follow their first appearance from the left: red in column 0, blue in column 2.
    EXPECT_EQ(checkpoint.attributes, (std::vector<Attribute>{red, blue}));
}

TEST(BufferLineCheckpointTest, MalformedCheckpointsAreRefused) {
    AttributeTable table;
    BufferLine::Checkpoint good = lineOf("ab", 2).checkpointState(table);
    // Each mutation starts from a fresh copy of the good checkpoint, so a refusal comes from that
    // one change.
    auto refused = [&](auto mutate) {
        BufferLine::Checkpoint bad = good;
        mutate(bad);
        EXPECT_THROW(BufferLine::restoreCheckpoint(bad, table), TerminalCheckpointError);
    };
    refused([](auto& c) { c.cells.resize(4008); });
    // Seven bytes are not a whole eight-byte cell.
    refused([](auto& c) { c.cells.resize(7); });
    refused([](auto& c) { c.attributes.clear(); });
    refused([](auto& c) { c.cells[6] = 3; });     // width above 2
    // Both cells share one attribute, so the list has index 0 only.
    refused([](auto& c) { c.cells[4] = 1; });     // attribute index past the list
    // Byte 3 is the top byte of the little-endian code, and 0x80 sets its sign bit.
    refused([](auto& c) { c.cells[3] = 0x80; });  // negative code
    refused([](auto& c) { c.attributes.resize(501); });
    // The unchanged checkpoint is accepted, which shows that the mutations caused the refusals.
    EXPECT_NO_THROW(BufferLine::restoreCheckpoint(good, table));
}

}  // namespace
}  // namespace corvane::termloom
