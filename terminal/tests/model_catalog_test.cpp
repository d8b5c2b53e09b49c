/*
 * Checks how a JSON cache of models is located, filtered, ordered and shortened into the list a
 * terminal offers. The tests hand cache text to `modelsOf`, or to `slugsOf` where only the
 * selection and order matter, and compare whole results, so an entry wrongly kept or dropped shows
 * up as well. The last test covers the JSON form of a single model.
 */
#include "corvane/terminal/model_catalog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace corvane::terminal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<TerminalAgentModel> modelsOf(std::string_view cache) {
    return CodexModelCatalog::models(asBytes(cache));
}

// Copies the slugs out, so the result does not depend on the cache text, which some callers pass
// as a temporary string.
std::vector<std::string> slugsOf(std::string_view cache) {
    std::vector<std::string> slugs;
    for (const auto& model : modelsOf(cache))
        slugs.push_back(model.slug);
    return slugs;
}

TEST(CodexModelCatalogTest, CacheFile) {
    const std::string home = "/home/a";
    EXPECT_EQ(CodexModelCatalog::cacheFile({{"CODEX_HOME", "/opt/codex"}}, home),
              "/opt/codex/models_cache.json");
    // A relative, empty or absent CODEX_HOME falls back to `.codex` in the home folder; only the
    // absolute path above is used as given.
    for (const auto& environment : std::vector<std::map<std::string, std::string>>{
             {{"CODEX_HOME", "codex"}}, {{"CODEX_HOME", ""}}, {}}) {
        EXPECT_EQ(CodexModelCatalog::cacheFile(environment, home),
                  "/home/a/.codex/models_cache.json");
    }
}

TEST(CodexModelCatalogTest, UnusableCachesGiveNoModels) {
    // In the last cache, the stray 5 makes the whole list unusable, so the valid entry "a" before
    // it is lost too.
    for (const char* cache : {"not json", "[]", R"({"other":[]})", R"({"models":{}})",
                              R"({"models":[{"slug":"a","visibility":"list"}, 5]})"}) {
        EXPECT_THAT(modelsOf(cache), IsEmpty()) << cache;
    }
}

TEST(CodexModelCatalogTest, ListedEntriesInPriorityOrder) {
    // Only an integral number counts as a priority, and 0.0 does. A missing one, 1.5, the string
    // "0" and 9223372036854775808, one above the largest signed 64-bit value, all sort last in
    // file order. Equal priorities keep file order too, and the second "one" is dropped.
    EXPECT_THAT(slugsOf(R"({"models":[
        {"slug":"two","visibility":"list","priority":2},
        {"slug":"none","visibility":"list"},
        {"slug":"one","visibility":"list","priority":1},
        {"slug":"one-b","visibility":"list","priority":1},
        {"slug":"half","visibility":"list","priority":1.5},
        {"slug":"zero","visibility":"list","priority":0.0},
        {"slug":"huge","visibility":"list","priority":9223372036854775808},
        {"slug":"text","visibility":"list","priority":"0"},
        {"slug":"hidden","visibility":"hide","priority":0},
        {"slug":"upper","visibility":"List","priority":0},
        {"slug":"unlisted","priority":0},
        {"slug":"one","visibility":"list","priority":3,"display_name":"later duplicate"},
        {"slug":"bad slug","visibility":"list","priority":0},
        {"slug":"-flag","visibility":"list","priority":0}
    ]})"),
                ElementsAre("zero", "one", "one-b", "two", "none", "half", "huge", "text"));
}

TEST(CodexModelCatalogTest, EffortsNamesAndSummaries) {
    std::string longName(70, 'n');
    std::string longSummary(200, 's');
    // The text passes through fmt, so each literal brace is doubled and only the two `{}` are
    // filled in.
    std::string cache = fmt::format(R"({{"models":[
        {{"slug":"a","visibility":"list","priority":1,"display_name":"{}","description":"{}",
          "supported_reasoning_levels":[{{"effort":"turbo"}},{{"effort":"low"}},{{"effort":"high"}},
                                        {{"effort":5}},{{"effort":"low"}}],
          "default_reasoning_level":"turbo"}},
        {{"slug":"b","visibility":"list","priority":2,"display_name":"",
          "supported_reasoning_levels":[{{"effort":"high"}}],"default_reasoning_level":"high"}},
        {{"slug":"c","visibility":"list","priority":3,"description":"",
          "supported_reasoning_levels":[{{"effort":"high"}},"low"],"default_reasoning_level":"high"}}
    ]}})",
                                    longName, longSummary);
    // For "a", the unknown "turbo" and the number 5 are skipped one by one, while order and the
    // repeated "low" stay. For "c", a level that is no object empties the whole list, and its
    // default goes too. A missing display name becomes the slug, but an empty one stays empty.
    EXPECT_THAT(modelsOf(cache),
                ElementsAre(TerminalAgentModel{"a",
                                               std::string(64, 'n'),
                                               std::string(160, 's'),
                                               {"low", "high", "low"},
                                               std::nullopt},
                            TerminalAgentModel{"b", "", std::nullopt, {"high"}, "high"},
                            TerminalAgentModel{"c", "c", "", {}, std::nullopt}));
}

TEST(CodexModelCatalogTest, NamesAreCutByCharactersNotBytes) {
    // 70 family emoji, each one character of 25 bytes.
    std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"
        "\xE2\x80\x8D\xF0\x9F\x91\xA6";
    // One family is four emoji of 4 bytes and three joiners of 3 bytes, 25 in all. The 70 copies
    // must be cut to 64 whole families, 1600 bytes; counting bytes or code points would cut far
    // earlier.
    std::string name;
    for (int i = 0; i < 70; ++i)
        name += family;
    auto models = modelsOf(R"({"models":[{"slug":"a","visibility":"list","display_name":")" + name +
                           R"("}]})");
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0].name.size(), 64 * family.size());
}

TEST(CodexModelCatalogTest, AtMostThirtyTwoModels) {
    std::string entries;
    // Entries are written from priority 40 down to 1, so m1 to m32 can only come out if sorting
    // happens before the cut to 32.
    for (int i = 40; i > 0; --i) {
        entries += fmt::format(R"({}{{"slug":"m{}","visibility":"list","priority":{}}})",
                               entries.empty() ? "" : ",", i, i);
    }
    std::vector<std::string> slugs = slugsOf(R"({"models":[)" + entries + "]}");
    ASSERT_EQ(slugs.size(), 32u);
    EXPECT_EQ(slugs.front(), "m1");
    EXPECT_EQ(slugs.back(), "m32");
}

TEST(CodexModelCatalogTest, ModelJson) {
    TerminalAgentModel model{"gpt-5", "GPT-5", std::nullopt, {"low"}, std::nullopt};
    EXPECT_EQ(json::encode(model), R"({"slug":"gpt-5","name":"GPT-5","efforts":["low"]})");
    EXPECT_EQ(json::decode<TerminalAgentModel>(json::encode(model)), model);
    // An absent optional member is left out when encoding, but "efforts" is required when
    // decoding.
    EXPECT_THROW(json::decode<TerminalAgentModel>(R"({"slug":"a","name":"b"})"), json::DecodeError);
}

}  // namespace
}  // namespace corvane::terminal
