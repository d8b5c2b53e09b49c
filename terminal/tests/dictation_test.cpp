/*
 * Checks how dictated text is worked into a prompt, how a prompt is split into sections, and how
 * measured speeds decide between feeding output and restoring a snapshot. A dictation edit is made
 * from the original text and a target; update and finish are then given the text now in the prompt
 * and answer with the whole new text, or with nothing if the prompt is not what the edit last
 * produced. Offsets and lengths count UTF-16 units throughout, not bytes.
 */
#include "corvane/terminal/dictation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/terminal/display_cost.hpp"

namespace corvane::terminal {
namespace {

using Target = TerminalDictationTarget;
using Range = TerminalPromptRange;

TEST(TerminalDictationEditTest, AppendToAnEmptyPromptAndToALine) {
    auto empty = TerminalDictationEdit::make("", Target::append());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->update("hello", ""), "hello");
    // A range is location and length: while speaking, the transcript is selected, and after finish
    // an empty range stands behind the added line break, at 6.
    EXPECT_EQ(empty->selection(), (Range{0, 5}));
    EXPECT_EQ(empty->finish("hello"), "hello\n");
    EXPECT_EQ(empty->selection(), (Range{6, 0}));
    // Finishing again with the finished text gives it again.
    EXPECT_EQ(empty->finish("hello\n"), "hello\n");

    auto line = TerminalDictationEdit::make("line", Target::append());
    ASSERT_TRUE(line);
    // A line break is put between the old line and the transcript, so the selection starts at 5,
    // and finishing moves it to 5 + 4 + 1 = 10.
    EXPECT_EQ(line->update("more", "line"), "line\nmore");
    EXPECT_EQ(line->selection(), (Range{5, 4}));
    EXPECT_EQ(line->finish("line\nmore"), "line\nmore\n");
    EXPECT_EQ(line->selection(), (Range{10, 0}));

    auto ended = TerminalDictationEdit::make("line\n", Target::append());
    // The text already ends with a line break, so no second one is added.
    EXPECT_EQ(ended->update("more", "line\n"), "line\nmore");
}

TEST(TerminalDictationEditTest, InsertMakesALineOfItsOwnAndReplaceDoesNot) {
    // Offset 4 is the start of "two", so only the break after the transcript is new.
    auto atLineStart = TerminalDictationEdit::make("one\ntwo", Target::insert(4));
    ASSERT_TRUE(atLineStart);
    EXPECT_EQ(atLineStart->update("spoken", "one\ntwo"), "one\nspoken\ntwo");
    EXPECT_EQ(atLineStart->selection(), (Range{4, 6}));

    // Offset 3 lies before the existing break, which then ends the new line; the added break goes
    // in front and moves the transcript to 4.
    auto beforeBreak = TerminalDictationEdit::make("one\ntwo", Target::insert(3));
    EXPECT_EQ(beforeBreak->update("x", "one\ntwo"), "one\nx\ntwo");
    EXPECT_EQ(beforeBreak->selection(), (Range{4, 1}));

    // In the middle of a line both breaks are added, at offset 0 only the one behind.
    auto inLine = TerminalDictationEdit::make("abcd", Target::insert(2));
    EXPECT_EQ(inLine->update("x", "abcd"), "ab\nx\ncd");
    auto atStart = TerminalDictationEdit::make("abcd", Target::insert(0));
    EXPECT_EQ(atStart->update("x", "abcd"), "x\nabcd");

    auto replace = TerminalDictationEdit::make("one two", Target::replace({0, 3}));
    ASSERT_TRUE(replace);
    // Before the first update the selection is the target's own range.
    EXPECT_EQ(replace->selection(), (Range{0, 3}));
    EXPECT_EQ(replace->update("1", "one two"), "1 two");
    EXPECT_EQ(replace->selection(), (Range{0, 1}));
    // The line break goes to the end of the whole text, not behind the replaced word.
    EXPECT_EQ(replace->finish("1 two"), "1 two\n");
}

TEST(TerminalDictationEditTest, RefusesTargetsThatDoNotFitTheText) {
    // In UTF-16 units: a at 0, the emoji at 1 and 2, b at 3, the space at 4, e at 5, its combining
    // accent at 6 and x at 7, eight units in all.
    const std::string text = "a\U0001F44Db e\u0301x";  // a, a two-unit emoji, b, space, é, x
    struct Case {
        Target target;
        bool fits;
    };
    // A target may not cut a visible character: offset 2 splits the emoji and offset 6 parts e
    // from its accent. Offset 8 is the end of the text and still fits, while {7, 2} would end at
    // 9.
    const std::vector<Case> cases = {
        {Target::replace({1, 2}), true},   {Target::replace({1, 1}), false},
        {Target::insert(2), false},        {Target::insert(3), true},
        {Target::insert(6), false},        {Target::replace({5, 1}), false},
        {Target::replace({5, 2}), true},   {Target::insert(-1), false},
        {Target::replace({0, -1}), false}, {Target::replace({7, 1}), true},
        {Target::replace({7, 2}), false},  {Target::insert(8), true},
        {Target::insert(9), false},        {Target::append(), true},
    };
    for (const Case& check : cases) {
        EXPECT_EQ(TerminalDictationEdit::make(text, check.target).has_value(), check.fits)
            << static_cast<int>(check.target.kind) << " " << check.target.offset << " "
            << check.target.range.location << "," << check.target.range.length;
    }
}

TEST(TerminalDictationEditTest, PartialsReplaceEachOtherAndForeignEditsStopTheEdit) {
    auto edit = TerminalDictationEdit::make("x", Target::append());
    ASSERT_TRUE(edit);
    // An empty transcript does not bring in the separating line break either.
    EXPECT_EQ(edit->update("", "x"), "x");
    EXPECT_EQ(edit->finish("x"), std::nullopt);  // no transcript yet
    EXPECT_EQ(edit->update("hel", "x"), "x\nhel");
    // Each result is built from the original "x" and the newest transcript, so "hello" takes the
    // place of "hel" instead of following it.
    EXPECT_EQ(edit->update("hello", "x\nhel"), "x\nhello");
    EXPECT_EQ(edit->selection(), (Range{2, 5}));

    // The user typed in between: nothing is touched, and the edit still expects its own text.
    EXPECT_EQ(edit->update("hello world", "x\nhello!"), std::nullopt);
    EXPECT_EQ(edit->finish("x\nhello!"), std::nullopt);
    EXPECT_EQ(edit->selection(), (Range{2, 5}));
    // The refusals changed nothing, so the edit goes on as soon as it is given the text it
    // produced last.
    EXPECT_EQ(edit->update("hello world", "x\nhello"), "x\nhello world");

    // After finishing, an update starts again from the original text.
    EXPECT_EQ(edit->finish("x\nhello world"), "x\nhello world\n");
    EXPECT_EQ(edit->update("bye", "x\nhello world\n"), "x\nbye");
}

TEST(TerminalPromptSectionTest, SectionsAndDeleting) {
    const std::string text = "a\n\n  \nb";
    ASSERT_EQ(text.size(), 7u);
    // The offsets are a at 0, line breaks at 1, 2 and 5, two spaces at 3 and 4, and b at 6. Empty
    // and blank lines separate sections but form none.
    EXPECT_THAT(TerminalPromptSection::sections(text),
                ::testing::ElementsAre(TerminalPromptSection{{0, 1}, "a"},
                                       TerminalPromptSection{{6, 1}, "b"}));
    // The last section goes with the line break before it, the first with the one after it, so no
    // empty line is left in its place.
    EXPECT_EQ(TerminalPromptSection::deleting({6, 1}, text), "a\n\n  ");
    EXPECT_EQ(TerminalPromptSection::deleting({0, 1}, text), "\n  \nb");
    // A range must match a section exactly: offset 1 is a line break, and {6, 2} reaches past the
    // end.
    EXPECT_EQ(TerminalPromptSection::deleting({1, 1}, text), std::nullopt);
    EXPECT_EQ(TerminalPromptSection::deleting({6, 2}, text), std::nullopt);
    EXPECT_EQ(TerminalPromptSection::deleting({0, 4}, "only"), "");

    // A carriage return stays in its line; tabs and other space separators make a line blank;
    // ranges count UTF-16 units.
    EXPECT_THAT(TerminalPromptSection::sections("a\r\n\t\u00A0\u3000\n\U0001F44Dx\n y "),
                ::testing::ElementsAre(TerminalPromptSection{{0, 2}, "a\r"},
                                       TerminalPromptSection{{7, 3}, "\U0001F44Dx"},
                                       TerminalPromptSection{{11, 3}, " y "}));
    // The id is the section's location: a, the carriage return, a line break, three blank
    // characters and another line break take up 0 to 6, so the second section starts at 7.
    EXPECT_EQ(TerminalPromptSection::sections("a\r\n\t\u00A0\u3000\n\U0001F44Dx\n y ")[1].id(), 7);
    EXPECT_TRUE(TerminalPromptSection::sections("").empty());
}

TEST(TerminalDisplayCostTest, RecordsSmoothedRates) {
    using namespace std::chrono_literals;
    TerminalDisplayCost cost{10000, 20000};
    // One byte short of 16384, so the sample is too small to count.
    cost.recordFeed(16383, 1s);
    EXPECT_EQ(cost, (TerminalDisplayCost{10000, 20000}));
    // A duration of zero or less gives no usable rate and is ignored too.
    cost.recordFeed(16384, 0s);
    cost.recordFeed(16384, -1s);
    EXPECT_EQ(cost, (TerminalDisplayCost{10000, 20000}));
    cost.recordFeed(16384, 1s);
    // The old rate weighs 0.7 and the new one 0.3: 0.7 * 10000 + 0.3 * 16384 = 11915.2.
    EXPECT_DOUBLE_EQ(cost.feedBytesPerSecond, 11915.2);
    EXPECT_EQ(cost.restoreBytesPerSecond, 20000);
    // 16384 bytes in half a second make a rate of 32768. Feed and restore are smoothed apart, so
    // the feed rate stays as it was.
    cost.recordRestore(16384, 500ms);
    EXPECT_DOUBLE_EQ(cost.restoreBytesPerSecond, 0.7 * 20000 + 0.3 * 32768);
    EXPECT_DOUBLE_EQ(cost.feedBytesPerSecond, 11915.2);
}

TEST(TerminalDisplayCostTest, PrefersTheSnapshotOnlyWhenItIsQuicker) {
    // At equal rates the sizes decide: a tie keeps to feeding, and one byte less tips it to the
    // snapshot. A snapshot size that is absent, zero or negative never wins, nor does any snapshot
    // when there is nothing to feed.
    const TerminalDisplayCost equal{1000, 1000};
    EXPECT_FALSE(equal.prefersSnapshot(5000, 5000));
    EXPECT_TRUE(equal.prefersSnapshot(5000, 4999));
    EXPECT_FALSE(equal.prefersSnapshot(5000, std::nullopt));
    EXPECT_FALSE(equal.prefersSnapshot(5000, 0));
    EXPECT_FALSE(equal.prefersSnapshot(5000, -1));
    EXPECT_FALSE(equal.prefersSnapshot(0, 1));
    EXPECT_FALSE(equal.prefersSnapshot(-5, 1));

    // A rate of zero counts as endlessly slow. With no feed rate even a snapshot of a billion
    // bytes at one byte per second is preferred, and with no restore rate even a tiny one is not.
    const TerminalDisplayCost noFeed{0, 1};
    EXPECT_TRUE(noFeed.prefersSnapshot(1, 1'000'000'000));
    const TerminalDisplayCost noRestore{1, 0};
    EXPECT_FALSE(noRestore.prefersSnapshot(1'000'000'000, 1));
}

}  // namespace
}  // namespace corvane::terminal
