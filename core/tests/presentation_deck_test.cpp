/*
 * Feeds whole deck texts to PresentationDeck::parse and compares the slides, blocks and issues
 * that come back. Problems in a text do not stop the reading: they are collected as issues beside
 * the slides that could still be made. A slide holds blocks, and each block carries its content
 * kind, its source line, the slot it belongs to and the step at which it appears. Settings such as
 * duration, cues and aspect are asked of the parsed deck afterwards. Codes, messages and line
 * numbers are compared literally, so rewording a message or adding a line to an input means
 * changing the expectations too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/core/presentation_deck.hpp"

namespace {

using corvane::core::PresentationAspect;
using corvane::core::PresentationBlock;
using corvane::core::PresentationChart;
using corvane::core::PresentationDeck;
using corvane::core::PresentationIssue;
using corvane::core::PresentationSlide;

const std::string deckHead = "---\ndeck: 1\n---\n\n";

// The codes keep the order of the issues, so a comparison checks order and count as well as
// content.
std::vector<std::string> codesOf(const PresentationDeck& deck) {
    std::vector<std::string> codes;
    for (const PresentationIssue& issue : deck.issues)
        codes.push_back(issue.code);
    return codes;
}

std::vector<std::string> idsOf(const PresentationDeck& deck) {
    std::vector<std::string> ids;
    for (const PresentationSlide& slide : deck.slides)
        ids.push_back(slide.id);
    return ids;
}

// std::get throws when the block holds another kind, which fails the test. The result refers into
// the block, so the deck must outlive it.
const std::string& markdownOf(const PresentationBlock& block) {
    return std::get<PresentationBlock::Markdown>(block.kind).text;
}

TEST(PresentationDeckParse, EmptyAndFrontMatterOnlyTextsHaveNoSlides) {
    PresentationDeck empty = PresentationDeck::parse("");
    ASSERT_EQ(empty.issues.size(), 2u);
    EXPECT_EQ(empty.issues[0].code, "not-a-deck");
    EXPECT_EQ(empty.issues[0].message, "A deck starts with front matter containing “deck: 1”.");
    EXPECT_EQ(empty.issues[0].line, 1);
    EXPECT_EQ(empty.issues[1].code, "no-slides");
    EXPECT_EQ(empty.issues[1].line, 1);

    PresentationDeck head = PresentationDeck::parse("---\ndeck: 1\n---");
    EXPECT_TRUE(head.slides.empty());
    ASSERT_EQ(head.issues.size(), 1u);
    EXPECT_EQ(head.issues[0].code, "no-slides");
    EXPECT_EQ(head.issues[0].line, 4);
}

TEST(PresentationDeckParse, CarriageReturnsAndFrontMatterRules) {
    const std::string text =
        "---\ndeck: 1\ntitle: A: B\nTheme: 'Plain'\n---\n\n# One\n\n---\n\n"
        "# Two\n";
    std::string crlf;
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    // Equality covers the line numbers too, so a CRLF pair must count as one line break. The
    // isDeck check answers differently for the two forms, unlike parse.
    EXPECT_EQ(PresentationDeck::parse(crlf), PresentationDeck::parse(text));
    EXPECT_TRUE(PresentationDeck::isDeck(text));
    EXPECT_FALSE(PresentationDeck::isDeck(crlf));

    PresentationDeck deck = PresentationDeck::parse(text);
    // The pair is split at its first colon, which leaves the second one in the title. The key
    // Theme matches despite its capital, and the quotes around its value are removed.
    EXPECT_EQ(deck.title(), "A: B");
    EXPECT_EQ(deck.theme(), "Plain");
    EXPECT_EQ(idsOf(deck), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(deck.slides[1].line, 11);

    // Without its closing line the front matter is body text of the first slide.
    PresentationDeck unclosed = PresentationDeck::parse("---\ndeck: 1\n\n# Hello\n");
    EXPECT_EQ(codesOf(unclosed), (std::vector<std::string>{"not-a-deck"}));
    ASSERT_EQ(unclosed.slides.size(), 1u);
    EXPECT_EQ(unclosed.slides[0].source, "---\ndeck: 1\n\n# Hello\n");

    struct Case {
        std::string value;
        std::string expected;
    };
    // Quotes come off only as a matching pair. A single quote character is not a pair with itself,
    // so it stays, and so do two different quote marks.
    for (const Case& quote :
         std::vector<Case>{{"\"x\"", "x"}, {"\"", "\""}, {"\"\"", ""}, {"'a\"", "'a\""}}) {
        EXPECT_EQ(PresentationDeck::pair("k: " + quote.value)->second, quote.expected);
    }
    // An empty key counts as no pair, just like a line without a colon.
    EXPECT_FALSE(PresentationDeck::pair(": value"));
    EXPECT_FALSE(PresentationDeck::pair("no colon"));

    PresentationDeck odd =
        PresentationDeck::parse("---\ndeck: 2\nzeta: 1\naspect: 4x3\n---\n# A\n");
    EXPECT_EQ(codesOf(odd), (std::vector<std::string>{"unknown-front-matter", "unsupported-format",
                                                      "unknown-aspect"}));
    EXPECT_EQ(odd.issues[1].message, "This deck uses format 2; Corvane reads format 1.");
    EXPECT_EQ(odd.aspect(), PresentationAspect::wide);
}

// Both neighbours must be blank because "---" has other uses: right under text it underlines a
// Markdown heading, and inside a fence it is code.
TEST(PresentationDeckParse, SeparatorsSplitOnlyBetweenBlankLinesOutsideFences) {
    struct Case {
        std::string body;
        std::size_t slides;
    };
    const std::vector<Case> cases{
        {"a\n\n---\n\nb\n", 2},
        {"a\n---\n\nb\n", 1},           // right under a text line
        {"a\n\n---\nb\n", 1},           // text right after it
        {"```\n\n---\n\n```\n", 1},     // inside a fence
        {"a\n\n---\n", 1},              // a last separator adds nothing
        {"a\n\n---\n\n\n---\n\nb", 2},  // blank pieces make no slide
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PresentationDeck::parse(deckHead + c.body).slides.size(), c.slides) << c.body;
    }
}

TEST(PresentationDeckParse, IdsAreUniqueWithWarningsAndErrors) {
    // A derived ID yields to one already taken by gaining a suffix, and every such change is
    // warned about. The warning's message names the shared ID while its slideID holds the new one,
    // so two warnings come from three equal titles.
    PresentationDeck derived =
        PresentationDeck::parse(deckHead + "# Intro\n\n---\n\n# Intro\n\n---\n\n# Intro\n");
    EXPECT_EQ(idsOf(derived), (std::vector<std::string>{"intro", "intro-2", "intro-3"}));
    ASSERT_EQ(derived.issues.size(), 2u);
    EXPECT_EQ(derived.issues[0].code, "derived-id");
    EXPECT_EQ(derived.issues[0].severity, PresentationIssue::Severity::warning);
    EXPECT_EQ(derived.issues[0].message,
              "Two slides share the title-derived ID “intro”; give them explicit IDs so jumps "
              "stay stable.");
    EXPECT_EQ(derived.issues[0].slideID, "intro-2");
    EXPECT_EQ(derived.issues[0].line, 9);

    // An ID written in the deck is never altered, even when it clashes with an earlier derived
    // one. Both slides then keep "intro", so code that looks up slides by ID cannot count on a
    // single match.
    PresentationDeck explicitLater =
        PresentationDeck::parse(deckHead + "# Intro\n\n---\n\n<!-- id: intro -->\n# Other\n");
    EXPECT_EQ(idsOf(explicitLater), (std::vector<std::string>{"intro", "intro"}));
    ASSERT_EQ(explicitLater.issues.size(), 1u);
    EXPECT_EQ(explicitLater.issues[0].code, "duplicate-id");
    EXPECT_EQ(explicitLater.issues[0].message,
              "Slide ID “intro” is also used by the slide at line 5.");
    EXPECT_EQ(explicitLater.issues[0].line, 9);

    // With the explicit ID first, it is the derived one that gives way.
    PresentationDeck explicitFirst =
        PresentationDeck::parse(deckHead + "<!-- id: intro -->\n\n---\n\n# Intro\n");
    EXPECT_EQ(idsOf(explicitFirst), (std::vector<std::string>{"intro", "intro-2"}));

    PresentationDeck positions =
        PresentationDeck::parse(deckHead + "# Über Größe!\n\n---\n\n\n---\n\nplain\n\n---\n\nx\n");
    // Characters other than ASCII letters and digits act as breaks: the leading Ü and the final !
    // vanish, and the two letters ö and ß together leave one hyphen. A slide without a title is
    // named by its position among the slides made, so the blank piece between the first two
    // separators does not use up a number.
    EXPECT_EQ(idsOf(positions), (std::vector<std::string>{"ber-gr-e", "slide-2", "slide-3"}));
    // A title with no usable characters gives an empty slug, so callers need a fallback. Long
    // slugs are cut at 64 characters.
    EXPECT_EQ(PresentationSlide::slug("日本語"), "");
    EXPECT_EQ(PresentationSlide::slug(std::string(80, 'a')).size(), 64u);
}

TEST(PresentationDeckParse, ManyEqualTitlesGetSuffixesInOrder) {
    std::string text = deckHead;
    for (int i = 0; i < 300; ++i)
        text += "# Same\n\n---\n\n";
    // The seventh slide has already taken same-7 when this one claims it. The late claim does not
    // make the derived IDs skip a number, as the 300th still ends in 300; it is reported as the
    // duplicate instead.
    text += "<!-- id: same-7 -->\n";
    PresentationDeck deck = PresentationDeck::parse(text);
    ASSERT_EQ(deck.slides.size(), 301u);
    EXPECT_EQ(deck.slides[0].id, "same");
    EXPECT_EQ(deck.slides[1].id, "same-2");
    EXPECT_EQ(deck.slides[299].id, "same-300");
    EXPECT_EQ(deck.issues.back().code, "duplicate-id");
}

TEST(PresentationDeckParse, DirectiveLine) {
    PresentationDeck deck = PresentationDeck::parse(
        deckHead +
        "<!-- layout: image-left; image: assets/a.png; optional: YES; colour: red -->\n# A\n\n"
        "---\n\n<!-- image: ; layout: ; reveal: Incremental -->\n- a\n- b\n\n---\n\n"
        "<!-- just a comment -->\ntext\n<!-- later -->\n");
    ASSERT_EQ(deck.slides.size(), 3u);
    // Directives are separated by semicolons, and an unknown one is reported without spoiling the
    // others on its line. The value YES shows that the case of a yes does not matter.
    const PresentationSlide& first = deck.slides[0];
    EXPECT_EQ(first.layout, "image-left");
    EXPECT_EQ(first.image, "assets/a.png");
    EXPECT_TRUE(first.optional);
    EXPECT_EQ(first.title, "A");
    EXPECT_EQ(codesOf(deck), (std::vector<std::string>{"unknown-directive"}));
    EXPECT_EQ(deck.issues[0].message, "Unknown slide directive “colour”.");

    const PresentationSlide& second = deck.slides[1];
    EXPECT_FALSE(second.image);
    // An empty image value means no image, but an empty layout is kept as given: layoutName then
    // returns empty text and does not fall back to "content", as it does for the third slide
    // without directives.
    EXPECT_EQ(second.layout, "");
    EXPECT_EQ(second.layoutName(), "");
    EXPECT_EQ(second.steps(), 1);  // "Incremental" is not "incremental"

    const PresentationSlide& third = deck.slides[2];
    ASSERT_EQ(third.blocks.size(), 1u);
    // Only a comment at the top of the slide is taken as the directive line, and it is removed
    // even when it holds no directive. Later comments stay in the text.
    EXPECT_EQ(markdownOf(third.blocks[0]), "text\n<!-- later -->");
    EXPECT_EQ(third.blocks[0].line, 17);
    EXPECT_EQ(third.layoutName(), "content");

    struct Case {
        std::string path;
        bool inside;
    };
    // A harmless start is not enough: assets/../../a.png goes down one folder and up two, and so
    // ends above the deck.
    for (const Case& c : std::vector<Case>{{"assets/a.png", true},
                                           {"data/x.csv", true},
                                           {"", false},
                                           {"/tmp/a.png", false},
                                           {"http://x/a.png", false},
                                           {"../a.png", false},
                                           {"assets/../../a.png", false}}) {
        EXPECT_EQ(PresentationSlide::isInsideDeck(c.path), c.inside) << c.path;
    }
}

TEST(PresentationDeckBlocks, StepsOfIncrementalListsAndPauses) {
    PresentationDeck deck =
        PresentationDeck::parse(deckHead +
                                "<!-- reveal: incremental -->\nIntro:\n- a\n- b\n\n---\n\n"
                                "<!-- reveal: incremental -->\n- a\n- b\n. . .\n- c\n\n---\n\n"
                                "::: incremental\n- a\n- b\n:::\n::: incremental\n- c\n:::\n");
    ASSERT_EQ(deck.slides.size(), 3u);
    const auto& first = deck.slides[0].blocks;
    // The first item of an incremental list shows at once, so it shares step 0 with the line
    // before it and is joined to it. The second item opens step 1, and steps() is the highest step
    // plus one.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(markdownOf(first[0]), "Intro:\n\n- a");
    EXPECT_EQ(first[0].step, 0);
    EXPECT_EQ(markdownOf(first[1]), "- b");
    EXPECT_EQ(first[1].step, 1);
    EXPECT_EQ(deck.slides[0].steps(), 2);

    std::vector<std::int64_t> steps;
    for (const PresentationBlock& block : deck.slides[1].blocks)
        steps.push_back(block.step);
    // Items a and b take steps 0 and 1. The pause moves on to 2 and the next item adds another, so
    // c lands on 3 and step 2 shows nothing new.
    EXPECT_EQ(steps, (std::vector<std::int64_t>{0, 1, 3}));

    // The count restarts after the division closes, so "- c" stays on the step of "- b".
    const auto& third = deck.slides[2].blocks;
    // Neighbouring pieces with the same slot and step are joined with a blank line between them,
    // so three items give two blocks.
    ASSERT_EQ(third.size(), 2u);
    EXPECT_EQ(markdownOf(third[1]), "- b\n\n- c");
    EXPECT_EQ(third[1].step, 1);
}

TEST(PresentationDeckBlocks, TitlesFencesDivisionsAndNotes) {
    PresentationDeck deck =
        PresentationDeck::parse(deckHead +
                                "# Title\n# Other\n### Small\n\npara one\n\n\npara two\n"
                                "````js\n```\nstill code\n`````\n"
                                "::: left\n# Side\n:::\n"
                                "::: {.notes}\n# Note head\n. . .\n```\nx\n```\n:::\n"
                                "~~~\nplain\n~~~\n```mermaid\ngraph\n```\n");
    ASSERT_EQ(deck.slides.size(), 1u);
    const PresentationSlide& slide = deck.slides[0];
    EXPECT_EQ(slide.title, "Title");
    ASSERT_EQ(slide.blocks.size(), 5u);
    EXPECT_EQ(markdownOf(slide.blocks[0]), "# Other\n### Small\n\npara one\n\npara two");
    EXPECT_EQ(slide.blocks[0].line, 6);
    // A fence closes only with at least as many backticks as opened it: after four, the line of
    // three is code and the line of five ends the block.
    const auto& code = std::get<PresentationBlock::Code>(slide.blocks[1].kind);
    EXPECT_EQ(code.language, "js");
    EXPECT_EQ(code.text, "```\nstill code");
    EXPECT_EQ(slide.blocks[1].line, 13);
    // The title is already set, so this heading stays as text of its slot.
    EXPECT_EQ(markdownOf(slide.blocks[2]), "# Side");
    EXPECT_EQ(slide.blocks[2].slot, "left");
    EXPECT_EQ(std::get<PresentationBlock::Code>(slide.blocks[3].kind).language, std::nullopt);
    EXPECT_EQ(std::get<PresentationBlock::Code>(slide.blocks[4].kind).language, "mermaid");
    // In notes a heading and a pause line are plain text, which neither set the title nor add a
    // step.
    EXPECT_EQ(slide.notes, "# Note head\n. . .\n```\nx");
    EXPECT_TRUE(deck.issues.empty());
}

TEST(PresentationDeckBlocks, NestedDivisionsUseTheOutermostSlot) {
    PresentationDeck deck =
        PresentationDeck::parse(deckHead +
                                "::: incremental\n::: left\n::: right\n- a\n- b\n:::\n:::\n:::\n"
                                "::: notes\n::: right\nhidden\n:::\n:::\nshown\n");
    ASSERT_TRUE(deck.issues.empty());
    const auto& blocks = deck.slides[0].blocks;
    ASSERT_EQ(blocks.size(), 3u);
    // The slot comes from the outermost division that names one. The incremental division around
    // it names none, so "left" applies and the inner "right" is ignored, while the steps still
    // count.
    EXPECT_EQ(blocks[0].slot, "left");
    EXPECT_EQ(blocks[1].slot, "left");
    EXPECT_EQ(blocks[1].step, 1);
    EXPECT_EQ(markdownOf(blocks[2]), "shown");
    EXPECT_EQ(blocks[2].slot, "main");
    // Notes win over a slot nested in them: the text goes to the notes and makes no block.
    EXPECT_EQ(deck.slides[0].notes, "hidden");
}

TEST(PresentationDeckBlocks, ProblemsOfTheReader) {
    struct Case {
        std::string body;
        std::string code;
        std::string message;
        std::int64_t line;
    };
    // The reported line depends on the problem. An unclosed division points at the last line of
    // the text, here 5 + 2 = 7, an unclosed fence at the line that opened it, and a stray closing
    // mark at itself. For typed blocks a body that is no JSON and one that is JSON but not an
    // object share a message, as does one nested 200 deep. The diagram case also shows that an
    // edge may be an array or an object.
    const std::vector<Case> cases{
        {"::: left\ntext\nmore", "unclosed-div", "“::: left” is not closed.", 7},
        {"text\n:::", "unmatched-div", "“:::” closes no open block.", 6},
        {"```\ncode", "unclosed-fence", "A code block is not closed.", 5},
        {"```chart\n[1]\n```", "invalid-block", "The chart block is not a JSON object.", 5},
        {"```table\nnot json\n```", "invalid-block", "The table block is not a JSON object.", 5},
        {"```metric\n{\"unit\":\"%\"}\n```", "invalid-block",
         "The metric block lacks required fields.", 5},
        {"```chart\n{\"x\":\"a\"}\n```", "invalid-block", "The chart block lacks required fields.",
         5},
        {"```diagram\n{\"nodes\":[\"a\",{\"id\":\"b\",\"label\":\"B\"}],"
         "\"edges\":[[\"a\",\"b\",\"uses\"],{\"from\":\"b\",\"to\":\"c\"}]}\n```",
         "invalid-block", "A diagram edge names “c”, which is not one of its nodes.", 5},
        {"```chart\n" + std::string(200, '[') + std::string(200, ']') + "\n```", "invalid-block",
         "The chart block is not a JSON object.", 5},
    };
    for (const Case& c : cases) {
        PresentationDeck deck = PresentationDeck::parse(deckHead + c.body);
        // This stops the test before issues[0] is read from an empty list, and also proves that
        // one problem is not reported twice.
        ASSERT_EQ(deck.issues.size(), 1u) << c.body;
        EXPECT_EQ(deck.issues[0].code, c.code);
        EXPECT_EQ(deck.issues[0].message, c.message);
        EXPECT_EQ(deck.issues[0].line, c.line);
        EXPECT_EQ(deck.issues[0].severity, PresentationIssue::Severity::error);
    }
    // The content of an unclosed division still reaches its slot.
    PresentationDeck unclosed = PresentationDeck::parse(deckHead + "::: left\n# Side\n");
    EXPECT_EQ(unclosed.slides[0].blocks[0].slot, "left");
    PresentationDeck invalid = PresentationDeck::parse(deckHead + "```Chart x\n[]\n```\n");
    const auto& unsupported =
        std::get<PresentationBlock::Unsupported>(invalid.slides[0].blocks[0].kind);
    // The kind is the first word after the fence in lower case. An invalid block is not lost: its
    // raw text stays on the slide as Unsupported.
    EXPECT_EQ(unsupported.kind, "chart");
    EXPECT_EQ(unsupported.text, "[]");
}

TEST(PresentationDeckBlocks, TypedBodiesFillTheirRecords) {
    PresentationDeck deck = PresentationDeck::parse(
        deckHead +
        "```metric\n{\"value\":42,\"unit\":\"%\",\"label\":true}\n```\n"
        "```chart\n{\"type\":\"Line\",\"columns\":[\"q\",\"v\"],\"rows\":[[\"Q1\",1.5],[\"Q2\","
        "null]],"
        "\"y\":\"v\",\"live\":1,\"data\":\"data/x.csv\"}\n```\n"
        "```chart\n{\"type\":\"area\",\"data\":\"d.csv\",\"y\":[\"a\",\"b\"],\"live\":\"yes\"}\n```"
        "\n"
        "```table\n{\"data\":\"t.csv\",\"columns\":[\"a\",1]}\n```\n"
        "```diagram\n{\"nodes\":[\"a\",{\"id\":\"b\"},7],\"edges\":[[\"a\",\"b\"]],"
        "\"direction\":\"down\",\"highlight\":[\"a\",2]}\n```\n"
        "```d2\na -> b\n```\n");
    // Several values below have the wrong type or an unknown name, and they are converted,
    // defaulted or dropped without an issue.
    ASSERT_TRUE(deck.issues.empty());
    const auto& blocks = deck.slides[0].blocks;
    ASSERT_EQ(blocks.size(), 6u);
    const auto& metric = std::get<corvane::core::PresentationMetric>(blocks[0].kind);
    EXPECT_EQ(metric.value, "42");
    EXPECT_EQ(metric.label, "1");
    const auto& inlineChart = std::get<PresentationChart>(blocks[1].kind);
    // Style names are matched by exact case, so "Line" is unknown and the chart falls back to bar.
    EXPECT_EQ(inlineChart.style, PresentationChart::Style::bar);
    ASSERT_TRUE(inlineChart.inlineData);
    EXPECT_EQ(inlineChart.inlineData->rows,
              (std::vector<std::vector<std::string>>{{"Q1", "1.5"}, {"Q2", "null"}}));
    // A single column name is accepted in place of a list and becomes a list of one.
    EXPECT_EQ(inlineChart.y, (std::vector<std::string>{"v"}));
    EXPECT_TRUE(inlineChart.live);
    EXPECT_EQ(inlineChart.dataFile, "data/x.csv");
    const auto& fileChart = std::get<PresentationChart>(blocks[2].kind);
    EXPECT_EQ(fileChart.style, PresentationChart::Style::area);
    EXPECT_FALSE(fileChart.inlineData);
    // The number 1 counts as true for live, but the text "yes" does not.
    EXPECT_FALSE(fileChart.live);
    const auto& table = std::get<corvane::core::PresentationTable>(blocks[3].kind);
    EXPECT_EQ(table.dataFile, "t.csv");
    // One entry that is not a string discards the whole column list, whereas the diagram's
    // highlight list turns its number into text.
    EXPECT_FALSE(table.columns);
    const auto& diagram = std::get<corvane::core::PresentationDiagram>(blocks[4].kind);
    // The node 7 is neither a name nor an object and is left out. A node without a label takes its
    // ID as one.
    ASSERT_EQ(diagram.nodes.size(), 2u);
    EXPECT_EQ(diagram.nodes[1].label, "b");
    EXPECT_TRUE(diagram.vertical);
    EXPECT_EQ(diagram.highlight, (std::vector<std::string>{"a", "2"}));
    EXPECT_EQ(std::get<corvane::core::PresentationDrawing>(blocks[5].kind).source, "a -> b");
}

TEST(PresentationDeckSettings, DurationCuesAndAspect) {
    // The lines must be empty or end with a line feed, since the closing "---" is added directly
    // after them.
    auto withFront = [](const std::string& lines) {
        return PresentationDeck::parse("---\ndeck: 1\n" + lines + "---\n# A\n");
    };
    struct DurationCase {
        std::string value;
        std::optional<std::int64_t> minutes;
    };
    // A value that does not fit, such as 1.5h or 1h30, gives no duration instead of the part that
    // could be read.
    for (const DurationCase& c : std::vector<DurationCase>{{"20", 20},
                                                           {"45 minutes", 45},
                                                           {"20m", 20},
                                                           {"1h", 1},
                                                           {"1.5h", std::nullopt},
                                                           {"1h30", std::nullopt},
                                                           {"soon", std::nullopt}}) {
        EXPECT_EQ(withFront("duration: " + c.value + "\n").duration(), c.minutes) << c.value;
    }
    struct CueCase {
        std::string front;
        std::vector<double> cues;
    };
    // Cues are seconds from the start, sorted, and a bare number means minutes. With "left" they
    // count back from the duration: 30 minutes are 1800 seconds, so 5 left is 1500 and 2 left is
    // 1680. Without a duration, or when the result would lie before the start, such a cue is
    // dropped, as are zero, negative and unreadable ones. The doubles can be compared exactly
    // because the results are whole numbers.
    const std::vector<CueCase> cues{
        {"cues: 5, 10m, 90s, 1h\n", {90, 300, 600, 3600}},
        {"duration: 30\ncues: 5m left, 2 left\n", {1500, 1680}},
        {"cues: 5m left, 2 left\n", {}},
        {"duration: 30\ncues: 40 left\n", {}},
        {"cues: 0, -5, soon, 10 min\n", {}},
        {"cues: 1.5h,,\n", {5400}},
    };
    for (const CueCase& c : cues)
        EXPECT_EQ(withFront(c.front).cues(), c.cues) << c.front;

    struct AspectCase {
        std::string front;
        PresentationAspect aspect;
    };
    // Only a ratio written with a colon is recognised; other spellings give wide, the same as no
    // aspect at all.
    for (const AspectCase& c :
         std::vector<AspectCase>{{"aspect: 4:3\n", PresentationAspect::standard},
                                 {"aspect: 9:16\n", PresentationAspect::portrait},
                                 {"aspect: 4x3\n", PresentationAspect::wide},
                                 {"aspect: 16/9\n", PresentationAspect::wide},
                                 {"", PresentationAspect::wide}}) {
        EXPECT_EQ(withFront(c.front).aspect(), c.aspect) << c.front;
    }
    // The canvas must keep the ratio its aspect names: 1080 by 1920 reduces to 9 by 16.
    EXPECT_EQ(corvane::core::presentationCanvas(PresentationAspect::portrait).width, 1080);
    EXPECT_EQ(corvane::core::presentationCanvas(PresentationAspect::portrait).height, 1920);
}

}  // namespace
