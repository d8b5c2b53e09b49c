/*
 * Checks how a theme is read, validated, hashed and turned into colors and areas. themeText writes
 * a complete JSON theme in which a test replaces or drops single members, so a refusal can be put
 * down to the change made. Other tests copy a built-in theme and alter the copy, leaving the
 * built-in as the reference to compare with. The hash test hands the text to python3 as a second
 * opinion, so it needs that on the machine. The area tests pair a slide from areaSlide with a slot
 * and compare the size the layout leaves it.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "corvane/core/presentation_deck.hpp"
#include "corvane/core/presentation_theme.hpp"
#include "corvane/platform/json.hpp"
#include "python.hpp"

namespace {

using corvane::core::PresentationArea;
using corvane::core::PresentationAspect;
using corvane::core::PresentationBlock;
using corvane::core::PresentationIssue;
using corvane::core::PresentationSlide;
using corvane::core::PresentationTheme;
using corvane::core::PresentationThemeError;
namespace json = corvane::json;

// A complete theme file of format 1 whose root members can be replaced or left out.
std::string themeText(const std::map<std::string, std::string>& replaced = {}) {
    // The values are raw JSON text, which is why the name carries its own quotes.
    std::map<std::string, std::string> members = {
        {"theme", "1"},
        {"name", "\"t\""},
        {"colors", R"({"background":"#000000","text":"#FFFFFF","accent":"#4AA3FF",)"
                   R"("muted":"#888888","surface":"#111111"})"},
        {"fonts", R"({"title":{"size":72},"body":{"size":40},"caption":{"size":28},)"
                  R"("code":{"size":30},"metric":{"size":140}})"},
        {"margin", "96"},
        {"gap", "40"},
        {"layouts", R"({"content":{"arrangement":"stack","slots":["main"]}})"},
    };
    // A key outside the defaults, such as backdrop, is added rather than ignored.
    for (const auto& [key, value] : replaced)
        members[key] = value;
    std::string text = "{";
    for (const auto& [key, value] : members) {
        if (value.empty()) continue;  // left out
        if (text.size() > 1) text += ",";
        text += "\"" + key + "\":" + value;
    }
    // The extra member shows that decoding passes over a name it does not know.
    return text + ",\"unknown\":[1]}";
}

TEST(PresentationTheme, DecodingChecksInOrder) {
    PresentationTheme minimal = PresentationTheme::decode(themeText());
    EXPECT_EQ(minimal.name, "t");
    EXPECT_FALSE(minimal.backdrop);
    EXPECT_FALSE(minimal.fonts.body.weight || minimal.fonts.body.design);
    const PresentationTheme::Layout& content = minimal.layouts.at("content");
    EXPECT_FALSE(content.align || content.weights || content.columns || content.image);
    EXPECT_EQ(PresentationTheme::decode(themeText({{"backdrop", "null"}})), minimal);

    struct Refusal {
        std::map<std::string, std::string> members;
        std::string sentence;
    };
    const std::string picture = R"("arrangement":"center","slots":["main"],"image":)";
    // Several of these themes have two faults, to fix the order of the checks: a missing content
    // layout comes before an empty one, and missing slots before a bad picture place. Of two
    // layouts with bad pictures, a is named before b although b is written first, so the order
    // follows the names. Content and Background fail on case alone.
    for (const Refusal& c : std::vector<Refusal>{
             {{{"theme", "2"}}, "This theme uses format 2; Corvane reads format 1."},
             {{{"layouts", "{}"}}, "A theme needs a “content” layout."},
             {{{"layouts", R"({"Content":{"arrangement":"stack","slots":["main"]},)"
                           R"("empty":{"arrangement":"stack","slots":[]}})"}},
              "A theme needs a “content” layout."},
             {{{"layouts",
                R"({"content":{"arrangement":"stack","slots":["main"]},)"
                R"("x":{"arrangement":"stack","slots":[],"image":{"placement":"up"}}})"}},
              "Layout “x” names no slots."},
             {{{"layouts", R"({"content":{"arrangement":"stack","slots":["main"]},"x":{)" +
                               picture + R"({"placement":"Background"}}})"}},
              "Layout “x” places its picture “Background”; use background, leading, trailing."},
             {{{"layouts", R"({"content":{"arrangement":"stack","slots":["main"]},"b":{)" +
                               picture + R"({"placement":"left"}},"a":{)" + picture +
                               R"({"placement":"up"}}})"}},
              "Layout “a” places its picture “up”; use background, leading, trailing."},
         }) {
        try {
            PresentationTheme::decode(themeText(c.members));
            ADD_FAILURE() << "accepted " << themeText(c.members);
        } catch (const PresentationThemeError& error) {
            EXPECT_EQ(error.what(), c.sentence);
        }
    }
    EXPECT_EQ(PresentationThemeError::unsupportedFormat(2),
              PresentationThemeError::unsupportedFormat(2));
    EXPECT_NE(PresentationThemeError::emptyLayout("a"), PresentationThemeError::emptyLayout("b"));

    // Faults of the record itself are the JSON reader's own, before any check.
    for (const std::map<std::string, std::string>& members :
         std::vector<std::map<std::string, std::string>>{
             {{"theme", "2"}, {"gap", ""}},
             {{"backdrop", R"({"scrim":"#000000","scrimOpacity":0.5})"}},
             {{"margin", "1e400"}},
             {{"theme", "1.5"}},
             {{"layouts", R"({"content":{"arrangement":"stack","slots":[1]}})"}}}) {
        // In turn: a missing gap, a backdrop lacking its text color, a margin beyond the range of
        // a double, a format that is not whole, and a slot that is not a string.
        EXPECT_THROW(PresentationTheme::decode(themeText(members)), json::DecodeError)
            << themeText(members);
    }
    // With both a wrong format and a missing gap the message names gap, so the members are read
    // before the format is judged. That it throws is already required by the loop above.
    try {
        PresentationTheme::decode(themeText({{"theme", "2"}, {"gap", ""}}));
    } catch (const json::DecodeError& error) {
        EXPECT_NE(std::string(error.what()).find("gap"), std::string::npos) << error.what();
    }
    EXPECT_THROW(PresentationTheme::decode("[1]"), json::DecodeError);
}

TEST(PresentationTheme, BuiltInsRoundTripAndCompareCanonically) {
    const PresentationTheme& technical = PresentationTheme::technical();
    const std::string text = json::encode(technical);
    EXPECT_EQ(PresentationTheme::decode(text), technical);
    EXPECT_NE(text.find(R"("backdrop":{"scrim":"#000000","scrimOpacity":0.45,"text":"#FFFFFF"})"),
              std::string::npos);
    EXPECT_EQ(technical.layouts.size(), 12u);
    EXPECT_EQ(technical.layouts, PresentationTheme::light().layouts);
    EXPECT_NE(technical, PresentationTheme::light());
    EXPECT_NE(technical.hash(), PresentationTheme::light().hash());
    EXPECT_TRUE(technical.issues().empty());
    EXPECT_TRUE(PresentationTheme::light().issues().empty());

    ASSERT_EQ(PresentationTheme::builtIns().size(), 2u);
    EXPECT_EQ(PresentationTheme::builtIns()[1], PresentationTheme::light());
    EXPECT_EQ(PresentationTheme::builtIn("light"), PresentationTheme::light());
    // No name, an empty one, an unknown one and one with the wrong case fall back to technical;
    // light is matched exactly.
    for (std::optional<std::string_view> name :
         {std::optional<std::string_view>(), std::optional<std::string_view>(""),
          std::optional<std::string_view>("Technical"), std::optional<std::string_view>("LIGHT"),
          std::optional<std::string_view>("dark")}) {
        EXPECT_EQ(PresentationTheme::builtIn(name), technical) << name.value_or("(none)");
    }

    // Canonically equivalent texts are equal: a precomposed é and e with a combining accent.
    PresentationTheme composed = technical;
    composed.name = "caf\xC3\xA9";
    PresentationTheme decomposed = technical;
    decomposed.name = "cafe\xCC\x81";
    EXPECT_EQ(composed, decomposed);
    decomposed.layouts["code"].weights = std::vector<double>{2, 3};
    EXPECT_NE(composed, decomposed);
}

TEST(PresentationTheme, HashIsTheDigestOfTheSortedCompactText) {
    const PresentationTheme& technical = PresentationTheme::technical();
    // Sorted keys and compact text make the hash independent of how the file was laid out. Python
    // writes slashes unescaped, so again==t also relies on the theme containing no slash.
    const std::string sorted = json::encode(technical, {.sortKeys = true, .escapeSlash = true});
    // python3 writes the same text from what it reads, and hashlib digests it to the same hash.
    const std::string answer = corvane::core::testing::runPython(
        "import json,sys,hashlib\n"
        "t=sys.stdin.read()\n"
        "again=json.dumps(json.loads(t),sort_keys=True,separators=(',',':'),ensure_ascii=False)\n"
        "print(again==t, hashlib.sha256(t.encode()).hexdigest())",
        sorted);
    EXPECT_EQ(answer, "True " + technical.hash());

    PresentationTheme changed = technical;
    changed.layouts["code"].weights = std::vector<double>{3, 1};
    EXPECT_NE(changed.hash(), technical.hash());
    EXPECT_EQ(PresentationTheme::decode(json::encode(changed)).hash(), changed.hash());
    // JSON has no infinity, so this theme has no text to digest; the hash is then that of the
    // plain word technical.
    changed.margin = std::numeric_limits<double>::infinity();
    EXPECT_EQ(changed.hash(),
              corvane::core::testing::runPython(
                  "import hashlib\nprint(hashlib.sha256(b'technical').hexdigest())", ""));
}

TEST(PresentationTheme, Warnings) {
    PresentationTheme theme = PresentationTheme::technical();
    theme.name = "t";
    theme.fonts.caption.size = 20;
    // The title is far below 24 too, yet the single issue is about the caption: the title size
    // gives no warning.
    theme.fonts.title.size = 10;
    std::vector<PresentationIssue> issues = theme.issues();
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].severity, PresentationIssue::Severity::warning);
    EXPECT_EQ(issues[0].code, "small-text");
    EXPECT_EQ(issues[0].message,
              "Theme “t” sets caption text to 20; 24 is the smallest readable size.");
    EXPECT_FALSE(issues[0].slideID || issues[0].line);
    // Compared as 23.9 but shown as 23: cutting off the fraction keeps the message from saying
    // that 24 is below 24. At exactly 24 the warning is gone.
    theme.fonts.caption.size = 23.9;
    EXPECT_EQ(theme.issues()[0].message,
              "Theme “t” sets caption text to 23; 24 is the smallest readable size.");
    theme.fonts.caption.size = 24;
    EXPECT_TRUE(theme.issues().empty());

    // Body text now has two faults, its size and its design, and Serif fails by its capital
    // letter, which makes three issues. The caption stands at 24 since the step above and adds
    // none.
    theme.fonts.body = {12, std::nullopt, "script"};
    theme.fonts.metric.design = "Serif";
    issues = theme.issues();
    ASSERT_EQ(issues.size(), 3u);
    EXPECT_EQ(issues[0].code, "small-text");
    EXPECT_EQ(issues[1].code, "font-fallback");
    EXPECT_EQ(issues[1].message,
              "Theme “t” asks for the “script” design for body text; the default design is used. "
              "Designs: default, serif, rounded, monospaced.");
    EXPECT_EQ(issues[2].message.rfind("Theme “t” asks for the “Serif” design for metric text", 0),
              0u);
}

TEST(PresentationTheme, MixingAndDiagramColors) {
    struct Case {
        std::string first;
        std::string second;
        double amount;
        std::string mixed;
    };
    // The amount is the share of the first color. For #abc, widened to #AABBCC, half with black
    // gives 170 / 2 = 85 (55), 187 / 2 = 93.5, rounded to 94 (5E), and 204 / 2 = 102 (66). If
    // either color cannot be read, the first comes back as written, as with red, blue or eight
    // digits. Number signs around the digits are dropped, and a leading sign is read as part of
    // the number: -00000 is zero, while the negative -00001 counts as unreadable.
    for (const Case& c : std::vector<Case>{{"#abc", "#000000", 0.5, "#555E66"},
                                           {"#ffffff", "#000000", 1, "#FFFFFF"},
                                           {"#ffffff", "#000000", 0, "#000000"},
                                           {"red", "#000000", 0.5, "red"},
                                           {"#FF000080", "#000000", 0.5, "#FF000080"},
                                           {"#000000", "blue", 0.5, "#000000"},
                                           {"##FFFFFF#", "#000000", 1, "#FFFFFF"},
                                           {"+FFFFF", "#000000", 1, "#0FFFFF"},
                                           {"-00000", "#ffffff", 1, "#000000"},
                                           {"-00001", "#ffffff", 1, "-00001"}}) {
        EXPECT_EQ(PresentationTheme::mix(c.first, c.second, c.amount), c.mixed)
            << c.first << " " << c.second << " " << c.amount;
    }

    std::map<std::string, std::string> technical = PresentationTheme::technical().diagramColors();
    EXPECT_EQ(technical.size(), 18u);
    // The value of b3 matches a mix of b1 into n7 with a share of 0.45: red is 13 + 0.45 * (74 -
    // 13) = 40.45, so 40, which is 28 in hex.
    const std::map<std::string, std::string> expected = {
        {"n1", "#E6EDF3"},  {"n2", "#E6EDF3"},  {"n3", "#8B949E"},  {"n4", "#596068"},
        {"n5", "#393F46"},  {"n6", "#1E2329"},  {"n7", "#0D1117"},  {"b1", "#4AA3FF"},
        {"b2", "#4AA3FF"},  {"b3", "#28537F"},  {"b4", "#1A314A"},  {"b5", "#162537"},
        {"b6", "#121D2A"},  {"aa2", "#4AA3FF"}, {"aa4", "#162537"}, {"aa5", "#121D2A"},
        {"ab4", "#162537"}, {"ab5", "#121D2A"}};
    EXPECT_EQ(technical, expected);
    std::map<std::string, std::string> light = PresentationTheme::light().diagramColors();
    for (const auto& [key, color] :
         std::vector<std::pair<std::string, std::string>>{{"n4", "#A8A8AB"},
                                                          {"n5", "#CCCCCE"},
                                                          {"n6", "#EDEDED"},
                                                          {"b3", "#8CBFF2"},
                                                          {"b4", "#C7E0F9"},
                                                          {"b5", "#DBEBFB"},
                                                          {"b6", "#EBF4FD"}}) {
        EXPECT_EQ(light.at(key), color) << key;
    }
    PresentationTheme blue = PresentationTheme::technical();
    blue.colors.accent = "blue";
    // An accent that cannot be read passes through the mixes unchanged, so these derived keys hold
    // the same text as the accent.
    for (std::string key : {"b1", "b3", "b6", "aa2", "aa5", "ab4"})
        EXPECT_EQ(blue.diagramColors().at(key), "blue") << key;
}

// Each name in slots becomes a block of its own, so a repeated name gives several blocks in that
// slot.
PresentationSlide areaSlide(std::optional<std::string> layout, bool titled,
                            std::vector<std::string> slots = {}) {
    PresentationSlide slide;
    slide.layout = std::move(layout);
    if (titled) slide.title = "T";
    for (std::string& slot : slots) {
        PresentationBlock block;
        block.slot = std::move(slot);
        slide.blocks.push_back(std::move(block));
    }
    return slide;
}

TEST(PresentationTheme, Areas) {
    const PresentationTheme& technical = PresentationTheme::technical();
    // The title's share is already taken off the height: an untitled wide slide below has 888, so
    // the title costs 130.
    EXPECT_EQ(technical.contentArea(PresentationAspect::wide), (PresentationArea{1728, 758}));
    EXPECT_EQ(technical.contentArea(PresentationAspect::standard), (PresentationArea{1728, 1118}));
    EXPECT_EQ(technical.contentArea(PresentationAspect::portrait), (PresentationArea{888, 1598}));

    struct Case {
        PresentationSlide slide;
        std::string slot;
        PresentationArea area;
    };
    // The numbers follow from 1728 by 758. Two captions take 110 off the height. Two equal columns
    // share 1728 - 40 = 1688, so 844 each; code splits the same 1688 by 3 to 2 into 1012.8 and
    // 675.2. A picture at the side takes half the width, leaving 864. A slot the layout lacks gets
    // the same area as main, and an unknown layout gives the full area.
    for (const Case& c : std::vector<Case>{
             {areaSlide(std::nullopt, true), "main", {1728, 758}},
             {areaSlide(std::nullopt, true, {"main", "caption", "caption"}), "main", {1728, 648}},
             {areaSlide(std::nullopt, false), "main", {1728, 888}},
             {areaSlide("comparison", true), "left", {844, 758}},
             {areaSlide("comparison", true), "right", {844, 758}},
             {areaSlide("code", true), "main", {1012.8, 758}},
             {areaSlide("code", true), "explanation", {675.2, 758}},
             {areaSlide("code", true), "missing", {1012.8, 758}},
             {areaSlide("image-left", true), "main", {864, 758}},
             {areaSlide("image-right", true), "main", {864, 758}},
             {areaSlide("nowhere", true), "main", {1728, 758}},
         }) {
        PresentationArea area = technical.blockArea(c.slide, c.slot, PresentationAspect::wide);
        EXPECT_DOUBLE_EQ(area.width, c.area.width) << c.slide.layout.value_or("-") << " " << c.slot;
        EXPECT_DOUBLE_EQ(area.height, c.area.height)
            << c.slide.layout.value_or("-") << " " << c.slot;
    }

    PresentationTheme odd = technical;
    odd.layouts["image-left"].image->width = 0.1;    // counts as 0.2
    odd.layouts["image-right"].image->width = 0.95;  // counts as 0.8
    EXPECT_DOUBLE_EQ(
        odd.blockArea(areaSlide("image-left", true), "main", PresentationAspect::wide).width,
        1728 * 0.8);
    // 1 - 0.8 is not exactly 0.2 in a double; the tolerance takes up the difference.
    EXPECT_NEAR(
        odd.blockArea(areaSlide("image-right", true), "main", PresentationAspect::wide).width,
        1728 * 0.2, 1e-9);
    // Weights that cannot share out the width give equal columns.
    for (std::vector<double> weights :
         std::vector<std::vector<double>>{{},
                                          {0, 0},
                                          {-1, 1},
                                          {std::numeric_limits<double>::infinity(), 1},
                                          {std::numeric_limits<double>::quiet_NaN(), 1}}) {
        // Equal columns again give (1728 - 40) / 2 = 844. Not a number is a case of its own
        // because it fails every ordered comparison, so a plain check for negative weights would
        // let it through.
        odd.layouts["code"].weights = weights;
        EXPECT_DOUBLE_EQ(
            odd.blockArea(areaSlide("code", true), "main", PresentationAspect::wide).width, 844);
    }
    // Two margins of 1000 leave nothing of the width, and the area stops at 1 by 1 instead of
    // going negative; a margin that is not a number ends at the same floor.
    odd.margin = 1000;
    EXPECT_EQ(odd.blockArea(areaSlide(std::nullopt, true), "main", PresentationAspect::wide),
              (PresentationArea{1, 1}));
    odd.margin = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(odd.blockArea(areaSlide(std::nullopt, true), "main", PresentationAspect::wide),
              (PresentationArea{1, 1}));
}

}  // namespace
