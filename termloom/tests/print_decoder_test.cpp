/*
 * Feeds UTF-8 bytes to a decoder in runs and checks both the scalars it emits and the bytes it
 * keeps back for the next run. How the input is divided must not change the result, even around
 * broken sequences. The last test checks the sorted range table behind VariationBases::contains.
 */
#include "corvane/termloom/print_decoder.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/termloom/variation_bases.hpp"

namespace corvane::termloom {
namespace {

// All runs go through the caller's decoder, so kept-back bytes carry over between runs and between
// calls. Nothing is flushed at the end: an unfinished tail shows only in pending().
std::u32string decodeRuns(Utf8PrintDecoder& decoder, const std::vector<std::string>& runs) {
    std::u32string out;
    for (const auto& run : runs)
        decoder.decode(toBytes(run), [&](char32_t scalar) { out.push_back(scalar); });
    return out;
}

TEST(Utf8PrintDecoder, DecodesAcrossRunsAndMendsBrokenSequences) {
    struct Case {
        std::vector<std::string> runs;
        std::u32string expected;
        std::size_t pendingAfter;
    };
    // A valid lead byte takes its continuation bytes with it even when the result is refused, so
    // E0 80 80 gives U+00E0 alone. C0 can start nothing, so C0 AF gives two scalars.
    const std::vector<Case> cases = {
        {{"a\xc3\xa9z"}, U"a\u00e9z", 0},
        {{"\xe2\x82", "\xac"}, U"\u20ac", 0},
        {{"\xe2", "\x82", "\xac!"}, U"\u20ac!", 0},
        {{"\xf0\x9f\x98", "\x80"}, U"\U0001F600", 0},
        {{"x\xf0\x9f"}, U"x", 2},
        // A broken sequence stands for its lead byte and never swallows the text after it.
        {{"\xe9"
          "ab"},
         U"\u00e9ab",
         0},
        {{"\xe9", "ab"}, U"\u00e9ab", 0},
        {{"\xf0\x9f", "A"}, U"\u00f0A", 0},
        {{"\xe2\x82\x1b"}, U"\u00e2\x1b", 0},
        // Overlong forms, surrogates, values past U+10FFFF and stray bytes.
        {{"\xc0\xaf"}, U"\u00c0\u00af", 0},
        {{"\xe0\x80\x80"
          "b"},
         U"\u00e0b",
         0},
        {{"\xed\xa0\x80"}, U"\u00ed", 0},
        {{"\xf4\x90\x80\x80"}, U"\u00f4", 0},
        {{"\x80\xff"}, U"\u0080\u00ff", 0},
    };
    for (const auto& c : cases) {
        Utf8PrintDecoder decoder;
        EXPECT_EQ(decodeRuns(decoder, c.runs), c.expected) << ::testing::PrintToString(c.runs);
        EXPECT_EQ(decoder.pending().size(), c.pendingAfter);
    }
}

TEST(Utf8PrintDecoder, EverySplitGivesTheWholeResult) {
    // The literal is split before "b" because a hex escape would otherwise take that letter as
    // another digit.
    const std::string text =
        "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xe9xy\xf0\x9f"
        "b\xed\xa0\x80z";
    Utf8PrintDecoder whole;
    const auto expected = decodeRuns(whole, {text});
    // Both ends are included, so an empty run before or after the text must change nothing.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        Utf8PrintDecoder split;
        EXPECT_EQ(decodeRuns(split, {text.substr(0, cut), text.substr(cut)}), expected) << cut;
    }
    Utf8PrintDecoder bytewise;
    std::vector<std::string> single;
    for (char c : text)
        single.emplace_back(1, c);
    EXPECT_EQ(decodeRuns(bytewise, single), expected);
}

TEST(Utf8PrintDecoder, ResetDropsTheKeptBackSequence) {
    Utf8PrintDecoder decoder;
    EXPECT_EQ(decodeRuns(decoder, {"\xe2\x82"}), U"");
    // Without the reset, AC would complete the kept-back E2 82 as U+20AC instead of standing for
    // itself.
    decoder.reset();
    EXPECT_EQ(decodeRuns(decoder, {"\xac"
                                   "a"}),
              U"\u00ac"
              "a");
}

TEST(VariationBases, HoldsTheTextAndEmojiPresentationBases) {
    std::size_t scalars = 0;
    for (std::size_t i = 0; i < VariationBases::rangeCount; ++i) {
        const auto& range = VariationBases::ranges[i];
        ASSERT_LE(range.lo, range.hi);
        if (i > 0) {
            // Bounds are inclusive, and neighbouring ranges need a gap of at least one scalar: one
            // ending at 5 cannot be followed by one starting at 6.
            ASSERT_LT(VariationBases::ranges[i - 1].hi + 1, range.lo);
        }
        scalars += range.hi - range.lo + 1;
    }
    EXPECT_EQ(scalars, 371u);
    for (char32_t in : {U'#', U'*', U'0', U'9', U'\u00a9', U'\u203c', U'\U0001F6F3', U'\u2764'})
        EXPECT_TRUE(VariationBases::contains(in)) << std::hex << std::uint32_t(in);
    for (char32_t out : {U'A', U'/', U':', U'\u00aa', U'\U0001F6F4', U'\U0001F600'})
        EXPECT_FALSE(VariationBases::contains(out)) << std::hex << std::uint32_t(out);
}

}  // namespace
}  // namespace corvane::termloom
