// Printed text takes two ways into the cells: runs of characters that stand alone are stored in
// bulk, and everything else (and all text while a character set is designated) goes one scalar
// at a time through the cluster rules. Both must leave exactly the same rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "corvane/platform/utf8.hpp"
#include "corvane/termloom/terminal.hpp"
#include "terminal_fixture.hpp"

using namespace corvane::termloom;

namespace {

// Pieces of output that meet every rule of the print path: wide and narrow text, marks, joiners,
// selectors, flags, jamo, prepended and conjunct scalars, broken UTF-8, colours, links, wraps,
// margins and cursor moves.
const std::vector<std::string>& printPieces() {
    static const std::vector<std::string> pieces = {
        "a",
        "word ",
        "a longer line of plain words ",
        "sixteen letters\x7f"
        "and a delete",
        "\xe4\xb8\xad",                                  // 中
        "\xf0\x9f\x98\x80",                              // 😀
        "e\xcc\x81",                                     // e + combining acute
        "\xcc\x81",                                      // a lone combining acute
        "\xe2\x80\x8d",                                  // zero-width joiner
        "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb",  // woman, joiner, laptop
        "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa",              // a flag pair
        "\xf0\x9f\x87\xa9",                              // one regional indicator
        "\xd8\x80",                                      // U+0600, prepended
        "\xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\xb7",          // Devanagari conjunct
        "\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8",          // leading, vowel, trailing jamo
        "\xea\xb0\x80",                                  // a Hangul syllable
        "\xef\xb8\x8f",                                  // VS16
        "\xef\xb8\x8e",                                  // VS15
        "\xe2\x9d\xa4",                                  // ❤, text presentation
        "\xf0\x9f\x8f\xbb",                              // a skin-tone modifier
        "\xc3\xa9",                                      // é precomposed
        "\xff",                                          // a byte that starts nothing
        "\xe4\xb8",                                      // a sequence cut short
        "\x80",                                          // a lone continuation byte
        "\xc2\x85",                                      // C1 control as a scalar
        "\x1b[31m",
        "\x1b[38;2;1;2;3m",
        "\x1b[48;5;200m",
        "\x1b[0m",
        "\x1b]8;;https://example.com/\x1b\\",
        "\x1b]8;;\x1b\\",
        "\r\n",
        "\b",
        "\t",
        "\x1b[5G",
        "\x1b[3;2H",
        "\x1b[?69h\x1b[4;15s",  // left and right margins
        "\x1b[?69l",
        "\x1b[2@",
        "\x1b[4h",  // insert mode
        "\x1b[4l",
        "\x1b[?7l",  // no auto-wrap
        "\x1b[?7h",
    };
    return pieces;
}

class PieceStream {
  public:
    explicit PieceStream(std::uint32_t seed) : state_(seed) {}
    std::uint32_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    std::string text(std::size_t pieces) {
        std::string out;
        for (std::size_t i = 0; i < pieces; ++i)
            out += printPieces()[next() % printPieces().size()];
        return out;
    }

  private:
    std::uint32_t state_;
};

struct PrintedCellView {
    std::u32string character;
    int width;
    Attribute attribute;
    std::optional<std::string> link;
    int semanticCode;
    bool operator==(const PrintedCellView&) const = default;
};

std::vector<std::vector<PrintedCellView>> printedRowsOf(Terminal& terminal) {
    std::vector<std::vector<PrintedCellView>> rows;
    Buffer& buffer = terminal.buffer();
    for (std::int64_t row = 0; row < buffer.lines().count(); ++row) {
        const BufferLine& line = buffer.lines()[row];
        std::vector<PrintedCellView> cells;
        for (std::int64_t col = 0; col < line.count(); ++col) {
            const CharData& cell = line[col];
            cells.push_back({terminal.character(cell.code), cell.width, buffer.attributeOf(cell),
                             cell.getPayload(), cell.semanticContentCode});
        }
        rows.push_back(std::move(cells));
    }
    return rows;
}

TEST(PrintRuns, BulkStoredTextEqualsTheOneScalarPath) {
    corvane::termloom::testing::TerminalFixture fixture;
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        PieceStream stream(seed);
        const std::string text = stream.text(400);
        TerminalOptions options;
        options.scrollback = 30;
        auto bulk = fixture.make(17, 5, options);
        auto oneByOne = fixture.make(17, 5, options);
        // An empty character set translates nothing but sends every scalar the one way.
        oneByOne->feed("\x1b(B");
        // Chunks of 1 to 16 bytes, so that sequences and characters also straddle two writes.
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t size =
                std::min<std::size_t>(1 + stream.next() % 16, text.size() - at);
            bulk->feed(std::string_view(text).substr(at, size));
            oneByOne->feed(std::string_view(text).substr(at, size));
            at += size;
        }
        ASSERT_EQ(printedRowsOf(*bulk), printedRowsOf(*oneByOne)) << "seed " << seed;
        ASSERT_EQ(bulk->buffer().x(), oneByOne->buffer().x()) << "seed " << seed;
        ASSERT_EQ(bulk->buffer().y(), oneByOne->buffer().y()) << "seed " << seed;
    }
}

// The check that sends a run to bulk storage reads it in words, and a control byte ends the run
// inside a word; a byte outside printable ASCII at any place of a run one to seventeen bytes
// long must still send it the other way, whatever follows the run in the same word.
TEST(PrintRuns, AByteBeyondAsciiAnywhereInARunLeavesTheSameRows) {
    corvane::termloom::testing::TerminalFixture fixture;
    for (const std::string odd : {"\x7f", "\xc3\xa9", "\xe4\xb8\xad"}) {
        for (const std::string after : {"", "\r", "\ryz", "\b\xc3\xa9"}) {
            for (std::size_t length = 1; length <= 17; ++length) {
                for (std::size_t at = 0; at < length; ++at) {
                    std::string text(length, 'x');
                    text.replace(at, 1, odd);
                    text += after;
                    auto bulk = fixture.make(20, 3, {});
                    auto oneByOne = fixture.make(20, 3, {});
                    oneByOne->feed("\x1b(B");
                    bulk->feed(text);
                    oneByOne->feed(text);
                    ASSERT_EQ(printedRowsOf(*bulk), printedRowsOf(*oneByOne))
                        << length << " bytes, odd one at " << at << ", then " << after.size();
                    ASSERT_EQ(bulk->buffer().x(), oneByOne->buffer().x()) << length << " " << at;
                }
            }
        }
    }
}

// Runs of plain text of every length up to two rows, at every column, in a colour and a semantic
// zone, with a link, without one and between margins, over a screen of other text: the bulk
// store writes them in steps of several cells (a run that ends in the row without a link in one
// pass) and must leave what the one-scalar path leaves.
TEST(PrintRuns, AnAsciiRunOfAnyLengthAtAnyColumnLeavesTheSameRows) {
    corvane::termloom::testing::TerminalFixture fixture;
    const std::string screen =
        "\x1b[48;5;4m\x1b[2J\x1b[H" + std::string(60, '#') + "\x1b]133;C\x1b\\\x1b[38;2;9;8;7m";
    const std::string link = "\x1b]8;;https://example.com/\x1b\\";
    std::string alphabet;
    for (char c = '!'; c <= '~'; ++c)
        alphabet.push_back(c);
    {
        auto terminal = fixture.make(20, 3, {});
        terminal->feed(screen + link + "x");
        Buffer& buffer = terminal->buffer();
        const CharData& cell = buffer.lines()[buffer.yBase() + buffer.y()][0];
        ASSERT_TRUE(cell.getPayload().has_value());
        ASSERT_NE(cell.semanticContentCode, 0);
    }
    for (const std::string& setup : {screen + link, screen, screen + "\x1b[?69h\x1b[3;15s"}) {
        for (std::size_t length = 1; length <= 40; ++length) {
            for (int column = 1; column <= 20; ++column) {
                const std::string text = "\x1b[1;" + std::to_string(column) + "H" +
                                         alphabet.substr(length % 7, length) + "\r\n";
                auto bulk = fixture.make(20, 3, {});
                auto oneByOne = fixture.make(20, 3, {});
                oneByOne->feed("\x1b(B");
                bulk->feed(setup + text);
                oneByOne->feed(setup + text);
                ASSERT_EQ(printedRowsOf(*bulk), printedRowsOf(*oneByOne))
                    << length << " bytes at column " << column << " after " << setup.size();
                ASSERT_EQ(bulk->buffer().x(), oneByOne->buffer().x()) << length << " " << column;
                ASSERT_EQ(bulk->buffer().y(), oneByOne->buffer().y()) << length << " " << column;
            }
        }
    }
}

// Characters stored in one span over a row of wide characters: each end of the span may cut one
// in two, and a wide character at the last column wraps.
TEST(PrintRuns, ASpanOverWideCharactersLeavesTheSameRows) {
    corvane::termloom::testing::TerminalFixture fixture;
    const std::string wide = "\xe4\xb8\xad";  // 中
    for (const std::string& text : {"a" + wide + "b", wide + wide, wide + "a", "\xc3\xa9" + wide,
                                    std::string("ab"), std::string("xyz")}) {
        for (int column = 1; column <= 9; ++column) {
            const std::string stream = "\x1b[1;1H" + wide + wide + wide + wide + "\x1b[1;" +
                                       std::to_string(column) + "H" + text;
            auto bulk = fixture.make(9, 3, {});
            auto oneByOne = fixture.make(9, 3, {});
            oneByOne->feed("\x1b(B");
            bulk->feed(stream);
            oneByOne->feed(stream);
            ASSERT_EQ(printedRowsOf(*bulk), printedRowsOf(*oneByOne)) << "column " << column;
            ASSERT_EQ(bulk->buffer().x(), oneByOne->buffer().x()) << "column " << column;
            ASSERT_EQ(bulk->buffer().y(), oneByOne->buffer().y()) << "column " << column;
        }
    }
}

// The bulk path reads each scalar's width and join properties from one table of its own: every
// scalar of the first two planes, after a letter and after a wide character, must land as the
// one-scalar path puts it.
TEST(PrintRuns, EveryScalarAfterALetterAndAWideCharacterLeavesTheSameRows) {
    corvane::termloom::testing::TerminalFixture fixture;
    constexpr int rows = 200;
    auto bulk = fixture.make(80, rows, {});
    auto oneByOne = fixture.make(80, rows, {});
    oneByOne->feed("\x1b(B");
    const auto compare = [&](char32_t last) {
        ASSERT_EQ(printedRowsOf(*bulk), printedRowsOf(*oneByOne))
            << "scalars up to U+" << std::hex << static_cast<std::uint32_t>(last);
        bulk->feed("\x1b[2J\x1b[H");
        oneByOne->feed("\x1b[2J\x1b[H");
    };
    std::string line;
    int lines = 0;
    for (char32_t s = 0xA0; s < 0x20000; ++s) {
        if (s >= 0xD800 && s <= 0xDFFF) continue;
        line += 'a';
        corvane::utf8::append(line, s);
        line += "\xe4\xb8\xad";  // 中
        corvane::utf8::append(line, s);
        line += ' ';
        if (s % 8 != 7) continue;
        line += "\r\n";
        bulk->feed(line);
        oneByOne->feed(line);
        line.clear();
        if (++lines == rows - 1) {
            compare(s);
            lines = 0;
        }
    }
    compare(0x1FFFF);
}

}  // namespace
