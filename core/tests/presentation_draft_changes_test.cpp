/*
 * Builds small decks from Markdown text, compares a candidate version with a base, and checks the
 * slide lists, flags and sentences that result. A version bundles a parsed deck, a theme hash and
 * a map of asset digests, so a test can vary one ingredient while the others stay equal. The
 * comparison also takes the ID of the live slide, or none. The wording methods then receive a deck
 * of their own, from which they take slide numbers and titles.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/core/presentation_draft_changes.hpp"

namespace {

using corvane::core::PresentationDeck;
using corvane::core::PresentationDraftChanges;
using Version = PresentationDraftChanges::Version;

const std::string themeA(64, 'a');
const std::string themeB(64, 'b');

// A deck of slides given as (id, body) pairs; a body starting with "# " gives a title.
Version draftVersion(const std::vector<std::pair<std::string, std::string>>& slides,
                     std::string aspect = "16:9", std::string theme = themeA,
                     std::map<std::string, std::string> assets = {}) {
    // Slides a and b become the front matter, then a's ID comment and body, a line of three
    // dashes, and b's ID comment and body. The explicit IDs let a slide be matched between two
    // versions even when its text or place differs.
    std::string text = "---\ndeck: 1\naspect: " + aspect + "\n---\n";
    for (std::size_t i = 0; i < slides.size(); ++i) {
        if (i != 0) text += "\n---\n";
        text += "\n<!-- id: " + slides[i].first + " -->\n" + slides[i].second + "\n";
    }
    return {PresentationDeck::parse(text), std::move(theme), std::move(assets)};
}

TEST(PresentationDraftChanges, ComparesSlidesAndWordsTheSummary) {
    const Version base = draftVersion(
        {{"a", "# A"}, {"b", "# B"}, {"c", "# Results"}, {"d", "plain"}, {"e", "# E"}});
    PresentationDraftChanges same(base, base, "a");
    EXPECT_TRUE(same.isEmpty());
    EXPECT_EQ(same.summary(base.deck), "no visible changes");

    struct Case {
        Version candidate;
        std::string summary;
    };
    // One changed slide is named by number, with its title if it has one: c is "slide 3 ·
    // Results", the untitled d just "slide 4". In the last case a and b differ, n is new and e is
    // gone, so counts replace names.
    for (const Case& c : std::vector<Case>{
             {draftVersion({{"a", "# A"},
                            {"b", "# B"},
                            {"c", "# Results\nmore"},
                            {"d", "plain"},
                            {"e", "# E"}}),
              "slide 3 · Results"},
             {draftVersion(
                  {{"a", "# A"}, {"b", "# B"}, {"c", "# Results"}, {"d", "plainer"}, {"e", "# E"}}),
              "slide 4"},
             {draftVersion(
                  {{"a", "# A2"}, {"b", "# B2"}, {"c", "# Results"}, {"d", "plain"}, {"n", "# N"}}),
              "2 slides changed · 1 new · 1 removed"},
         }) {
        PresentationDraftChanges changes(c.candidate, base, std::nullopt);
        EXPECT_EQ(changes.summary(c.candidate.deck), c.summary);
        EXPECT_FALSE(changes.liveChanged || changes.removesLive);
    }
    // The changed id is not in the deck given for the wording.
    PresentationDraftChanges one(
        draftVersion({{"a", "# A"}, {"b", "# B"}, {"c", "# R2"}, {"d", "plain"}, {"e", "# E"}}),
        base, "c");
    EXPECT_EQ(one.changed, std::vector<std::string>{"c"});
    EXPECT_TRUE(one.liveChanged);
    EXPECT_EQ(one.summary(draftVersion({{"x", "# X"}}).deck), "1 slide changed");

    const Version single = draftVersion({{"a", "# A"}});
    // The slide text is equal in both versions, so the theme hash alone has to mark slide a, and
    // with it the live slide, as changed.
    PresentationDraftChanges theme(draftVersion({{"a", "# A"}}, "16:9", themeB), single, "a");
    EXPECT_TRUE(theme.themeChanged && theme.liveChanged);
    EXPECT_EQ(theme.summary(single.deck), "theme changed, entire deck · 1 slide changed");

    PresentationDraftChanges aspect(draftVersion({{"a", "# A"}}, "4:3"), single, std::nullopt);
    EXPECT_EQ(aspect.changed, std::vector<std::string>{"a"});
    EXPECT_FALSE(aspect.themeChanged);

    // An edited file marks exactly the slides that use it.
    const std::string digest1(64, '1'), digest2(64, '2');
    const Version pictures = draftVersion({{"p", "![x](assets/p.png)"}, {"q", "# Q"}}, "16:9",
                                          themeA, {{"assets/p.png", digest1}});
    Version edited = pictures;
    // Only p names assets/p.png, so its new digest marks p and not q. The added unused.png is
    // named by no slide and must mark nothing.
    edited.assets = {{"assets/p.png", digest2}, {"assets/unused.png", digest2}};
    EXPECT_EQ(PresentationDraftChanges(edited, pictures, std::nullopt).changed,
              std::vector<std::string>{"p"});

    PresentationDraftChanges gone(draftVersion({{"b", "# B"}}),
                                  draftVersion({{"a", "# A"}, {"b", "# B"}}), "a");
    // A live slide that is gone counts as removed and not as changed, so the two flags stay
    // distinct.
    EXPECT_TRUE(gone.removesLive);
    EXPECT_FALSE(gone.liveChanged);
}

TEST(PresentationDraftChanges, ApprovalMessages) {
    std::vector<std::pair<std::string, std::string>> six;
    for (char id = 'a'; id <= 'f'; ++id)
        six.push_back({std::string(1, id), "# " + std::string(1, id)});
    const Version base = draftVersion(six);

    // Applies an edit to a copy of the six slides, so the cases don't build on each other.
    auto with = [&](auto edit) {
        std::vector<std::pair<std::string, std::string>> slides = six;
        edit(slides);
        return draftVersion(slides);
    };
    struct Case {
        Version candidate;
        std::string live;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {with([](auto& s) {
                  // The order becomes a, b, c, d, new, e, f. Live d keeps number 4 and the new
                  // slide directly follows it, which earns the "now next" wording.
                  s.insert(s.begin() + 4, {"new", "# New"});
              }),
              "d", "New slide approved after slide 4. It is now next."},
             {with([](auto& s) {
                  // Inserting after a pushes live d from place 4 to 5. The message counts in the
                  // candidate deck and not in the base.
                  s.insert(s.begin() + 1, {"new", "# New"});
              }),
              "d", "Changes approved. Live slide 5 is unchanged."},
             {with([](auto& s) {
                  s.insert(s.begin() + 4, {"new", "# New"});
                  // A second change beside the insertion rules out the single new slide message,
                  // though the new slide still follows the live one.
                  s[0].second = "# changed";
              }),
              "d", "Changes approved. Live slide 4 is unchanged."},
             {with([](auto& s) { s[5].second = "# six"; }), "b",
              "Slide 6 approved. Live slide 2 is unchanged."},
             {with([](auto& s) {
                  // The live slide b itself changes here, and that decides the message even though
                  // slide 6 changes too.
                  s[1].second = "# two";
                  s[5].second = "# six";
              }),
              "b",
              "Revision approved. Slide 2 keeps its current version on the display until you "
              "update it or come back to it."},
             {with([](auto& s) { s.erase(s.begin() + 1); }), "b",
              "Changes approved. Live slide 1 is unchanged."},
         }) {
        PresentationDraftChanges changes(c.candidate, base, c.live);
        EXPECT_EQ(changes.approvalMessage(c.candidate.deck, c.live), c.message);
    }
}

}  // namespace
