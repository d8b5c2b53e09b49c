/*
 * Pins the JSON form of presentation commands and replies, the phrases accepted as spoken control,
 * and the choice of an output size. The wire tests compare exact text when writing and check
 * tolerance and refusal when reading; the other two run tables of inputs against expected results.
 */
#include <gtest/gtest.h>

#include "corvane/core/presentation_showing.hpp"
#include "corvane/core/presentation_wire.hpp"

namespace corvane::core {
namespace {

using WireAction = PresentationWireCommand::Action;

TEST(PresentationWire, CommandsReadAndWrite) {
    // Fields that are not set are left out of the text rather than written as null.
    EXPECT_EQ(encodeWire(PresentationWireCommand(WireAction::decks)), R"({"action":"decks"})");
    const auto read =
        json::decode<PresentationWireCommand>(R"({"action":"register","deck":null,"extra":1})");
    // A null deck reads as no deck, and the unknown key extra is ignored.
    EXPECT_EQ(read.action, WireAction::registerDeck);
    EXPECT_FALSE(read.deck);
    for (const char* text :
         {R"({"action":"Decks"})", R"({})", R"({"action":"remove","trash":"true"})",
          R"({"action":"manifest","deck":5})",
          R"({"action":"control","control":{"commandID":"c"}})"})
        EXPECT_THROW(json::decode<PresentationWireCommand>(text), json::DecodeError) << text;

    PresentationWireCommand save(WireAction::save, "d");
    save.path = "/a/b";
    // This is the largest unsigned 64-bit value. Passing it through a double would round it to
    // 2^64, so the round trip shows that the number stays an integer.
    save.generation = 18446744073709551615u;
    const std::string text = encodeWire(save);
    EXPECT_EQ(text,
              R"({"action":"save","deck":"d","path":"\/a\/b","generation":18446744073709551615})");
    EXPECT_EQ(json::decode<PresentationWireCommand>(text).generation, 18446744073709551615u);
}

TEST(PresentationWire, Replies) {
    EXPECT_EQ(encodeWire(PresentationWireReply::failure("x")), R"({"accepted":false,"error":"x"})");
    const auto accepted = json::decode<PresentationWireReply>(R"({"accepted":true})");
    EXPECT_TRUE(accepted.accepted);
    EXPECT_FALSE(accepted.error);
    EXPECT_THROW(json::decode<PresentationWireReply>("{}"), json::DecodeError);
}

TEST(PresentationSpokenControl, WholeUtterancesInEnglishAndGerman) {
    const PresentationSpokenControl next{PresentationCommand::next()};
    const PresentationSpokenControl back{PresentationCommand::back()};
    const PresentationSpokenControl publish{PresentationSpokenControl::PublishOffered{}};
    struct Case {
        const char* said;
        std::optional<PresentationSpokenControl> meant;
    };
    // Case, spacing, punctuation and digits do not matter, so "next 5" means next, and ü matches
    // whether it is one character or u with a combining mark. The rest must be a whole phrase: one
    // more word, as in "black screen, please", gives no command.
    const std::vector<Case> cases{
        {"  NEXT   Slide! ", next},
        {"next-slide", next},
        {"next 5", next},
        {"N\u00e4chste Folie", next},
        {"Zur\u00fcck.", back},
        {"Zuru\u0308ck", back},
        {"Show it!", publish},
        {"ZEIG DAS!", publish},
        {"unblank", PresentationSpokenControl{PresentationCommand::blank(false)}},
        {"black screen", PresentationSpokenControl{PresentationCommand::blank(true)}},
        {"auftauen", PresentationSpokenControl{PresentationCommand::freeze(false)}},
        {"black screen, please", std::nullopt},
        {"show", std::nullopt},
        {"end", std::nullopt},
        {"", std::nullopt},
        {"?! 42", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PresentationSpokenControl::of(c.said), c.meant) << c.said;
}

TEST(PresentationOutputFormat, ChoosesTheSize) {
    using PresentationOutputFormat::Size;
    struct Case {
        std::vector<Size> offered;
        std::optional<Size> chosen;
    };
    // The expected picks fit this rule: exact 16:9 sizes go first, then the area nearest to 1920 ×
    // 1080, then the earlier entry. 1366 × 768 loses because 1366 · 9 = 12294 but 768 · 16 =
    // 12288. 1200 × 800 and 1000 × 960 both cover 960000, so their order decides. The INT64_MAX
    // row has areas too large for 64 bits.
    const std::vector<Case> cases{
        {{{3840, 2160}, {1920, 1080}}, Size{1920, 1080}},
        {{{1280, 1024}, {1280, 720}}, Size{1280, 720}},
        {{{3840, 2160}, {1280, 720}, {1600, 1200}}, Size{1280, 720}},
        {{{1280, 1024}, {1024, 768}}, Size{1280, 1024}},
        {{{1366, 768}, {1280, 720}}, Size{1280, 720}},
        {{{2560, 1440}, {3840, 2160}}, Size{2560, 1440}},
        {{{1200, 800}, {1000, 960}}, Size{1200, 800}},
        {{{1000, 960}, {1200, 800}}, Size{1000, 960}},
        {{{2000, 1000}, {1000, 2000}}, Size{2000, 1000}},
        {{{1280, 1024}, {0, 0}}, Size{0, 0}},
        {{{INT64_MAX, INT64_MAX}, {INT64_MAX, 1}}, Size{INT64_MAX, 1}},
        {{}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PresentationOutputFormat::choose(c.offered), c.chosen);
    EXPECT_EQ((Size{1280, 720}).text(), "1280 \u00d7 720");
}

}  // namespace
}  // namespace corvane::core
