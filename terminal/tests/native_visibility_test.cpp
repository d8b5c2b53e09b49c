/*
 * Checks the record of which parts of a text are hidden: its range rules, its JSON form, narrowing
 * it to a window, and cutting the hidden parts out of a slice. Ranges are half-open and count
 * UTF-16 units, so they can differ from byte positions in the UTF-8 strings passed in. Citation
 * markup is turned into hidden ranges, which the slicing then leaves out.
 */
#include "corvane/terminal/native_visibility.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/terminal/model.hpp"

namespace corvane::terminal {
namespace {

using TextRange = TerminalTextRange;
using Segment = TerminalNativeVisibility::Segment;

TerminalNativeVisibility visibility(std::int64_t length, std::vector<TextRange> hidden) {
    TerminalNativeVisibility made;
    made.length = length;
    made.hidden = std::move(hidden);
    return made;
}

// No throw, or a TerminalFailure of another kind, gives false; an exception of another type
// escapes and fails the test.
bool isInvalid(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const TerminalFailure& failure) {
        return failure.kind() == TerminalFailure::Kind::invalid;
    }
    return false;
}

TEST(TerminalNativeVisibilityTest, ValidatesItsRanges) {
    EXPECT_NO_THROW(visibility(5, {{0, 2}, {2, 5}}).validate());
    EXPECT_NO_THROW(visibility(0, {}).validate());
    // In order: an empty range, an end past the length, an overlap, a negative start, a negative
    // length, and ranges out of order. Ranges that merely touch, as above, are accepted.
    const std::vector<TerminalNativeVisibility> invalid = {
        visibility(5, {{0, 0}}),  visibility(5, {{3, 6}}), visibility(5, {{2, 4}, {3, 5}}),
        visibility(5, {{-1, 2}}), visibility(-1, {}),      visibility(9, {{4, 6}, {1, 2}})};
    for (const TerminalNativeVisibility& each : invalid)
        EXPECT_TRUE(isInvalid([&] { each.validate(); })) << json::encode(each);
}

TEST(TerminalNativeVisibilityTest, ReadsAndWritesRangesAsPairs) {
    const TerminalNativeVisibility value = visibility(10, {{1, 3}, {5, 7}});
    EXPECT_EQ(json::encode(value), R"({"length":10,"hidden":[[1,3],[5,7]]})");
    EXPECT_EQ(json::decode<TerminalNativeVisibility>(json::encode(value)), value);
    for (const char* refused : {R"({"length":10,"hidden":[[3,1]]})", R"({"length":10})",
                                R"({"hidden":[]})", R"({"length":10,"hidden":[[1]]})"})
        EXPECT_THROW(json::decode<TerminalNativeVisibility>(refused), json::DecodeError) << refused;
}

TEST(TerminalNativeVisibilityTest, ScopesToTheOverlappingRangesUnchanged) {
    const TerminalNativeVisibility whole = visibility(40, {{0, 5}, {8, 12}, {19, 25}, {30, 40}});
    // Both ranges reach outside the window yet stay uncut, and the length stays 40. The window {5,
    // 8} below only touches its neighbours, so it keeps none.
    EXPECT_EQ(whole.scoped({10, 20}), visibility(40, {{8, 12}, {19, 25}}));
    EXPECT_EQ(whole.scoped({5, 8}), visibility(40, {}));
}

TEST(TerminalNativeVisibilityTest, GivesTheVisibleTextOfASlice) {
    const TerminalNativeVisibility hiddenMiddle = visibility(10, {{5, 7}});
    // The slice starts at unit 4, so b and c fall on the hidden units 5 and 6. Each segment pairs
    // a range in the visible text with its range in the whole text: def is 1 to 4 there and 7 to
    // 10 here.
    const auto visible = hiddenMiddle.text("abcdef", 4);
    EXPECT_EQ(visible.text, "adef");
    EXPECT_EQ(visible.segments, (std::vector<Segment>{{{0, 1}, {4, 5}}, {{1, 4}, {7, 10}}}));

    EXPECT_EQ(visibility(4, {}).text("abcd", 0).segments, (std::vector<Segment>{{{0, 4}, {0, 4}}}));
    const auto hiddenAll = visibility(4, {{0, 4}}).text("abcd", 0);
    EXPECT_TRUE(hiddenAll.text.empty());
    EXPECT_TRUE(hiddenAll.segments.empty());
    // A surrogate pair cut by a hidden range leaves a replacement character.
    EXPECT_EQ(visibility(3, {{1, 2}}).text("\xF0\x9F\x98\x80x", 0).text, "\xEF\xBF\xBDx");

    // Seven units from 4 end at 11, past the length of 10. In the last case the start plus two
    // units would overflow the 64-bit offset.
    EXPECT_TRUE(isInvalid([&] { hiddenMiddle.text("abcdefg", 4); }));
    EXPECT_TRUE(isInvalid([&] { hiddenMiddle.text("a", -1); }));
    EXPECT_TRUE(isInvalid([&] { visibility(INT64_MAX, {}).text("ab", INT64_MAX - 1); }));
}

TEST(TerminalNativeVisibilityTest, HidesCodexMemoryCitations) {
    const std::string cited = "a<oai-mem-citation>b</oai-mem-citation>c";
    EXPECT_EQ(TerminalNativeVisibility::codexAssistant(cited), visibility(40, {{1, 39}}));
    EXPECT_EQ(TerminalNativeVisibility::codexAssistant("a<oai-mem-citation>b"),
              visibility(20, {{1, 20}}));
    // The accented letter is one unit though two bytes, and each citation takes 18 + 1 + 19 = 38
    // units, giving 1 to 39 and 39 to 77. Touching citations stay separate ranges.
    EXPECT_EQ(TerminalNativeVisibility::codexAssistant("é<oai-mem-citation>x</oai-mem-citation>"
                                                       "<oai-mem-citation>y</oai-mem-citation>"),
              visibility(77, {{1, 39}, {39, 77}}));
    EXPECT_EQ(TerminalNativeVisibility::codexAssistant("plain</oai-mem-citation>"), std::nullopt);
    EXPECT_EQ(visibility(40, {{1, 39}}).text(cited, 0).text, "ac");
}

}  // namespace
}  // namespace corvane::terminal
