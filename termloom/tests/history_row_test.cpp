/*
 * Checks the rows a terminal keeps as history: the bytes that identify a row, the operations that
 * restyle it, its JSON form, and the rows read out of a live terminal. The first tests build rows
 * by hand from raw cell bytes and an attribute table, which pins down the exact encoding. The
 * later ones feed or restore a terminal and compare its rows, texts and identities with each
 * other. The rule that ties them together is that an identity computed by the terminal equals the
 * one computed from the extracted row, byte for byte.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corvane/termloom/history_row.hpp"
#include "corvane/termloom/terminal.hpp"
#include "terminal_fixture.hpp"

namespace corvane::termloom {
namespace {

using testing::TerminalFixture;

// Appends one cell in its eight-byte form: the code in four bytes and the attribute index in two,
// both low byte first, then the width and a zero byte. Code 0x400002 with attribute 0 becomes 02
// 00 40 00 00 00 01 00. The attribute is an index into the line's table, not a style in itself.
void appendCell(Bytes& cells, std::int32_t code, std::uint16_t attribute, std::int8_t width = 1) {
    auto value = static_cast<std::uint32_t>(code);
    cells.insert(cells.end(),
                 {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                  static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24),
                  static_cast<std::uint8_t>(attribute), static_cast<std::uint8_t>(attribute >> 8),
                  static_cast<std::uint8_t>(width), 0});
}

Attribute redUnderlined() {
    Attribute attribute = Attribute::plain();
    attribute.fg = AttributeColor::trueColor(255, 0, 16);
    attribute.underlineStyle = UnderlineStyle::single;
    return attribute;
}

// The six bytes that close an identity: the wrapped flag, the render mode, then the four bidi
// settings in declaration order. The 1 is the second bidi setting, which is on by default.
const Bytes defaultFlags = {0, 0, 0, 1, 0, 0};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(HistoryRowTest, IdentityBytesOfCells) {
    // The identity form of redUnderlined: 01 and three channels for the true-colour foreground, 02
    // for the default background, 00 for no style flags, 01 for a single underline, FE for no
    // underline colour.
    const Bytes redAttribute = {0x01, 0xFF, 0x00, 0x10, 0x02, 0x00, 0x01, 0xFE};
    struct Case {
        const char* name;
        std::int32_t code;
        std::uint16_t attribute;
        std::map<std::int32_t, std::string> characters;
        Bytes expected;
    };
    // A cell contributes its UTF-8 text, a zero byte, its width and its attribute. Codes that are
    // no valid character, such as a surrogate, give no text, just like an empty cell. A cluster
    // code without an entry in `characters` gives U+FFFD instead, and an attribute index outside
    // the table gives the single byte FF.
    const std::vector<Case> cases = {
        {"letter", 0x41, 0, {}, concat({{0x41, 0x00, 0x01}, redAttribute})},
        {"empty", 0, 0, {}, concat({{0x00, 0x01}, redAttribute})},
        {"surrogate", 0xD800, 0, {}, concat({{0x00, 0x01}, redAttribute})},
        {"beyond Unicode", 0x110000, 0, {}, concat({{0x00, 0x01}, redAttribute})},
        {"cluster",
         0x400002,
         0,
         {{0x400002, "e\xcc\x81"}},
         concat({{'e', 0xCC, 0x81, 0x00, 0x01}, redAttribute})},
        {"missing cluster",
         0x400002,
         0,
         {},
         concat({{0xEF, 0xBF, 0xBD, 0x00, 0x01}, redAttribute})},
        {"attribute out of range", 0x41, 1, {}, {0x41, 0x00, 0x01, 0xFF}},
    };
    for (const auto& c : cases) {
        TerminalHistoryRow row;
        appendCell(row.line.cells, c.code, c.attribute);
        row.line.attributes = {redUnderlined()};
        row.characters = c.characters;
        EXPECT_EQ(row.identity(), concat({c.expected, defaultFlags})) << c.name;
    }

    // Colours in each form, and an underline colour.
    TerminalHistoryRow row;
    // Expected after the space, its zero and its width: 00 07 for palette colour 7, 03 for the
    // inverted default background, 41 for bold with italic, 03 for curly, and 02 for a default
    // underline colour.
    appendCell(row.line.cells, 0x20, 0);
    Attribute attribute;
    attribute.fg = AttributeColor::ansi256(7);
    attribute.bg = AttributeColor::defaultInvertedColor();
    attribute.style.rawValue = CharacterStyle::bold | CharacterStyle::italic;
    attribute.underlineStyle = UnderlineStyle::curly;
    attribute.underlineColor = AttributeColor::defaultColor();
    row.line.attributes = {attribute};
    EXPECT_EQ(row.identity(),
              concat({{0x20, 0x00, 0x01, 0x00, 0x07, 0x03, 0x41, 0x03, 0x02}, defaultFlags}));
}

TEST(HistoryRowTest, IdentityOfAnEmptyRowIsItsLineFlags) {
    TerminalHistoryRow row;
    // Each setting differs from its default, so a flag that was dropped or swapped with another
    // would show in the bytes.
    row.line.wrapped = true;
    row.line.mode = BufferLine::RenderLineMode::doubledTop;
    row.line.bidi = {BidiSupportMode::explicit_, false, BidiDirection::rightToLeft, true};
    EXPECT_EQ(row.identity(), (Bytes{0x01, 0x02, 0x01, 0x00, 0x01, 0x01}));
    EXPECT_EQ(TerminalHistoryRow::blank(0, AttributeColor::defaultColor()).identity(),
              defaultFlags);
    // A trailing partial cell is not part of the row.
    row.line.cells = {0x41, 0, 0};
    // Three bytes are less than one eight-byte cell, so only the six flag bytes remain.
    EXPECT_EQ(row.identity().size(), 6u);
}

TEST(HistoryRowTest, RowOperations) {
    TerminalHistoryRow row;
    Attribute first = redUnderlined();
    Attribute second = first;
    second.bg = AttributeColor::ansi256(4);
    Attribute unused = Attribute::plain();
    // The table starts with an entry no cell uses, and the cells refer to the others out of order,
    // so that rebuilding the table is visible.
    row.line.attributes = {unused, second, first};
    appendCell(row.line.cells, 'a', 2);
    appendCell(row.line.cells, 'b', 1);
    appendCell(row.line.cells, 'c', 2);
    appendCell(row.line.cells, 'd', 7);  // out of range: reads as the empty attribute
    row.text = "abcd";

    // Even when nothing is restyled, the table is rebuilt from the attributes in use, in order of
    // first use. Indices 2, 1, 2, 7 lead to first, second and the empty attribute; the unused
    // entry is gone.
    auto same = row.styled([](std::int64_t) { return std::nullopt; });
    EXPECT_EQ(same.line.attributes, (std::vector<Attribute>{first, second, Attribute::empty()}));
    EXPECT_EQ(same.text, row.text);

    // Column 1 holds `second`. The null foreground keeps its red, the given background replaces
    // palette colour 4, and bold is set, which leaves `first` plus bold.
    auto bold = row.styled([](std::int64_t column) -> std::optional<TerminalHistoryRow::Restyle> {
        if (column != 1) return std::nullopt;
        return TerminalHistoryRow::Restyle{
            std::nullopt, AttributeColor::defaultColor(), {CharacterStyle::bold}};
    });
    Attribute boldFirst = first;
    boldFirst.style.rawValue = CharacterStyle::bold;
    EXPECT_EQ(bold.line.attributes, (std::vector<Attribute>{first, boldFirst, Attribute::empty()}));
    // Byte 4 of the second eight-byte cell is the low byte of its attribute index.
    EXPECT_EQ(bold.line.cells[8 + 4], 1);

    // Here the table is changed entry by entry and the cells keep their indices. `first` and
    // `second` differed only in background, so they end up equal but are not merged.
    auto background = row.withBackground(AttributeColor::ansi256(4));
    EXPECT_EQ(background.line.attributes.size(), 3u);
    EXPECT_EQ(background.line.attributes[1], background.line.attributes[2]);
    EXPECT_EQ(background.line.cells, row.line.cells);

    EXPECT_TRUE(row.continuing().isWrapped());
    EXPECT_FALSE(row.isWrapped());
    // The wrapped flag takes part in equality, and continuing() leaves the original row unchanged.
    EXPECT_NE(row.continuing(), row);

    auto blank = TerminalHistoryRow::blank(3, AttributeColor::ansi256(1));
    ASSERT_EQ(blank.line.attributes.size(), 1u);
    EXPECT_EQ(blank.line.attributes[0].bg, AttributeColor::ansi256(1));
    EXPECT_EQ(blank.line.cells,
              (Bytes{0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0}));
    EXPECT_TRUE(blank.characters.empty());
    EXPECT_TRUE(blank.text.empty());
}

TEST(HistoryRowTest, CodingRoundTripsAndRefusesBrokenRecords) {
    TerminalHistoryRow row;
    appendCell(row.line.cells, 0x400009, 0);
    row.line.attributes = {redUnderlined()};
    row.characters = {{0x400009, "e\xcc\x81"}};
    // The length is given because the text holds a zero byte: three bytes for the accented e, the
    // zero, and x.
    row.text = std::string("e\xcc\x81\0x", 5);
    const std::string encoded = json::encode(row);
    // Cluster codes are written as decimal numbers in a flat list, each followed by its text;
    // 4194313 is 0x400009.
    EXPECT_NE(encoded.find(R"("characters":[4194313,)"), std::string::npos) << encoded;
    EXPECT_EQ(json::decode<TerminalHistoryRow>(encoded), row);

    // The list holds a code without its text, so it cannot be paired up. The record after it lacks
    // `text` altogether. Both have to be refused rather than filled in.
    EXPECT_THROW(json::decode<TerminalHistoryRow>(R"({"line":)" + json::encode(row.line) +
                                                  R"(,"characters":[1],"text":""})"),
                 json::DecodeError);
    EXPECT_THROW(json::decode<TerminalHistoryRow>(R"({"line":)" + json::encode(row.line) +
                                                  R"(,"characters":[]})"),
                 json::DecodeError);
}

// ---- rows of a terminal ---------------------------------------------------------------------

TEST(HistoryRowTest, TerminalRowsAndIdentitiesAgreeAndRangesClamp) {
    TerminalFixture fixture;
    TerminalOptions options;
    options.scrollback = 1000;
    auto terminal = fixture.make(80, 24, options);
    std::string output = "\x1b[38;2;255;0;16;4mA\x1b[0m e\xcc\x81 \xe4\xb8\xad|";
    // With the styled first line this makes 144 lines. The screen holds the last 24, so 120 are
    // history, and line n reads "row n" for n above 0.
    for (int i = 0; i < 143; ++i)
        output += "\r\nrow " + std::to_string(i + 1);
    terminal->feed(output);
    ASSERT_EQ(terminal->normalBuffer().yBase(), 120);
    ASSERT_EQ(terminal->normalBuffer().lines().count(), 144);

    EXPECT_EQ(terminal->historyRowCount(), 120);
    auto rows = terminal->historyRows();
    ASSERT_EQ(rows.size(), 120u);
    auto identities = terminal->historyIdentities();
    ASSERT_EQ(identities.size(), 120u);
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].identity(), identities[i]) << i;
    EXPECT_EQ(rows[0].text, "A e\xcc\x81 \xe4\xb8\xad|");
    EXPECT_EQ(rows[5].text, "row 5");
    // Eleven bytes cover the first cell: the letter, its zero and width, four for the foreground,
    // and one each for background, style flags, underline style and underline colour.
    const Bytes firstCell(identities[0].begin(), identities[0].begin() + 11);
    // SGR 4 sets the underline style flag too.
    EXPECT_EQ(firstCell, (Bytes{0x41, 0x00, 0x01, 0x01, 0xFF, 0x00, 0x10, 0x02, 0x02, 0x01, 0xFE}));

    struct RangeCase {
        RowRange range;
        std::size_t rows;
        std::size_t texts;
        std::int64_t firstRow;
    };
    // Rows are clamped to all 144 lines, the screen included, whereas texts and identities stop at
    // the 120 history lines. So 100 to 200 yields 44 rows but 20 texts. A negative start is cut to
    // 0, and a range past the end is empty.
    for (const auto& c : std::vector<RangeCase>{{{100, 200}, 44, 20, 100},
                                                {{-5, 3}, 3, 3, 0},
                                                {{500, 600}, 0, 0, 0},
                                                {{7, 7}, 0, 0, 0}}) {
        auto slice = terminal->historyRows(c.range);
        EXPECT_EQ(slice.size(), c.rows) << c.range.lower;
        EXPECT_EQ(terminal->historyTexts(c.range).size(), c.texts) << c.range.lower;
        EXPECT_EQ(terminal->historyIdentities(c.range).size(), c.texts) << c.range.lower;
        if (!slice.empty())
            EXPECT_EQ(slice.front().text,
                      c.firstRow == 0 ? rows[0].text : "row " + std::to_string(c.firstRow));
    }
    EXPECT_EQ(terminal->historyRows(RowRange{100, 200}).back().text, "row 143");
}

TEST(HistoryRowTest, RowTextsKeepEmptyCellsInsideTheRow) {
    TerminalFixture fixture;
    auto terminal = fixture.make(20, 2);
    // Moving the cursor right by two skips cells without writing them, and they show up as zero
    // bytes in the text. The second column of a wide character adds nothing. The closing line
    // breaks push both written lines off the two-row screen into history.
    terminal->feed("a\x1b[2Cb\r\n\xe4\xb8\xad\xe4\xb8\x80x\r\n\r\n");
    auto texts = terminal->historyTexts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], std::string("a\0\0b", 4));
    EXPECT_EQ(texts[1], "\xe4\xb8\xad\xe4\xb8\x80x");
    EXPECT_EQ(terminal->historyRows()[0].text, texts[0]);
}

TEST(HistoryRowTest, CellsWithoutACharacterInALiveLine) {
    // A saved line whose cells name a cluster the terminal never had and a code past Unicode.
    TerminalFixture fixture;
    auto source = fixture.make(4, 1);
    // On a one-row screen a single line break moves the first line into history, where the edited
    // cells are then looked up.
    source->feed("\r\n");
    auto archive = TerminalCheckpointArchive::fromPropertyList(source->checkpoint());
    auto normal = archive.value<BufferCheckpoint>("normal");
    // Four cells fill the four columns. The last is empty and, being at the end, does not appear
    // in the text.
    Bytes cells;
    appendCell(cells, 0x400010, 0);
    appendCell(cells, 0x110000, 0);
    appendCell(cells, 'z', 0);
    appendCell(cells, 0, 0);
    normal.lines[0].cells = cells;
    archive.store("normal", normal);
    auto terminal = fixture.make(4, 1);
    terminal->restoreCheckpoint(archive.toPropertyList());

    ASSERT_EQ(terminal->historyRowCount(), 1);
    // In a terminal both unusable codes read as spaces, unlike in the hand-built rows above, where
    // they gave U+FFFD or nothing.
    EXPECT_EQ(terminal->historyTexts()[0], "  z");
    const Bytes identity = terminal->historyIdentities()[0];
    EXPECT_EQ(identity[0], 0x20);
    EXPECT_EQ(terminal->historyRows()[0].identity(), identity);
    // The extracted row carries the space as the cluster's text. Without that entry its own
    // identity would hold U+FFFD and no longer match the terminal's.
    EXPECT_EQ(terminal->historyRows()[0].characters.at(0x400010), " ");
}

}  // namespace
}  // namespace corvane::termloom
