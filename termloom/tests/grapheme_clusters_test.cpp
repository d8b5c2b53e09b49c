// How scalars printed one after another fill cells, checked against rows of the Unicode grapheme
// break test data ("÷" breaks, "×" joins). Only rows that a terminal can show are listed: every
// cluster starts with a scalar that takes columns of its own. The cluster rule cuts the rows as
// the data do (the view draws each cluster whole over its cells); in the cells, every scalar with
// a width of its own starts a cell and the scalars without one join it, so that a row takes the
// sum of its scalars' widths.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "corvane/termloom/terminal.hpp"
#include "corvane/termloom/unicode.hpp"
#include "terminal_fixture.hpp"

using namespace corvane::termloom;

namespace {

std::string encodedUtf8(char32_t s) {
    std::string out;
    if (s < 0x80) {
        out += static_cast<char>(s);
    } else if (s < 0x800) {
        out += static_cast<char>(0xC0 | (s >> 6));
        out += static_cast<char>(0x80 | (s & 0x3F));
    } else if (s < 0x10000) {
        out += static_cast<char>(0xE0 | (s >> 12));
        out += static_cast<char>(0x80 | ((s >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (s & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (s >> 18));
        out += static_cast<char>(0x80 | ((s >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((s >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (s & 0x3F));
    }
    return out;
}

// The clusters a break-test row describes, in order.
std::vector<std::u32string> clustersOfBreakRow(const std::string& row) {
    std::vector<std::u32string> clusters;
    std::istringstream words(row);
    std::string word;
    bool startsCluster = true;
    while (words >> word) {
        if (word == "÷") {
            startsCluster = true;
        } else if (word == "×") {
            startsCluster = false;
        } else {
            if (startsCluster) clusters.emplace_back();
            clusters.back() += static_cast<char32_t>(std::stoul(word, nullptr, 16));
        }
    }
    return clusters;
}

// The characters of the cells of the first row, skipping the right halves of wide cells.
std::vector<std::u32string> printedClusters(Terminal& terminal) {
    std::vector<std::u32string> cells;
    const BufferLine& line = *terminal.getLine(0);
    for (std::int64_t col = 0; col < terminal.buffer().x(); ++col) {
        if (line.getWidth(col) == 0) continue;
        cells.push_back(terminal.getCharacter(col, 0).value_or(U""));
    }
    return cells;
}

// The cells a cluster's scalars fill: a new one at each scalar with a width of its own.
std::vector<std::u32string> cellsOf(const std::vector<std::u32string>& clusters) {
    std::vector<std::u32string> cells;
    for (const std::u32string& cluster : clusters)
        for (char32_t s : cluster) {
            if (cells.empty() || UnicodeUtil::columnWidth(s) > 0) cells.emplace_back();
            cells.back() += s;
        }
    return cells;
}

TEST(GraphemeClusters, ScalarsJoinAndFillCellsAsTheBreakTestRowsSay) {
    const std::vector<std::string> rows = {
        // Hangul: a leading consonant takes a vowel; a syllable without a final takes a vowel
        // or a final; a final takes another final; anything else starts a new character.
        "÷ 1100 × 1160 ÷",
        "÷ AC00 × 1160 ÷",
        "÷ AC00 × 11A8 ÷ 1100 ÷",
        "÷ AC01 × 11A8 ÷ 1100 ÷",
        "÷ AC01 ÷ AC00 ÷",
        "÷ AC00 ÷ AC00 ÷",
        "÷ AC00 ÷ 1100 ÷",
        "÷ 1100 ÷ 0020 ÷",
        "÷ 1100 × 0300 ÷",
        "÷ AC01 × 0300 ÷",
        // A leading consonant also takes a wide jamo or syllable.
        "÷ 1100 × 1100 ÷",
        "÷ 1100 × AC00 ÷",
        "÷ 1100 × AC01 ÷",
        "÷ 1100 × 0308 ÷ 1100 ÷",
        // A prepended scalar takes the next one, and spacing marks extend.
        "÷ 0D4E × 0020 ÷",
        "÷ 0D4E × 1100 ÷",
        "÷ 0D4E × 0308 ÷ 0020 ÷",
        "÷ 1100 × 0903 ÷",
        // Indic conjuncts: a consonant, a linker (with extending scalars), a consonant.
        "÷ 0915 × 094D × 0924 ÷",
        "÷ 0915 × 094D × 094D × 0924 ÷",
        "÷ 0915 × 094D × 200D × 0924 ÷",
        "÷ 0915 × 093C × 200D × 094D × 0924 ÷",
        "÷ 0915 × 094D × 0924 × 094D × 092F ÷",
        "÷ 0915 × 094D ÷ 0061 ÷",
        "÷ 0061 × 094D ÷ 0924 ÷",
        "÷ 0915 ÷ 0924 ÷",
        // Extending and spacing marks, joiners.
        "÷ 0020 ÷ 0020 ÷",
        "÷ 0061 × 0308 ÷ 0062 ÷",
        "÷ 0061 × 0903 ÷ 0062 ÷",
        "÷ 0020 × 0A03 ÷",
        "÷ 231A × 200D ÷",
        "÷ 231A ÷ 231A ÷",
        // Emoji modifiers and sequences joined by a zero-width joiner.
        "÷ 1F476 × 1F3FF ÷ 1F476 ÷",
        "÷ 1F6D1 × 200D × 1F6D1 ÷",
        "÷ 1F476 × 1F3FF × 0308 × 200D × 1F476 × 1F3FF ÷",
        "÷ 2701 × 200D × 2701 ÷",
        "÷ 0061 × 200D ÷ 1F6D1 ÷",
        "÷ 0061 × 200D ÷ 2701 ÷",
        // Regional indicators pair up.
        "÷ 1F1E6 × 1F1E7 ÷ 1F1E8 ÷ 0062 ÷",
        "÷ 0061 ÷ 1F1E6 × 1F1E7 ÷ 1F1E8 × 1F1E9 ÷ 0062 ÷",
        "÷ 0061 ÷ 1F1E6 × 1F1E7 × 200D ÷ 1F1E8 ÷ 0062 ÷",
        "÷ 0061 ÷ 1F1E6 × 200D ÷ 1F1E7 × 1F1E8 ÷ 0062 ÷",
        // Rows in the same notation for scalars the test data leaves out: a letter that is a
        // spacing mark (Thai sara am), and an emoji tag sequence (the flag of England).
        "÷ 0E01 × 0E33 ÷ 0E01 ÷",
        "÷ 1F3F4 × E0067 × E0062 × E0065 × E006E × E0067 × E007F ÷ 0061 ÷",
    };
    corvane::termloom::testing::TerminalFixture fixture;
    for (const std::string& row : rows) {
        const std::vector<std::u32string> clusters = clustersOfBreakRow(row);
        std::string bytes;
        for (const std::u32string& cluster : clusters)
            for (char32_t s : cluster)
                bytes += encodedUtf8(s);
        std::u32string scalars;
        std::vector<std::size_t> ends;
        int columns = 0;
        for (const std::u32string& cluster : clusters) {
            scalars += cluster;
            ends.push_back(scalars.size());
            for (char32_t s : cluster)
                columns += UnicodeUtil::columnWidth(s);
        }
        EXPECT_EQ(UnicodeUtil::characterEnds(scalars), ends) << row;
        auto terminal = fixture.make(40, 2);
        terminal->feed(bytes);
        EXPECT_EQ(printedClusters(*terminal), cellsOf(clusters)) << row;
        EXPECT_EQ(terminal->buffer().x(), columns) << row;
    }
}

TEST(GraphemeClusters, AJoinedHangulSyllableFillsOneWideCell) {
    corvane::termloom::testing::TerminalFixture fixture;
    auto terminal = fixture.make(10, 2);
    terminal->feed("\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8x");  // U+1100 U+1161 U+11A8, then x
    EXPECT_EQ(terminal->getCharacter(0, 0), std::u32string(U"\u1100\u1161\u11A8"));
    EXPECT_EQ(terminal->getLine(0)->getWidth(0), 2);
    EXPECT_EQ(terminal->getCharacter(2, 0), std::u32string(U"x"));
    EXPECT_EQ(terminal->buffer().x(), 3);
}

}  // namespace
