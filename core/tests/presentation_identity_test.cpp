/*
 * Checks which files and drawings a parsed deck refers to, and how its text, theme and file
 * digests are turned into hashes. The expected hashes are rebuilt by hand: the parts are joined
 * with NUL characters and passed to a separate SHA-256 helper, so a change in part order,
 * separator or naming shows up. A deck's revision covers the whole text and the references passed
 * in, while a slide's render identity covers that slide alone and also the aspect.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/core/presentation_deck.hpp"
#include "corvane/core/sha256_hex.hpp"
#include "sha256sum.hpp"

namespace {

using corvane::core::PresentationAspect;
using corvane::core::PresentationDeck;
using corvane::core::PresentationSlide;
using corvane::core::testing::systemSha256;

const std::string themeHash(64, 'e');
const std::string digestA(64, 'a');
const std::string digestB(64, 'b');

std::string nulJoined(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Appends the NUL as a character, since the string literal "\0" would append nothing. The
        // parts "a" and "b" give three bytes, so they hash differently from the single part "ab".
        if (i != 0) out += '\0';
        out += parts[i];
    }
    return out;
}

TEST(PresentationIdentity, ReferencesOfSlidesAndDeck) {
    PresentationDeck deck = PresentationDeck::parse(
        "---\ndeck: 1\n---\n\n"
        "<!-- image: assets/a.png; background: ../bg.png -->\n"
        "![x](assets/a.png \"title\") ![](  ) ![a]b](../up.svg) ![abs](/etc/p.png) "
        "![u](http://x/y.png)\n"
        "```chart\n{\"data\":\"data/c.csv\"}\n```\n"
        "```chart\n{\"columns\":[\"a\"],\"rows\":[]}\n```\n"
        "```table\n{\"data\":\"../t.csv\"}\n```\n\n---\n\n"
        "![later](assets/later.png)\n![open](assets/never.png\n\n---\n\n"
        "```d2\nx -> y\n```\n\n---\n\n```d2\nx -> y\n```\n");
    ASSERT_EQ(deck.slides.size(), 4u);
    // References keep their order and repeats: the comment's image and the Markdown pictures come
    // first, then the data files of charts and tables. The background entry, the blank path, the
    // absolute path, the web address and the chart with inline rows add nothing.
    EXPECT_EQ(deck.slides[0].assetReferences(),
              (std::vector<std::string>{"assets/a.png", "assets/a.png", "../up.svg", "data/c.csv",
                                        "../t.csv"}));
    EXPECT_EQ(deck.slides[1].assetReferences(), (std::vector<std::string>{"assets/later.png"}));
    // The deck level collects the references into a set, so a.png appears once and the order is
    // sorted.
    EXPECT_EQ(deck.assetReferences(),
              (std::set<std::string>{"../t.csv", "../up.svg", "assets/a.png", "assets/later.png",
                                     "data/c.csv"}));
    EXPECT_EQ(deck.vectorPictures(), (std::vector<std::string>{"../up.svg"}));
    EXPECT_EQ(PresentationSlide::imagePaths("![a](b.SVG)"), (std::vector<std::string>{"b.SVG"}));

    std::vector<corvane::core::PresentationDrawingEntry> drawings = deck.drawings();
    // Equal drawings on two slides are both listed, each with its own place. Only their keys
    // coincide, because a key is made from the source text.
    ASSERT_EQ(drawings.size(), 2u);
    EXPECT_EQ(drawings[0].slideID, "slide-3");
    // The block's line is its opening fence, so the source starts one line below.
    EXPECT_EQ(drawings[0].line, deck.slides[2].blocks[0].line + 1);
    EXPECT_EQ(drawings[0].slot, "main");
    EXPECT_EQ(drawings[0].drawing.key(), drawings[1].drawing.key());
    EXPECT_EQ(drawings[0].drawing.key(), "d2:" + systemSha256("x -> y"));

    corvane::core::PresentationRoute route = deck.route("r1");
    EXPECT_EQ(route.revision, "r1");
    ASSERT_EQ(route.slides.size(), 4u);
    EXPECT_EQ(route.slides[0].steps, 1);
    // Searching backwards from position 0 can only match at the start, so a result of 0 means the
    // JSON begins with this text.
    EXPECT_EQ(corvane::json::encode(route).rfind(
                  R"({"revision":"r1","slides":[{"id":"slide-1","steps":1,"optional":false},)", 0),
              0u);
    EXPECT_EQ(corvane::json::decode<corvane::core::PresentationRoute>(corvane::json::encode(route)),
              route);
}

TEST(PresentationIdentity, RevisionCoversTextThemeAndReferencedDigests) {
    const std::string plain = "---\ndeck: 1\n---\n\n# Hello\n";
    // The supplied digest of unused.png leaves the hash alone, since the reference set is empty.
    EXPECT_EQ(PresentationDeck::revision(plain, themeHash, {{"unused.png", digestA}}, {}),
              systemSha256(nulJoined({"deck", systemSha256(plain), themeHash})));

    const std::string text = "---\ndeck: 1\n---\n\n![p](b.png)\n![q](a.png)\n";
    PresentationDeck deck = PresentationDeck::parse(text);
    const std::map<std::string, std::string> assets{{"b.png", digestB}};
    const std::string revision =
        PresentationDeck::revision(text, themeHash, assets, deck.assetReferences());
    // References enter in sorted order, a.png before b.png although the text names b.png first.
    // One without a digest is written as missing, so adding that file later changes the revision.
    EXPECT_EQ(revision, systemSha256(nulJoined({"deck", systemSha256(text), themeHash,
                                                "a.png=missing", "b.png=" + digestB})));
    // Each entry varies one input: the text by a single space, the theme hash, the digest of
    // b.png, and the set of references.
    std::vector<std::string> changed{
        PresentationDeck::revision(text + " ", themeHash, assets, deck.assetReferences()),
        PresentationDeck::revision(text, digestA, assets, deck.assetReferences()),
        PresentationDeck::revision(text, themeHash, {{"b.png", digestA}}, deck.assetReferences()),
        PresentationDeck::revision(text, themeHash, assets, {"a.png"}),
    };
    for (const std::string& other : changed)
        EXPECT_NE(other, revision);
}

TEST(PresentationIdentity, RenderIdentityIgnoresThePlaceOfTheSlide) {
    const std::string slide = "<!-- image: p.png -->\n# Same\n![again](p.png)";
    PresentationDeck first = PresentationDeck::parse("---\ndeck: 1\n---\n\n" + slide + "\n");
    PresentationDeck later =
        PresentationDeck::parse("---\ndeck: 1\n---\n\n# Before\n\n---\n\n" + slide + "\n");
    const std::map<std::string, std::string> assets{{"p.png", digestA}};
    const std::string identity =
        first.slides[0].renderIdentity(themeHash, assets, PresentationAspect::wide);
    EXPECT_EQ(later.slides[1].renderIdentity(themeHash, assets, PresentationAspect::wide),
              identity);
    // The slide's text enters with the line breaks around it. The picture p.png is named twice, in
    // the comment and in the body, so its digest is listed twice: repeats are not merged here.
    EXPECT_EQ(identity, systemSha256(nulJoined({"slide", "\n" + slide + "\n", themeHash, "16:9",
                                                "p.png=" + digestA, "p.png=" + digestA})));
    EXPECT_NE(first.slides[0].renderIdentity(themeHash, assets, PresentationAspect::standard),
              identity);
    EXPECT_NE(first.slides[0].renderIdentity(digestB, assets, PresentationAspect::wide), identity);
}

}  // namespace
