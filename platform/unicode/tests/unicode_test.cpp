/*
 * Pins down the UTF-8 text helpers: canonical equivalence, trimming, counting, decimals by locale,
 * character properties and the cuts between user-visible characters. Many inputs are byte escapes,
 * so that the composed and decomposed spellings of one text stay distinct in the source. Equality
 * and map lookup must treat both spellings alike, while cuts and prefix ends are byte offsets and
 * so depend on the spelling used. Several tests add ill-formed bytes, which the helpers must keep
 * and count rather than drop or replace.
 */
#include "corvane/platform/unicode.hpp"

#include <gtest/gtest.h>

namespace corvane::unicode {
namespace {

// This spelling takes two bytes and the next one three, which accounts for the different byte
// offsets expected further down.
const std::string composedE = "\xC3\xA9";     // é as one scalar
const std::string decomposedE = "e\xCC\x81";  // e followed by a combining acute accent

TEST(Unicode, ComparesByCanonicalEquivalence) {
    EXPECT_TRUE(canonicallyEqual(composedE, decomposedE));
    EXPECT_TRUE(canonicallyEqual("caf" + decomposedE, "caf" + composedE));
    EXPECT_EQ(canonicalForm(decomposedE), composedE);
    EXPECT_FALSE(canonicallyEqual("e", composedE));
    EXPECT_FALSE(canonicallyEqual("abc", "abd"));
    // Compositions that lengthen or shorten the text, and scalars outside the basic plane.
    EXPECT_EQ(canonicalForm("\xE0\xA5\x98"), "\xE0\xA4\x95\xE0\xA4\xBC");  // U+0958: QA
    EXPECT_EQ(canonicalForm("A\xCC\x8A\xCC\x81"), "\xC7\xBA");             // A, ring, acute: U+01FA
    // U+1D15E is excluded from composition, so its canonical form is the pair U+1D157 U+1D165 and
    // four bytes grow to eight.
    EXPECT_EQ(canonicalForm("\xF0\x9D\x85\x9E"), "\xF0\x9D\x85\x97\xF0\x9D\x85\xA5");
    EXPECT_TRUE(canonicallyEqual("\xF0\x9F\x98\x80" + decomposedE, "\xF0\x9F\x98\x80" + composedE));
    // Ill-formed text equals only the same bytes.
    EXPECT_FALSE(canonicallyEqual("\xFF", "\xFE"));
    // Ill-formed bytes must not be folded into one replacement character, or 0xFF and 0xFE above
    // would compare equal.
    EXPECT_TRUE(canonicallyEqual("\xFF", "\xFF"));
}

TEST(Unicode, TrimsWhiteSpaceAndCountsScalars) {
    EXPECT_EQ(trimmedWhiteSpace("   "), "");
    EXPECT_EQ(trimmedWhiteSpace("\t a b\r\n"), "a b");
    EXPECT_EQ(trimmedWhiteSpace("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break and ideographic space
    // The space goes but the stray byte stays: trimming from the end stops at a byte it cannot
    // decode.
    EXPECT_EQ(trimmedWhiteSpace("x\xFF "), "x\xFF");
    EXPECT_EQ(scalarCount(composedE), 1u);
    EXPECT_EQ(scalarCount(decomposedE), 2u);
    EXPECT_EQ(scalarCount("\xF0\x9F\x98\x80!"), 2u);
    // A byte that is not valid UTF-8 counts as one, giving 2 with the letter.
    EXPECT_EQ(scalarCount("a\xFF"), 2u);
}

TEST(Unicode, FormatsDecimalsInTheGivenLocale) {
    struct Case {
        double value;
        std::string_view locale;
        std::string_view expected;
    };
    // C and POSIX still group thousands as en_US does, and an encoding suffix changes nothing. A
    // whole number such as 3 prints without a fraction.
    const Case cases[] = {
        {1000, "en_US", "1,000"}, {2.5, "en_US", "2.5"},          {3, "en_US", "3"},
        {1000, "de_DE", "1.000"}, {2.5, "de_DE", "2,5"},          {1000, "C", "1,000"},
        {1000, "POSIX", "1,000"}, {1000, "en_US.UTF-8", "1,000"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formattedDecimal(c.value, c.locale), c.expected) << c.locale << " " << c.value;
}

TEST(Unicode, CanonicalMapKeepsOneEntryPerEquivalentKeyWithItsSpelling) {
    CanonicalMap<int> map;
    EXPECT_TRUE(map.insert(decomposedE, 1));
    // A refused insert leaves the entry as it was, both its value 1 and its decomposed spelling,
    // which the encoded text below shows.
    EXPECT_FALSE(map.insert(composedE, 2));
    ASSERT_NE(map.find(composedE), nullptr);
    EXPECT_EQ(*map.find(composedE), 1);
    EXPECT_EQ(json::encode(map), "{\"" + decomposedE + "\":1}");

    CanonicalMap<int> other;
    other.set(composedE, 1);
    // The two maps hold different spellings of the key, so equality has to compare keys
    // canonically and not byte by byte.
    EXPECT_EQ(map, other);
    // Unlike insert, set replaces the value under an equivalent key, here 1 by 3, and adds no
    // second entry.
    other.set(decomposedE, 3);
    EXPECT_EQ(other.size(), 1u);
    EXPECT_NE(map, other);

    auto read = json::decode<CanonicalMap<int>>("{\"" + composedE + "\":5,\"a\":6}");
    EXPECT_EQ(read.size(), 2u);
    EXPECT_EQ(*read.find(decomposedE), 5);
    // Two spellings of one key in an object cannot both be kept.
    EXPECT_THROW(
        json::decode<CanonicalMap<int>>("{\"" + composedE + "\":1,\"" + decomposedE + "\":2}"),
        json::DecodeError);
    // Keys repeated byte for byte are refused just as equivalent spellings are.
    EXPECT_THROW(json::decode<CanonicalMap<int>>("{\"a\":1,\"a\":2}"), json::DecodeError);
    EXPECT_THROW(json::decode<CanonicalMap<int>>("{\"a\":\"x\"}"), json::DecodeError);
}

}  // namespace
}  // namespace corvane::unicode

namespace corvane::unicode {
namespace {

TEST(UnicodeLines, TrimsOnlySpacesAndTabs) {
    struct Case {
        std::string_view text;
        std::string_view trimmed;
    };
    // Unlike trimmedWhiteSpace, this stops at line breaks, so "\nx\r" comes back whole although
    // both ends are white space.
    const Case cases[] = {
        {"\t a b \t", "a b"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},      // no-break and ideographic spaces are Zs
        {"\nx\r", "\nx\r"},                  // line breaks stay
        {"\xE2\x80\xA8x", "\xE2\x80\xA8x"},  // the line separator is no space separator
        {"x\xFF \t", "x\xFF"},
        {" \xE3\x80", "\xE3\x80"},  // a cut-off sequence is kept
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(trimmedSpacesAndTabs(c.text), c.trimmed) << c.text;
    // Blankness follows the same set as the trimming above: U+3000 counts, a newline does not.
    EXPECT_TRUE(isBlank(" \t\xE3\x80\x80"));
    EXPECT_FALSE(isBlank(" \n"));
}

TEST(UnicodeLines, LowerCasesNumbersAndCharacters) {
    EXPECT_EQ(lowerCased("ÜBER Größe I"), "über größe i");  // root locale: no Turkish dotless i
    EXPECT_EQ(lowerCased("ABC"), "abc");
    // Wider than 0 to 9: the list includes an Arabic-Indic digit, a superscript, a fraction and a
    // Roman numeral.
    for (char32_t numeric : {U'7', U'\u0663', U'\u00B2', U'\u00BD', U'\u216B'})
        EXPECT_TRUE(isNumeric(numeric)) << static_cast<unsigned>(numeric);
    for (char32_t other : {U'a', U'.', U' ', U'\u00E9'})
        EXPECT_FALSE(isNumeric(other)) << static_cast<unsigned>(other);
    EXPECT_TRUE(isLetter(U'\u00DF'));
    EXPECT_FALSE(isLetter(U'5'));

    EXPECT_EQ(graphemeCuts(""), std::vector<std::size_t>{});
    // Each cut is the byte offset just after a character, so 0 is not listed and the last cut
    // equals the text's size. CR LF is one character, hence 1, 3, 4 with no cut at 2.
    EXPECT_EQ(graphemeCuts("a\r\nb"), (std::vector<std::size_t>{1, 3, 4}));
    EXPECT_EQ(graphemeCuts("\"\xCC\x81,"), (std::vector<std::size_t>{3, 4}));  // quote + accent
    EXPECT_EQ(graphemeCuts("a\xFF"), (std::vector<std::size_t>{1, 2}));
}

TEST(Unicode, CountsGraphemesAndNamesCategories) {
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    EXPECT_EQ(characterCount(""), 0u);
    // The four are the letter, the decomposed é, the family and CR LF. The family is three emoji
    // held together by zero-width joiners, 18 bytes in all.
    EXPECT_EQ(characterCount("a" + decomposedE + family + "\r\n"), 4u);

    struct Case {
        char32_t scalar;
        std::string_view category;
    };
    // U+0378 stands for unassigned scalars, so this case holds only while Unicode assigns nothing
    // there.
    for (Case c : {Case{U'a', "Ll"}, Case{U'A', "Lu"}, Case{U'\t', "Cc"}, Case{0x200B, "Cf"},
                   Case{0x202E, "Cf"}, Case{0xE000, "Co"}, Case{0x0378, "Cn"}, Case{U' ', "Zs"}})
        EXPECT_EQ(generalCategory(c.scalar), c.category) << static_cast<std::uint32_t>(c.scalar);
}

TEST(Unicode, PrefixesEndBetweenCharacters) {
    const std::string man = "\xF0\x9F\x91\xA8";
    const std::string family = man + "\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    const std::string composedHan = "\xED\x95\x9C";                      // U+D55C
    const std::string jamoHan = "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB";  // U+1112 U+1161 U+11AB
    struct Case {
        std::string text;
        std::string prefix;
        // No value means the text does not start with the prefix; 0 is a real answer, given for an
        // empty prefix.
        std::optional<std::size_t> end;
    };
    // Ends count bytes of the text, not of the prefix: "P" and a three-byte é end at 4 even when
    // the prefix spells é in two. A match must also end between characters, so the man alone is no
    // prefix of the family, nor "\r" of "\r\n".
    const Case cases[] = {
        {"Pex", "Pe", 2},
        {"P" + decomposedE + "x", "Pe", std::nullopt},  // the second character is é
        {"P" + decomposedE + "x", "P" + composedE, 4},
        {"P" + composedE + "x", "P" + decomposedE, 3},
        {family + "x", man, std::nullopt},
        {family + "x", family, family.size()},
        {jamoHan + "x", composedHan, jamoHan.size()},
        {"abc", "", 0},
        {"", "", 0},
        {"", "a", std::nullopt},
        {"ab", "abc", std::nullopt},
        {"abc", "abc", 3},
        {"abc", "aB", std::nullopt},
        {"\r\nx", "\r", std::nullopt},
        {"\xFF"
         "ab",
         "\xFF", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(canonicalPrefixEnd(c.text, c.prefix), c.end) << c.text << " / " << c.prefix;
}

}  // namespace
}  // namespace corvane::unicode
