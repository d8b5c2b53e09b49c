/*
 * Exercises text search over a terminal's buffer: literal, whole-word and regular-expression
 * terms, forward and backward, with matches that cross soft wraps. A table covers single searches
 * on a fresh terminal, and separate tests cover what carries over between calls. The service keeps
 * a selection that decides where the next search starts, the last term and options, and cached
 * line texts. Because of that cache, tests that change the screen after a search must call
 * invalidate or advance the injected clock before the new text is seen.
 */
#include "corvane/termloom/search.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "terminal_fixture.hpp"

using namespace corvane::termloom;

namespace {

// Where a match must start and how many columns it covers, so two wide characters give size 4. For
// a literal search the term is the caller's spelling ("ABC" even when the screen says "abc"); for
// a regex it is the matched text.
struct Expected {
    std::int64_t row;
    std::int64_t col;
    std::int64_t size;
    std::string term;
};

struct SearchCase {
    const char* name;
    const char* screen;  // fed to a 10x4 terminal
    const char* term;
    SearchOptions options;
    bool previous;  // findPrevious instead of findNext, no selection
    // Empty means that the search must find nothing.
    std::optional<Expected> expected;
};

constexpr SearchOptions plain{};
constexpr SearchOptions exact{.caseSensitive = true};
constexpr SearchOptions word{.wholeWord = true};
constexpr SearchOptions regex{.regex = true};
constexpr SearchOptions regexExact{.caseSensitive = true, .regex = true};
// Designated initializers must follow the order in which the fields are declared, so regex comes
// before wholeWord here.
constexpr SearchOptions regexWord{.regex = true, .wholeWord = true};

// The terminal is 10 columns wide, so longer text wraps and a match is reported at the row and
// column of its first cell. In "xxxxx concatenate cat" the cat inside the long word begins in
// column 9 of row 0 and is rejected as part of a word; the separate one is at offset 18, which is
// row 1, column 8.
const SearchCase cases[] = {
    {"plain", "xabcx", "abc", exact, false, Expected{0, 1, 3, "abc"}},
    {"case-insensitive", "xabcx", "ABC", plain, false, Expected{0, 1, 3, "ABC"}},
    {"case-sensitive miss", "xabcx", "ABC", exact, false, std::nullopt},
    {"second row", "one\r\ntwo", "two", plain, false, Expected{1, 0, 3, "two"}},
    {"case-insensitive beyond ASCII", "x\xc3\x84RGER", "\xc3\xa4rger", plain, false,
     Expected{0, 1, 5, "\xc3\xa4rger"}},
    {"case-sensitive beyond ASCII miss", "x\xc3\x84RGER", "\xc3\xa4rger", exact, false,
     std::nullopt},
    // e and a combining acute share one cell; the term spells the same letter precomposed.
    {"canonically equivalent spellings",
     "caf"
     "e\xcc\x81!",
     "caf\xc3\xa9!", exact, false, Expected{0, 0, 5, "caf\xc3\xa9!"}},
    {"canonically equivalent across case", "xe\xcc\x81", "\xc3\x89", plain, false,
     Expected{0, 1, 1, "\xc3\x89"}},
    {"a bare letter does not match it with a mark", "xe\xcc\x81", "e", plain, false, std::nullopt},
    // The first wide character fills the row's last two columns; the second starts the next row.
    {"wide characters on both sides of a soft wrap", "abcdefgh\xe4\xb8\xad\xe6\x96\x87",
     "\xe4\xb8\xad\xe6\x96\x87", plain, false, Expected{0, 8, 4, "\xe4\xb8\xad\xe6\x96\x87"}},
    {"wide character counts two columns",
     "a\xe4\xb8\xad"
     "b",
     "b", plain, false, Expected{0, 3, 1, "b"}},
    {"across a soft wrap", "abcdefghijklmn", "ijkl", plain, false, Expected{0, 8, 4, "ijkl"}},
    {"across a soft wrap backward", "abcdefghijklmn", "ijkl", plain, true,
     Expected{0, 8, 4, "ijkl"}},
    {"starting on the wrapped row", "abcdefghijklmn", "klm", plain, false,
     Expected{1, 0, 3, "klm"}},
    {"backward finds the last", "ab ab ab", "ab", plain, true, Expected{0, 6, 2, "ab"}},
    {"backward on an earlier row", "ab\r\nxx", "ab", plain, true, Expected{0, 0, 2, "ab"}},
    {"whole word before full stop", "a cat.", "cat", word, false, Expected{0, 2, 3, "cat"}},
    {"whole word before hyphen", "cat-dog", "cat", word, false, Expected{0, 0, 3, "cat"}},
    {"underscore is a word character", "cat_dog", "cat", word, false, std::nullopt},
    {"whole word after a non-word occurrence", "concat cat", "cat", word, false,
     Expected{0, 7, 3, "cat"}},
    {"whole word backward past a non-word one", "cat concat", "cat", word, true,
     Expected{0, 0, 3, "cat"}},
    {"whole word across the wrap", "xxxxx concatenate cat", "cat", word, false,
     Expected{1, 8, 3, "cat"}},
    {"regex", "xxabbbc", "ab+c", regexExact, false, Expected{0, 2, 5, "abbbc"}},
    {"regex case-insensitive", "xABC", "a.c", regex, false, Expected{0, 1, 3, "ABC"}},
    {"regex case-sensitive miss", "xABC", "a.c", regexExact, false, std::nullopt},
    {"regex skips empty matches", "aaxa", "x*", regex, false, Expected{0, 2, 1, "x"}},
    {"regex skips empty matches backward", "axaa", "x*", regex, true, Expected{0, 1, 1, "x"}},
    {"regex only empty matches", "aaaa", "x*", regex, false, std::nullopt},
    {"regex that does not compile", "a(b", "(", regex, false, std::nullopt},
    {"regex backward takes the last", "a1b22c333", "[0-9]+", regex, true, Expected{0, 6, 3, "333"}},
    {"regex across the wrap", "abcdefgh12345", "[0-9]+", regex, false, Expected{0, 8, 5, "12345"}},
    {"regex whole word keeps looking", "cats cat", "ca[a-z]", regexWord, false,
     Expected{0, 5, 3, "cat"}},
    {"regex whole word backward", "cat cats", "ca[a-z]", regexWord, true, Expected{0, 0, 3, "cat"}},
};

struct SearchTest : ::testing::Test {
    corvane::termloom::testing::TerminalFixture fixture;
};

TEST_F(SearchTest, Cases) {
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto terminal = fixture.make(10, 4);
        terminal->feed(c.screen);
        // A new terminal and service for each case leave no selection or cache from the one
        // before, so the order of the table does not matter.
        SearchService search(*terminal);
        auto result = c.previous ? search.findPrevious(c.term, c.options)
                                 : search.findNext(c.term, c.options);
        if (!c.expected) {
            // The streamed part is evaluated only when the expectation fails, which means that
            // result holds a value by the time it is dereferenced.
            EXPECT_FALSE(result) << result->row << "," << result->col;
            continue;
        }
        if (!result) {
            // A plain failure with continue, rather than a fatal assertion, lets the remaining
            // cases run.
            ADD_FAILURE() << "no match";
            continue;
        }
        EXPECT_EQ(result->row, c.expected->row);
        EXPECT_EQ(result->col, c.expected->col);
        EXPECT_EQ(result->size, c.expected->size);
        EXPECT_EQ(result->term, c.expected->term);
    }
}

TEST_F(SearchTest, SelectionFollowsTheMatchAcrossTheWrap) {
    auto terminal = fixture.make(10, 4);
    terminal->feed("abcdefghijklmn");
    SearchService search(*terminal);
    ASSERT_TRUE(search.findNext("ijkl", plain));
    ASSERT_TRUE(search.lastSelection);
    EXPECT_EQ(search.lastSelection->start, (Position{8, 0}));
    // The end is exclusive and wraps with the text: column 8 plus 4 is 12, which is column 2 of
    // row 1.
    EXPECT_EQ(search.lastSelection->end, (Position{2, 1}));
}

TEST_F(SearchTest, NextAndPreviousStepAndWrapAround) {
    auto terminal = fixture.make(10, 4);
    terminal->feed("ab x ab\r\n\r\nab");
    SearchService search(*terminal);
    // Puts the column first, as Position does, and turns a missing match into {-1, -1} so that a
    // comparison fails without dereferencing an empty result.
    auto at = [](const std::optional<SearchResult>& r) {
        return r ? Position{r->col, r->row} : Position{-1, -1};
    };
    // The matches are at (0,0), (5,0) and (0,2). Repeating the same term steps past the current
    // selection, the fourth call wraps to the top, and stepping back from the first match wraps to
    // the last.
    EXPECT_EQ(at(search.findNext("ab", plain)), (Position{0, 0}));
    EXPECT_EQ(at(search.findNext("ab", plain)), (Position{5, 0}));
    EXPECT_EQ(at(search.findNext("ab", plain)), (Position{0, 2}));
    EXPECT_EQ(at(search.findNext("ab", plain)), (Position{0, 0}));
    EXPECT_EQ(at(search.findPrevious("ab", plain)), (Position{0, 2}));
    EXPECT_EQ(at(search.findPrevious("ab", plain)), (Position{5, 0}));
    EXPECT_EQ(at(search.findPrevious("ab", plain)), (Position{0, 0}));

    // A new term may match where the selection begins.
    search.lastSelection = SearchSelection{{5, 0}, {7, 0}};
    // Had the search stepped past the selection as it does for a repeated term, it would have
    // missed the match in column 5.
    EXPECT_EQ(at(search.findNext("a", plain)), (Position{5, 0}));
}

TEST_F(SearchTest, PreviousWrapsIntoTheContinuationOfAWrappedLine) {
    auto terminal = fixture.make(10, 5);
    // Row 2 continues row 1; the only other match is on row 0.
    terminal->feed("foo\r\naaaaaaaaaabbfoo");
    SearchService search(*terminal);
    auto first = search.findNext("foo", plain);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->row, 0);
    // Ten a's fill row 1, so bb takes columns 0 and 1 of row 2 and foo starts in column 2. The
    // result must name that row, not the row where the wrapped line begins.
    auto previous = search.findPrevious("foo", plain);
    ASSERT_TRUE(previous);
    EXPECT_EQ(previous->row, 2);
    EXPECT_EQ(previous->col, 2);
}

TEST_F(SearchTest, StartAfterAWideCharacterMovedToTheNextRow) {
    auto terminal = fixture.make(10, 5);
    // The wide character does not fit in column 9: row 0 ends with a blank, row 1 continues it.
    terminal->feed(
        "abcdefghi\xe4\xb8\xad"
        "xy\r\nx");
    // Confirms the setup: the wide character covers columns 0 and 1 of row 1, which puts x in
    // column 2.
    ASSERT_EQ(terminal->buffer().lines()[1].getWidth(0), 2);
    SearchService search(*terminal);
    // A new term is looked for from the start of the host's selection, here the x on row 1.
    search.lastSelection = SearchSelection{{2, 1}, {3, 1}};
    // The other x, on row 2, exposes a start that lands too late: if the blank closing row 0 were
    // counted as text, the first x could be skipped.
    auto next = search.findNext("x", plain);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->row, 1);
    EXPECT_EQ(next->col, 2);
}

TEST_F(SearchTest, SingleMatchIsFoundAgain) {
    auto terminal = fixture.make(10, 4);
    terminal->feed("\r\nonly");
    SearchService search(*terminal);
    // After the first call the selection already sits on the only match, so later calls must go
    // all the way round and return to it.
    for (int i = 0; i < 2; ++i) {
        auto next = search.findNext("only", plain);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->row, 1);
        auto previous = search.findPrevious("only", plain);
        ASSERT_TRUE(previous);
        EXPECT_EQ(previous->row, 1);
    }
}

TEST_F(SearchTest, EmptyTermClearsTheState) {
    auto terminal = fixture.make(10, 4);
    terminal->feed("abc");
    SearchService search(*terminal);
    ASSERT_TRUE(search.findNext("b", exact));
    EXPECT_EQ(search.state().cachedSearchTerm, "b");
    EXPECT_EQ(search.state().lastSearchOptions, exact);
    // An empty term finds nothing and also drops the selection, the last result, and the
    // remembered term and options.
    EXPECT_FALSE(search.findNext("", exact));
    EXPECT_FALSE(search.lastSelection);
    EXPECT_FALSE(search.lastResult());
    EXPECT_FALSE(search.state().cachedSearchTerm);
    EXPECT_FALSE(search.state().lastSearchOptions);
}

TEST_F(SearchTest, FindAll) {
    auto terminal = fixture.make(10, 4);
    terminal->feed("aaaa\r\nab ab ab\r\nab ab");
    SearchService search(*terminal);
    auto rows = [](const std::vector<SearchResult>& results) {
        std::vector<Position> out;
        for (const auto& r : results)
            out.push_back({r.col, r.row});
        return out;
    };
    // Matches do not overlap: "aaaa" gives columns 0 and 2, not 1. Results come in reading order
    // and stop at the limit, so a limit of 3 returns just the three on row 1 and 0 returns none.
    EXPECT_EQ(rows(search.findAll("aa", plain, 10)), (std::vector<Position>{{0, 0}, {2, 0}}));
    EXPECT_EQ(rows(search.findAll("ab", plain, 3)),
              (std::vector<Position>{{0, 1}, {3, 1}, {6, 1}}));
    EXPECT_EQ(search.findAll("ab", plain, 100).size(), 5u);
    EXPECT_TRUE(search.findAll("ab", plain, 0).empty());
    EXPECT_TRUE(search.findAll("zz", plain, 5).empty());
}

TEST_F(SearchTest, CacheIsRenewedByInvalidateOrAge) {
    auto terminal = fixture.make(10, 4);
    double now = 1000;
    // The clock is read through a reference, so changing now ages the cache without waiting.
    SearchService search(*terminal, [&] { return now; });
    terminal->feed("old");
    ASSERT_TRUE(search.findNext("old", plain));
    // The carriage return and the erase-line sequence replace "old" on the screen, yet the next
    // search still finds it in the cached text.
    terminal->feed("\r\x1b[2Knew");
    // The line texts are kept until the host says the buffer changed, or they grow old.
    EXPECT_TRUE(search.findNext("old", plain));
    // Sixteen units on the injected clock are enough to make the cached text stale.
    now += 16;
    EXPECT_FALSE(search.findNext("old", plain));
    ASSERT_TRUE(search.findNext("new", plain));
    terminal->feed("\r\x1b[2Kfresh");
    // The clock stands still here, so the fresh text can be seen only because of this call.
    search.invalidate();
    EXPECT_TRUE(search.findNext("fresh", plain));
    EXPECT_EQ(search.state().cachedSearchTerm, "fresh");
}

TEST_F(SearchTest, RegexFollowsTermAndCaseChanges) {
    auto terminal = fixture.make(10, 4);
    terminal->feed("xABC y12");
    SearchService search(*terminal);
    EXPECT_TRUE(search.findNext("a.c", regex));
    // The pattern is unchanged and only the case option differs, so a compiled regex kept by
    // pattern alone would wrongly match again.
    EXPECT_FALSE(search.findNext("a.c", regexExact));
    auto digits = search.findNext("[0-9]+", regex);
    ASSERT_TRUE(digits);
    EXPECT_EQ(digits->term, "12");
}

TEST_F(SearchTest, RunawayRegexGivesUpWithoutMatch) {
    auto terminal = fixture.make(10, 8);
    terminal->feed(std::string(60, 'a'));
    SearchService search(*terminal);
    // A run of 60 a's can be split between the nested repeats in 2^59 ways, and with no b on the
    // screen a backtracking matcher would try them without success. The search has to give up and
    // report no match, and the same service must still work afterwards.
    EXPECT_FALSE(search.findNext("(a+)+b", regex));
    EXPECT_TRUE(search.findNext("a+", regex));
}

}  // namespace
