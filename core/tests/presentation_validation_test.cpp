/*
 * Checks which issues a deck reports, and in what order and words. deckOf() parses a short text
 * into a deck, which then goes either to validate(), with a theme and the files said to exist, or
 * to validateData(), with a callback that serves file contents from memory. Codes are compared as
 * whole ordered lists, so an extra, missing or reordered issue fails the check.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "corvane/core/presentation_deck.hpp"

namespace {

using corvane::Bytes;
using corvane::toBytes;
using corvane::core::PresentationDeck;
using corvane::core::PresentationIssue;
using corvane::core::PresentationTheme;

// The three layouts share the slot main and differ in their picture: content has none, image-left
// a leading one, background one behind. The cases below depend on these differences.
PresentationTheme testTheme() {
    PresentationTheme theme;
    theme.name = "technical";
    PresentationTheme::Layout content;
    content.slots = {"main"};
    theme.layouts["content"] = content;
    PresentationTheme::Layout imageLeft;
    imageLeft.slots = {"main"};
    imageLeft.image.emplace();
    imageLeft.image->placement = "leading";
    theme.layouts["image-left"] = imageLeft;
    PresentationTheme::Layout background;
    background.slots = {"main"};
    background.image.emplace();
    background.image->placement = "background";
    theme.layouts["background"] = background;
    return theme;
}

// Order and duplicates are kept, so a comparison also checks how often a code is reported.
std::vector<std::string> codesAfterParse(const std::vector<PresentationIssue>& issues) {
    std::vector<std::string> codes;
    for (const PresentationIssue& issue : issues)
        codes.push_back(issue.code);
    return codes;
}

PresentationDeck deckOf(const std::string& front, const std::string& body) {
    return PresentationDeck::parse("---\ndeck: 1\n" + front + "---\n\n" + body);
}

TEST(PresentationValidation, ThemeLayoutsPicturesSlotsAndFiles) {
    const PresentationTheme theme = testTheme();
    // The capital T alone makes the name differ from the theme's, so names are matched by case.
    EXPECT_EQ(codesAfterParse(deckOf("theme: Technical\n", "# A\n").validate(theme, {})),
              (std::vector<std::string>{"theme-missing"}));
    EXPECT_EQ(deckOf("theme: Technical\n", "# A\n").validate(theme, {})[0].message,
              "Theme “Technical” is not in this computer's library; “technical” is used.");
    EXPECT_TRUE(deckOf("theme: technical\n", "# A\n").validate(theme, {}).empty());

    struct Case {
        std::string body;
        std::vector<std::string> codes;
    };
    // No files are listed, so even a well-placed picture gives missing-asset. A slide that names
    // no layout is judged by content, which has no picture: assets/p.png is therefore both unused
    // and missing. The slot aside occurs twice but is reported once, while gone.png, also used
    // twice, is reported twice.
    const std::vector<Case> cases{
        {"<!-- layout: missing -->\n# A\n", {"unknown-layout"}},
        {"<!-- image: ../photo.jpg; background: /bg.png -->\n# A\n", {"image-path", "image-path"}},
        {"<!-- image: assets/p.png -->\n# A\n", {"unused-image", "missing-asset"}},
        {"<!-- layout: image-left -->\n# A\n", {"missing-image"}},
        {"<!-- layout: background; background: assets/b.png -->\n# A\n", {"missing-asset"}},
        {"<!-- layout: background -->\n# A\n", {"missing-image"}},
        {"::: sidebar\nx\n:::\n::: aside\ny\n:::\n::: aside\nz\n:::\n",
         {"unsupported-slot", "unsupported-slot"}},
        {"# A\n\n![a](gone.png) ![b](gone.png)\n", {"missing-asset", "missing-asset"}},
        // A picture of the text named outside the deck folder is never read.
        {"# A\n\n![a](/proc/self/environ)\n\n![b](https://example.com/b.png)\n",
         {"image-path", "image-path"}},
        {"# A\n\n![a](../up.png) ![b]()\n", {"missing-asset"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(codesAfterParse(deckOf("", c.body).validate(theme, {})), c.codes) << c.body;
    }

    std::vector<PresentationIssue> paths =
        deckOf("", "<!-- image: ../photo.jpg; background: /bg.png -->\n# A\n").validate(theme, {});
    EXPECT_EQ(paths[0].message,
              "“../photo.jpg” is not in the deck folder; name the picture relative to it, such as "
              "assets/photo.jpg.");
    EXPECT_EQ(paths[1].message,
              "“/bg.png” is not in the deck folder; name the background relative to it, such as "
              "assets/photo.jpg.");
    EXPECT_EQ(paths[0].slideID, "a");
    EXPECT_EQ(paths[0].line, 5);
    const std::vector<PresentationIssue> outside =
        deckOf("", "# A\n\n![a](/proc/self/environ)\n").validate(theme, {});
    ASSERT_EQ(outside.size(), 1u);
    EXPECT_EQ(outside[0].message,
              "“/proc/self/environ” is not in the deck folder; name the picture relative to it, "
              "such as assets/photo.jpg.");
    EXPECT_EQ(outside[0].slideID, "a");

    std::vector<PresentationIssue> slots =
        deckOf("", "::: sidebar\nx\n:::\n::: aside\ny\n:::\n::: aside\nz\n:::\n")
            .validate(theme, {});
    // Slots come in name order, not text order: sidebar is written first but reported second.
    EXPECT_EQ(slots[0].message,
              "Slot “aside” is not in layout “content”; its content is kept and shown in the main "
              "slot.");
    EXPECT_EQ(slots[1].message.rfind("Slot “sidebar” is not", 0), 0u);

    // Without the named layout or "content", every slot but main is unsupported.
    PresentationTheme bare;
    bare.name = "bare";
    EXPECT_EQ(codesAfterParse(deckOf("", "<!-- image: a.png -->\n::: left\nx\n:::\n")
                                  .validate(bare, {{"a.png", ""}})),
              (std::vector<std::string>{"unused-image", "unsupported-slot"}));

    // The deck's own issues come first; an unsupported block is reported on its own line.
    std::vector<PresentationIssue> blocks =
        deckOf("", "# A\n\ntext\n\n```chart\n[]\n```\n").validate(theme, {});
    EXPECT_EQ(codesAfterParse(blocks),
              (std::vector<std::string>{"invalid-block", "unsupported-block"}));
    EXPECT_EQ(blocks[1].line, 9);
    EXPECT_EQ(blocks[1].message,
              "This chart block cannot be shown until the problem on its line is fixed.");
    EXPECT_TRUE(deckOf("", "<!-- image: a.png; layout: image-left -->\n# A\n")
                    .validate(theme, {{"a.png", ""}})
                    .empty());
}

// Two blocks use data/x.csv and two use data/bad.json, so the counts of 2 at the end mean one read
// per block, not one per file.
TEST(PresentationValidation, DataFilesAreReadPerBlockAndParsedOnce) {
    const std::string body =
        "```chart\n{\"data\":\"data/x.csv\",\"x\":\"k\",\"y\":[\"v\",\"w\",\"gone\"]}\n```\n"
        "```table\n{\"data\":\"data/x.csv\",\"columns\":[\"k\",\"nope\"]}\n```\n"
        "```table\n{\"data\":\"data/bad.json\"}\n```\n"
        "```table\n{\"data\":\"data/bad.json\"}\n```\n"
        "```table\n{\"data\":\"data/absent.csv\"}\n```\n"
        "```chart\n{\"columns\":[\"k\"],\"rows\":[]}\n```\n";
    PresentationDeck deck = deckOf("", body);
    std::map<std::string, int> reads;
    // Column v holds an empty cell, n/a and -, so its series has no numbers. Column w has 12 in
    // its first row, and that one number is enough to avoid non-numeric.
    const std::map<std::string, std::string> files{
        {"data/x.csv", "k,v,w\na,,12\nb,n/a,n/a\nc,-,\n"}, {"data/bad.json", "{"}};
    std::vector<PresentationIssue> issues =
        deck.validateData([&](const std::string& path) -> std::optional<Bytes> {
            ++reads[path];
            auto found = files.find(path);
            // data/absent.csv has no entry in files, and the expected list holds no issue for it.
            if (found == files.end()) return std::nullopt;
            return toBytes(found->second);
        });
    std::vector<std::string> messages;
    for (const PresentationIssue& issue : issues)
        messages.push_back(issue.code + ": " + issue.message);
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "unknown-column: Column “gone” is not in “data/x.csv”; it has k, v, w.",
                            "non-numeric: Series “v” in “data/x.csv” has no numbers to draw.",
                            "unknown-column: Column “nope” is not in “data/x.csv”; it has k, v, w.",
                            "invalid-data: “data/bad.json” could not be read as CSV or JSON.",
                            "invalid-data: “data/bad.json” could not be read as CSV or JSON.",
                            "empty-data: the chart's data has no rows.",
                        }));
    EXPECT_EQ(reads["data/x.csv"], 2);
    EXPECT_EQ(reads["data/bad.json"], 2);
    EXPECT_EQ(issues[0].line, 5);
    // The body has no heading to take an ID from, unlike the slides headed A above.
    EXPECT_EQ(issues[0].slideID, "slide-1");
}

}  // namespace
