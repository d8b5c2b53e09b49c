// Text no installed font covers, against the tests' fonts: DejaVu alone, which has Latin, Greek
// and Cyrillic but no Chinese or Japanese.
#include "corvane/presentations/slide_glyphs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "slide_test_support.hpp"

namespace corvane::presentations {
namespace {

// Writes all the cases into a single deck, each slide numbered by its id, then walks the slides
// and the issues side by side. This proves both which slides are warned about and that the
// warnings come in slide order.
TEST(SlideGlyphs, WarnsOnceForEachSlideWithTextNoFontCovers) {
    struct Case {
        std::string slide;
        bool warned;
        std::string named;  // the characters the warning names
    };
    // The warning names each character once, in code point order and not in reading order: “名前” is
    // reported as “前名”, since U+524D comes before U+540D. It stops at five: the fourth slide has
    // eleven different uncovered characters, of which the five lowest are named. Spaces and
    // joiners that draw nothing give no warning.
    const std::vector<Case> cases{
        {"# Grüße, Ελληνικά, Привет\n\nPlain text — “quoted” • 3×4", false, ""},
        {"# 你好\n\nLatin too", true, "你好"},
        {"# Title\n\n```\nlet 名前 = 1\n```", true, "前名"},
        {"# 日本語のテキスト\n\nもっと", true, "っとのもキ"},
        {"# Spaces\u00a0and\u200bjoiners\u2028here", false, ""},
    };
    std::string text = "---\ndeck: 1\n---\n\n";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The front matter already ends in a rule, so a separator goes only between slides;
        // another before the first would leave an empty slide.
        if (i > 0) text += "\n\n---\n\n";
        text += "<!-- id: s" + std::to_string(i) + " -->\n" + cases[i].slide;
    }
    const core::PresentationDeck deck = core::PresentationDeck::parse(text);
    ASSERT_EQ(deck.slides.size(), cases.size());
    const std::vector<core::PresentationIssue> issues = missingGlyphs(deck);
    std::size_t next = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].slide);
        // The cursor moves on only when its issue belongs to this slide, so a second warning for a
        // slide, or one out of order, stays unconsumed and fails the final count.
        const bool warned = next < issues.size() && issues[next].slideID == "s" + std::to_string(i);
        EXPECT_EQ(warned, cases[i].warned);
        if (!warned) continue;
        const core::PresentationIssue& issue = issues[next++];
        EXPECT_EQ(issue.code, "missing-glyphs");
        EXPECT_EQ(issue.severity, core::PresentationIssue::Severity::warning);
        EXPECT_EQ(issue.line, deck.slides[i].line);
        EXPECT_EQ(issue.message, "No installed font has " + cases[i].named +
                                     " of this slide's text, so it shows as boxes; install a "
                                     "font that covers it.");
    }
    EXPECT_EQ(next, issues.size());
}

}  // namespace
}  // namespace corvane::presentations
