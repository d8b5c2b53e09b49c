/*
 * Recognizes prompts and rule lines in rows of terminal text. isSectionStart tells whether a row
 * opens a section, by fixed prefixes for the agents and by regular expressions for the shell.
 * isRule spots horizontal lines, and bottomBlockRows uses it to measure the block of ruled boxes
 * at the bottom of the screen. The patterns and the character set are built once and shared by
 * later calls.
 */
#include "corvane/terminal/prompt_lines.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <vector>

#include "corvane/platform/unicode.hpp"
#include "corvane/platform/utf8.hpp"

namespace corvane::terminal {
namespace {

// The shell prompts, tried in order, each at the start of the row: user@host with an optional
// environment tag, a prompt symbol, a bare prompt character; each followed by a typed command.
constexpr std::array<std::string_view, 3> shellPromptPatterns{
    R"(^(\(\S+\) )?\S+@\S+[: ].*?[%$#>] \S)",
    "^(\\(\\S+\\) )?[\u279C\u276F\u03BB\u00BB\u2192\u25B6]\\s+\\S",
    R"(^[%$#] \S)",
};

// Compiled once, on first use; a pattern that does not compile is left out.
const std::vector<std::unique_ptr<icu::RegexPattern>>& shellPrompts() {
    static const std::vector<std::unique_ptr<icu::RegexPattern>> patterns = [] {
        std::vector<std::unique_ptr<icu::RegexPattern>> compiled;
        for (std::string_view text : shellPromptPatterns) {
            UErrorCode status = U_ZERO_ERROR;
            UParseError parseError;
            std::unique_ptr<icu::RegexPattern> pattern(
                icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(icu::StringPiece(
                                               text.data(), static_cast<int32_t>(text.size()))),
                                           0, parseError, status));
            if (U_SUCCESS(status)) compiled.push_back(std::move(pattern));
        }
        return compiled;
    }();
    return patterns;
}

// The line-drawing characters of rules and box borders, built once.
const std::set<std::string, std::less<>>& ruleCharacters() {
    static const std::set<std::string, std::less<>> characters{
        "\u2500", "\u2501", "\u2550", "-",      "\u254C", "\u2504", "\u256D", "\u256E",
        "\u2570", "\u256F", "\u250C", "\u2510", "\u2514", "\u2518", "\u251C", "\u2524"};
    return characters;
}

// Counts user-perceived characters rather than bytes: graphemeCuts gives one end offset for each.
std::size_t characterCount(std::string_view text) {
    return unicode::graphemeCuts(text).size();
}

bool beginsWith(std::string_view row, std::string_view prefix) {
    return unicode::canonicalPrefixEnd(row, prefix).has_value();
}

// A character that is one white-space scalar or NUL.
bool blank(std::string_view character) {
    std::size_t index = 0;
    const std::optional<char32_t> scalar = utf8::decodeNext(character, index);
    return scalar && index == character.size() &&
           (*scalar == 0 || unicode::isWhiteSpaceScalar(*scalar));
}

}  // namespace

bool TerminalPromptLines::isSectionStart(std::string_view row, TerminalProvider provider) {
    switch (provider) {
        case TerminalProvider::codex:
            // The prompt and its space make two characters, so a third is needed: a bare prompt is
            // not a section start, while one followed by a single letter is.
            return beginsWith(row, "\u203A ") && characterCount(row) > 2;
        case TerminalProvider::claude:
            return (beginsWith(row, "\u276F ") || beginsWith(row, "> ")) && characterCount(row) > 2;
        case TerminalProvider::shell:
            break;
    }
    // The matcher refers to this string instead of copying it, so it has to stay alive throughout
    // the loop.
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(row.data(), static_cast<int32_t>(row.size())));
    for (const auto& pattern : shellPrompts()) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
        // lookingAt anchors the match at the start of the row but does not require it to reach the
        // end.
        if (U_SUCCESS(status) && matcher->lookingAt(status) && U_SUCCESS(status)) return true;
    }
    return false;
}

bool TerminalPromptLines::isRule(std::string_view row) {
    std::size_t kept = 0;
    std::size_t rules = 0;
    std::size_t start = 0;
    for (std::size_t end : unicode::graphemeCuts(row)) {
        const std::string_view character = row.substr(start, end - start);
        start = end;
        if (blank(character)) continue;
        ++kept;
        if (ruleCharacters().contains(character)) ++rules;
    }
    // At least eight non-blank characters, three quarters of them line-drawing, in whole-number
    // arithmetic: 9 of 12 passes as 36 >= 36, and 8 of 11 fails as 32 < 33. The remainder leaves
    // room for a label within the line.
    return kept >= 8 && rules * 4 >= kept * 3;
}

// Returns how many rows, counted up from bottom, belong to the block, including those below its
// lowest rule; zero when no rule is found. Row numbers grow downwards.
std::size_t TerminalPromptLines::bottomBlockRows(
    std::size_t bottom, const std::function<std::string(std::size_t row)>& text) {
    // Stops at row zero, since the unsigned subtraction would otherwise wrap near the top.
    const std::size_t lowest = bottom >= examinedRows - 1 ? bottom - (examinedRows - 1) : 0;
    std::vector<std::size_t> rules;  // bottom-most first
    // The test compares before decrementing, so the body sees bottom first and lowest last, and a
    // lowest of zero still ends the loop.
    for (std::size_t row = bottom + 1; row-- > lowest;)
        if (isRule(text(row))) rules.push_back(row);
    if (rules.empty()) return 0;
    // Counts the rows strictly between two rules: 20 and 17 have 2 between them.
    const auto interior = [](std::size_t lower, std::size_t upper) { return lower - upper - 1; };
    std::size_t top = rules[0];
    // When the second rule is too far up to close a box, the block starts at the lowest rule.
    if (rules.size() > 1 && interior(rules[0], rules[1]) <= maximumBoxInterior) {
        top = rules[1];
        // Further rules are taken in pairs as the lower and upper edges of boxes stacked above.
        // With rules at 20, 17, 15 and 12 and both limits met, top moves from 17 to 12, and a
        // bottom of 22 gives 11 rows. An unpaired last rule is ignored.
        for (std::size_t pair = 2; pair + 1 < rules.size(); pair += 2) {
            const std::size_t lower = rules[pair];
            const std::size_t upper = rules[pair + 1];
            if (interior(lower, upper) > maximumBoxInterior || interior(top, lower) > maximumBoxGap)
                break;
            top = upper;
        }
    }
    return bottom - top + 1;
}

}  // namespace corvane::terminal
