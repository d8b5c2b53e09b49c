/*
 * Pins down how the UTF-8 functions treat ill-formed input and the edges of the scalar range.
 * Strict validation and single-scalar decoding refuse bad bytes, while the conversions to and from
 * UTF-16 and the repair put U+FFFD in their place. The expected values are spelled out as raw
 * bytes, so these tests fix the exact number of replacements as well as their presence.
 */
#include "corvane/platform/utf8.hpp"

#include <gtest/gtest.h>

namespace corvane::utf8 {
namespace {

TEST(Utf8, RefusesEveryIllFormedSequence) {
    // In order: a lone continuation byte, overlong forms of U+002F, U+007F and U+002F, the
    // surrogate U+D800, 0x110000, a five-byte form, a cut sequence and a stray 0xFF.
    for (std::string_view text : {"\x80", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xAF", "\xED\xA0\x80",
                                  "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80", "\xE2\x82", "a\xFF"})
        EXPECT_FALSE(isValid(text)) << text;
    for (std::string_view text : {"", "plain", "\xC2\x80", "\xE2\x80\x8B", "\xEF\xBF\xBF",
                                  "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"})
        EXPECT_TRUE(isValid(text)) << text;
}

TEST(Utf8, EncodingAndDecodingAgreeOnEveryBoundary) {
    // Both ends of each encoded length, plus U+D7FF and U+E000, which flank the surrogate gap.
    for (char32_t scalar :
         {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
        std::string text;
        append(text, scalar);
        std::size_t index = 0;
        EXPECT_EQ(decodeNext(text, index), scalar);
        EXPECT_EQ(index, text.size());
    }
    std::size_t index = 1;
    // A failed decode leaves the index where it was, so a caller that wants to go on must step
    // over the byte itself.
    EXPECT_FALSE(decodeNext("a\xE2\x82", index).has_value());
    EXPECT_EQ(index, 1u);
}

TEST(Utf8, ConvertsToAndFromUtf16Units) {
    struct Case {
        std::string_view text;
        std::u16string units;
        std::string_view back;  // the text read back from the units
    };
    const Case cases[] = {
        {"", u"", ""},
        {"a\xC3\xA9", u"a\u00E9", "a\xC3\xA9"},
        {"\xF0\x9F\x98\x80!", u"\U0001F600!", "\xF0\x9F\x98\x80!"},
        // Each ill-formed byte is one replacement character.
        {"a\xFF\xE2\x82", u"a\uFFFD\uFFFD\uFFFD", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf16Units(c.text), c.units) << c.text;
        // The length counts UTF-16 units, not scalars: the emoji and "!" make 3.
        EXPECT_EQ(utf16Length(c.text), static_cast<std::int64_t>(c.units.size())) << c.text;
        EXPECT_EQ(utf8Text(c.units), c.back) << c.text;
    }
    // A surrogate cut from its partner, at either end, becomes U+FFFD.
    const std::u16string pair = u"\U0001F600";
    EXPECT_EQ(utf8Text(pair.substr(0, 1)), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8Text(u"x" + pair.substr(1)), "x\xEF\xBF\xBD");
}

TEST(Utf8, RepairedReplacesEachIllFormedByteAndKeepsTheRest) {
    const std::string replacement = "\xEF\xBF\xBD";
    // The "b" after \xFF is a separate literal because b is a hex digit and would be read as part
    // of the escape.
    const std::pair<std::string_view, std::string> cases[] = {
        {"", ""},
        {"plain \xF0\x9F\x98\x80", "plain \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + replacement + "b"},
        // A truncated sequence: each of its bytes stands alone.
        {"\xE2\x82z", replacement + replacement + "z"},
        // A surrogate's encoding and an overlong slash are not scalars.
        {"\xED\xA0\x80", replacement + replacement + replacement},
        {"\xC0\xAF", replacement + replacement},
    };
    for (const auto& [text, expected] : cases) {
        const std::string out = repaired(text);
        EXPECT_EQ(out, expected) << text;
        EXPECT_TRUE(isValid(out));
    }
}

}  // namespace
}  // namespace corvane::utf8
