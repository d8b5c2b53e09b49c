#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/core/presentation_deck.hpp"
#include "corvane/platform/unicode.hpp"
#include "python.hpp"

namespace {

using corvane::core::PresentationChart;
using corvane::core::PresentationDeck;

const std::string head = "---\ndeck: 1\n---";

TEST(PresentationEditing, SettingTheTheme) {
    struct Case {
        std::string text;
        std::optional<std::string> result;
    };
    const std::vector<Case> cases{
        {"---\r\ndeck: 1\r\ntheme: old\r\n---\r\n# A\r\n", "---\ndeck: 1\ntheme: new\n---\n# A\n"},
        {"---\n---\n# A", "---\ntheme: new\n---\n# A"},
        {"---\ntheme: a\ntheme: b\n---\n", "---\ntheme: new\ntheme: b\n---\n"},
        {"# A\n", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PresentationDeck::settingTheme("new", c.text), c.result) << c.text;
    // A CR before a CR LF pair would leave a CR LF line end in the result.
    EXPECT_EQ(PresentationDeck::settingTheme("new", "---\ndeck: 1\r\r\n---\n"), std::nullopt);
    // A line break in the name would write new front matter lines.
    for (const char* name : {"x\n---", "x\rdeck: 2", "a\r\nb"})
        EXPECT_EQ(PresentationDeck::settingTheme(name, "---\ndeck: 1\n---\n# A\n"), std::nullopt);
}

TEST(PresentationEditing, ReorderingAndRemovingReassembleTheSlides) {
    const std::string text = head + "\n\n# One\n\n\n---\n\n\n# Two\ntext\n\n---\n\n# Three\n";
    EXPECT_EQ(PresentationDeck::removing("one", text),
              head + "\n\n# Two\ntext\n\n---\n\n# Three\n");
    EXPECT_EQ(PresentationDeck::reordering(text, {"three", "one", "two"}),
              head + "\n\n# Three\n\n---\n\n# One\n\n---\n\n# Two\ntext\n");
    EXPECT_EQ(PresentationDeck::reordering("# A\n\n---\n\n# B", {"b", "a"}), "# B\n\n---\n\n# A\n");

    for (const std::vector<std::string>& ids : std::vector<std::vector<std::string>>{
             {"one", "one", "three"}, {"one", "two"}, {"one", "two", "four"}}) {
        EXPECT_EQ(PresentationDeck::reordering(text, ids), std::nullopt);
    }
    EXPECT_EQ(PresentationDeck::removing("four", text), std::nullopt);
    EXPECT_EQ(PresentationDeck::removing("one", head + "\n\n# One\n"), std::nullopt);

    // Two slides sharing an id cannot be told apart: refuse rather than lose one's text.
    const std::string shared = head +
                               "\n\n<!-- id: x -->\nfirst\n\n---\n\n<!-- id: x -->\nsecond\n"
                               "\n---\n\n# Other\n";
    EXPECT_EQ(PresentationDeck::removing("other", shared), std::nullopt);
    EXPECT_EQ(PresentationDeck::reordering(shared, {"other", "x", "x"}), std::nullopt);

    // A last line ending in a bare CR would end in CR LF once another slide follows it.
    EXPECT_EQ(PresentationDeck::reordering("# A\n\n---\n\n# B\r", {"b", "a"}), std::nullopt);

    // A last slide with an unclosed fence moved first would swallow the others.
    const std::string open = head + "\n\n# One\n\n---\n\n# Two\n```\ncode\n";
    EXPECT_EQ(PresentationDeck::reordering(open, {"two", "one"}), std::nullopt);
}

TEST(PresentationEditing, SettingNotes) {
    struct Case {
        std::string body;
        std::string notes;
        std::optional<std::string> result;
    };
    const std::vector<Case> cases{
        // Appended after the last non-blank line, before the blank lines after it.
        {"# A\ntext\n\n\n---\n\n# B\n", "  Say hi\nthen go  ",
         "# A\ntext\n\n::: notes\nSay hi\nthen go\n:::\n\n\n---\n\n# B\n"},
        // Empty notes remove the block and the blank line before it.
        {"# A\ntext\n\n::: notes\nold\n:::\n\n---\n\n# B\n", "", "# A\ntext\n\n---\n\n# B\n"},
        // Only the first of two blocks stays, rewritten.
        {"# A\n\n::: notes\none\n:::\nmid\n\n::: notes\ntwo\n:::\n", "new",
         "# A\n\n::: notes\nnew\n:::\nmid\n"},
        // A ":::" inside a fence is ignored; an extra one outside refuses the edit.
        {"# A\n```\n:::\n```\n", "n", "# A\n```\n:::\n```\n\n::: notes\nn\n:::\n"},
        {"# A\n:::\n", "n", std::nullopt},
        // Notes holding ":::" would not read back.
        {"# A\n", "a\n:::\nb", std::nullopt},
        {"# A\n", "", "# A\n"},
    };
    for (const Case& c : cases) {
        std::optional<std::string> result =
            PresentationDeck::settingNotes(c.notes, "a", head + "\n\n" + c.body);
        std::optional<std::string> expected;
        if (c.result) expected = head + "\n\n" + *c.result;
        EXPECT_EQ(result, expected) << c.body;
        if (result) {
            EXPECT_EQ(PresentationDeck::parse(*result).slides[0].notes,
                      std::string(corvane::unicode::trimmedWhiteSpace(c.notes)));
        }
    }
    EXPECT_EQ(PresentationDeck::settingNotes("n", "missing", head + "\n\n# A\n"), std::nullopt);
    EXPECT_EQ(PresentationDeck::settingNotes("x\r\ny", "a", head + "\n\n# A\n"),
              head + "\n\n# A\n\n::: notes\nx\ny\n:::\n");
}

TEST(PresentationEditing, SettingTheChartStyle) {
    const std::string text = head +
                             "\n\n# A\n\n```chart\n{\n  \"y\": [\"v\"],\n  \"data\": "
                             "\"data/a/b.csv\",\n  \"type\": \"bar\", \"n\": {\"z\": 1.5, "
                             "\"a\": \"é\"}\n}\n```\nafter\n";
    std::optional<std::string> edited =
        PresentationDeck::settingChartStyle(PresentationChart::Style::line, 7, text);
    ASSERT_TRUE(edited);
    const std::string line =
        R"({"data":"data/a/b.csv","n":{"a":"é","z":1.5},"type":"line","y":["v"]})";
    EXPECT_EQ(*edited, head + "\n\n# A\n\n```chart\n" + line + "\n```\nafter\n");
    EXPECT_TRUE(corvane::core::testing::pythonReadsEqual(
        line, R"({"y":["v"],"data":"data/a/b.csv","type":"line","n":{"z":1.5,"a":"é"}})"));

    struct Case {
        std::int64_t line;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{{0, text},
                                           {99, text},
                                           {5, text},
                                           {1, "```table\n{}\n```"},
                                           {1, "```chart\n{}\n"},
                                           {1, "```chart\n[1]\n```"}}) {
        EXPECT_EQ(
            PresentationDeck::settingChartStyle(PresentationChart::Style::bar, c.line, c.text),
            std::nullopt)
            << c.line << c.text;
    }
    EXPECT_EQ(PresentationDeck::settingChartStyle(PresentationChart::Style::area, 1,
                                                  "~~~~ Chart x\n{}\n~~~~~\n"),
              "~~~~ Chart x\n{\"type\":\"area\"}\n~~~~~\n");
    // A repeated key keeps its last value, as the chart reader takes it, written once.
    EXPECT_EQ(PresentationDeck::settingChartStyle(
                  PresentationChart::Style::bar, 1,
                  "```chart\n{\"y\":[\"a\"],\"n\":{\"k\":1,\"k\":2},\"y\":[\"b\"],"
                  "\"type\":\"line\",\"type\":\"area\"}\n```\n"),
              "```chart\n{\"n\":{\"k\":2},\"type\":\"bar\",\"y\":[\"b\"]}\n```\n");
}

}  // namespace
