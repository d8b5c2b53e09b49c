/*
 * Checks how rows of terminal text are told apart: which begin a section by holding a typed
 * prompt, which are horizontal rules, and how many rows at the bottom belong to an input box. The
 * first two are judged from one row at a time. The third walks upward from a bottom row, fetching
 * rows through a callback and pairing the rules it meets into boxes.
 */
#include "corvane/terminal/prompt_lines.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace corvane::terminal {
namespace {

using Lines = TerminalPromptLines;

std::string repeated(std::string_view text, std::size_t count) {
    std::string out;
    for (std::size_t index = 0; index < count; ++index)
        out += text;
    return out;
}

TEST(TerminalPromptLinesTest, SectionStartsFollowEachProvidersPrompt) {
    struct Case {
        TerminalProvider provider;
        std::string row;
        bool starts;
    };
    // A bare prompt does not start a section. Codex needs something after the marker and its
    // space, and a second space is enough; Claude takes either of two markers; a shell prompt must
    // stand at the start of the row, so the one inside a sentence and the indented one fail.
    const std::vector<Case> cases{
        {TerminalProvider::codex, "\u203A ", false},
        {TerminalProvider::codex, "\u203A  ", true},
        {TerminalProvider::codex, "\u203A fix it", true},
        {TerminalProvider::codex, "> fix it", false},
        {TerminalProvider::claude, "\u276F", false},
        {TerminalProvider::claude, "\u276Fx", false},
        {TerminalProvider::claude, "\u276F fix it", true},
        {TerminalProvider::claude, "> fix it", true},
        {TerminalProvider::claude, "> ", false},
        {TerminalProvider::shell, "user@host:~/p$ ls", true},
        {TerminalProvider::shell, "(venv) user@host:~ % ls", true},
        {TerminalProvider::shell, "$ ls", true},
        {TerminalProvider::shell, "\u279C  ls", true},
        {TerminalProvider::shell, "\u279C\u00A0ls", true},  // a no-break space is white space
        {TerminalProvider::shell, "user@host:~$ ", false},
        {TerminalProvider::shell, "$ ", false},
        {TerminalProvider::shell, "the user@host said $ hi", false},
        {TerminalProvider::shell, " $ ls", false},
    };
    for (const Case& item : cases)
        EXPECT_EQ(Lines::isSectionStart(item.row, item.provider), item.starts) << item.row;
}

TEST(TerminalPromptLinesTest, RulesAreMostlyLineDrawingCharacters) {
    const std::string titled3 = repeated("\u2500", 3) + " Title " + repeated("\u2500", 3);
    const std::string titled8 = repeated("\u2500", 8) + " Title " + repeated("\u2500", 8);
    // Eight line-drawing characters are the least that pass, and a title must not outweigh them: 6
    // of 13 characters fail, 16 of 23 pass. Hyphens and double lines add up, and white space
    // around the row does not count.
    const std::vector<std::pair<std::string, bool>> cases{
        {repeated("\u2500", 7), false},
        {repeated("\u2500", 8), true},
        {titled3, false},
        {titled8, true},
        {"\u256D" + repeated("\u2500", 10) + "\u256E", true},
        {" \t" + repeated("-", 4) + std::string(1, '\0') + repeated("\u2550", 4) + "  ", true},
        {repeated("\u2500\u0301", 8), false},  // a combining mark makes other characters
    };
    for (const auto& [row, rule] : cases)
        EXPECT_EQ(Lines::isRule(row), rule) << row;
}

TEST(TerminalPromptLinesTest, TheBottomBlockIsTheBoxesAtTheBottom) {
    const std::string rule = repeated("\u2500", 20);
    struct Case {
        std::size_t bottom;
        std::map<std::size_t, std::string> rules;  // every other row is plain text
        std::size_t rows;
    };
    const auto rules = [&](std::initializer_list<std::size_t> rows) {
        std::map<std::size_t, std::string> out;
        for (std::size_t row : rows)
            out[row] = rule;
        return out;
    };
    // The result counts rows from the bottom up to the highest rule that belongs: rules at 50 and
    // 48 give 50, 49 and 48, so 3. Rows below the lower rule count too, as with a rule at 49 under
    // bottom 50.
    const std::vector<Case> cases{
        {50, {}, 0},
        {50, rules({50, 48}), 3},          // rule, input, rule
        {50, rules({50, 24}), 1},          // 25 rows between: the lower rule alone
        {50, rules({50, 25}), 26},         // 24 rows between: a box
        {50, rules({50, 48, 45, 43}), 3},  // a box two rows up is not added
        {50, rules({50, 48, 46, 44}), 7},  // one row up is
        {50, rules({50, 48, 47, 45}), 6},  // no row between is
        {50, rules({50, 48, 46}), 3},      // an unpaired rule ends the walk
        {50, rules({49, 11}), 2},          // row 11 lies beyond the 40 rows examined
        {10, rules({10, 0}), 11},          // bottom 10 examines rows 10 to 0
    };
    for (const Case& item : cases) {
        std::vector<std::size_t> asked;
        const std::size_t rows = Lines::bottomBlockRows(item.bottom, [&](std::size_t row) {
            asked.push_back(row);
            const auto found = item.rules.find(row);
            return found == item.rules.end() ? std::string("text") : found->second;
        });
        // The walk covers at most 40 rows and stops at row 0: bottom 50 asks for rows 50 to 11,
        // bottom 10 for 10 to 0, which is 11 calls. Each row is fetched once, even when the block
        // ends early.
        const std::size_t lowest = item.bottom >= 39 ? item.bottom - 39 : 0;
        EXPECT_EQ(asked.size(), item.bottom - lowest + 1);
        EXPECT_EQ(asked.back(), lowest);
        EXPECT_EQ(rows, item.rows) << item.bottom << " " << item.rules.size();
    }
}

}  // namespace
}  // namespace corvane::terminal
