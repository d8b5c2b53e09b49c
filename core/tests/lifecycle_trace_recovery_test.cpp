/*
 * Checks how traces from an earlier launch are rebuilt and shortened. A journal is merged into
 * saved text by launch identifier and entry number, and a long crash report keeps its beginning
 * and end around a line that counts the omitted bytes. Further helpers keep the newest lines
 * within a byte limit and cut a first line to a number of visible characters.
 */
#include "corvane/core/lifecycle_trace_recovery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::core {
namespace {

namespace Recovery = LifecycleTraceRecovery;

TEST(LifecycleTraceRecovery, MergesTheJournalWithoutRepeatingEntries) {
    struct Case {
        const char* name;
        std::string saved;
        std::string journal;
        std::string merged;
    };
    // The identifier after "launched=" decides between adding to the saved section and opening a
    // new one, with "?" if it is missing or empty. Within the same launch, entries are added only
    // above the highest saved number: with #2 saved, #1 is not filled in later. Lines that are not
    // entries, such as "note", are dropped. A number too large for 64 bits does not count as the
    // highest, so #5 is still added.
    const Case cases[] = {
        {"header only", "kept", "JOURNAL launched=7\n\n", "kept"},
        {"not a journal", "kept", "journal launched=7\n#1 a", "kept"},
        {"new section", "", "JOURNAL launched=7 build=3\n#1 start\n\n#2 stop\n",
         "PREVIOUS LAUNCH (journal) launched=7\n#1 start\n#2 stop"},
        {"no identifier", "old\n", "JOURNAL pid=4\n#1 start",
         "old\nPREVIOUS LAUNCH (journal) launched=?\n#1 start"},
        {"empty identifier", "old", "JOURNAL launched= x\n#1 start",
         "old\nPREVIOUS LAUNCH (journal) launched=?\n#1 start"},
        {"another launch", "S launched=6\n#9 x", "JOURNAL launched=7\n#1 start",
         "S launched=6\n#9 x\nPREVIOUS LAUNCH (journal) launched=7\n#1 start"},
        {"same launch adds newer", "PREVIOUS LAUNCH (journal) launched=7\n#1 a\n#2 b",
         "JOURNAL launched=7\n#1 a\n#2 b\n#3 c\nnote",
         "PREVIOUS LAUNCH (journal) launched=7\n#1 a\n#2 b\n#3 c"},
        {"same launch, nothing newer", "x launched=7\n#2 b\n", "JOURNAL launched=7\n#1 a\n#2 b",
         "x launched=7\n#2 b\n"},
        {"a huge number is not an entry", "x launched=7\n#99999999999999999999 z",
         "JOURNAL launched=7\n#5 e", "x launched=7\n#99999999999999999999 z\n#5 e"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Recovery::previousLaunch(c.saved, c.journal), c.merged) << c.name;
}

TEST(LifecycleTraceRecovery, CrashSectionKeepsHeadAndTailAtLineFeeds) {
    EXPECT_EQ(Recovery::crashSection(" \n\t ", 100), std::nullopt);
    // After trimming, exactly 8192 bytes remain, which still fit the default limit without a cut.
    EXPECT_EQ(Recovery::crashSection("\n" + std::string(8192, 'x') + "\n"), std::string(8192, 'x'));

    std::string text;
    for (int line = 0; text.size() < 20000; ++line)
        text += "line " + std::to_string(line) + " of the crash report\n";
    text.resize(20000);
    const std::string section = *Recovery::crashSection(text, 8192);
    const std::size_t marker = section.find("\n\u2026 ");
    ASSERT_NE(marker, std::string::npos);
    const std::string head = section.substr(0, marker);
    const std::size_t markerEnd = section.find(" bytes omitted \u2026\n", marker);
    ASSERT_NE(markerEnd, std::string::npos);
    const std::string tail =
        section.substr(markerEnd + std::string(" bytes omitted \u2026\n").size());
    // std::stoul stops at the space after the digits, so the rest of the marker does no harm.
    const std::size_t omitted =
        std::stoul(section.substr(marker + std::string("\n\u2026 ").size()));

    // The limit of 8192 is split into three quarters for the head and one for the tail; the marker
    // line comes on top. The line feeds at both cuts belong to neither part and are counted as
    // omitted.
    EXPECT_LE(head.size(), 6144u);
    EXPECT_LE(tail.size(), 2048u);
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text[head.size()], '\n');
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(text[text.size() - tail.size() - 1], '\n');
    EXPECT_EQ(head.size() + omitted + tail.size(), text.size());
}

TEST(LifecycleTraceRecovery, CrashSectionCutsWithoutLineFeedsAndReplacesBrokenCharacters) {
    // 10 two-byte characters, limit 7: the head budget of 5 bytes cuts the third character.
    std::string text;
    for (int i = 0; i < 10; ++i)
        text += "\xC3\xA9";
    // The head gets 5 bytes and the tail 2, so 20 - 5 - 2 = 13 are omitted. The count refers to
    // the input, not to the three-byte replacement character.
    const auto section = Recovery::crashSection(text, 7);
    EXPECT_EQ(section, "\xC3\xA9\xC3\xA9\xEF\xBF\xBD\n\u2026 13 bytes omitted \u2026\n\xC3\xA9");
    EXPECT_EQ(Recovery::crashSection("abcdef", 0), "\n\u2026 6 bytes omitted \u2026\n");
}

TEST(NewestLines, KeepsTheNewestLinesThatFit) {
    const std::vector<std::string> lines{"a", "bb", "ccc"};
    // In a list each line costs one extra byte for its line feed: 4 for "ccc" and 3 for "bb" use
    // up the 7.
    auto kept = NewestLines::fitting(lines, 7);
    EXPECT_EQ(std::vector<std::string>(kept.begin(), kept.end()),
              (std::vector<std::string>{"bb", "ccc"}));
    EXPECT_TRUE(NewestLines::fitting(lines, 3).empty());
    // In a single text the last line needs no line feed, so all of it fits in 8 bytes.
    EXPECT_EQ(NewestLines::fitting("a\nbb\nccc", 8), "a\nbb\nccc");
    EXPECT_EQ(NewestLines::fitting("a\nbb\nccc", 7), "bb\nccc");
    EXPECT_EQ(NewestLines::fitting("a\n\nccc", 5), "\nccc");
}

TEST(LifecycleTraceRecovery, FirstLineCountsGraphemes) {
    // Three emoji joined by two zero-width joiners: five code points in 18 bytes, but one
    // grapheme. Of 601 such families 600 must remain, so counting bytes or code points would cut
    // too early.
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    std::string line;
    for (int i = 0; i < 601; ++i)
        line += family;
    std::string expected;
    for (int i = 0; i < 600; ++i)
        expected += family;
    EXPECT_EQ(Recovery::firstLine("\n\n" + line + "\nsecond"), expected);
    EXPECT_EQ(Recovery::firstLine("\n\n"), "");
    EXPECT_EQ(Recovery::firstLine("short\nsecond"), "short");
}

}  // namespace
}  // namespace corvane::core
