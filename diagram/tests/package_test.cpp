// What the program relies on of the locked D2 package, through the driver it runs: each
// behaviour pinned here, so that a different package version fails here first.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "corvane/diagram/measurer.hpp"
#include "corvane/platform/process.hpp"

namespace corvane::diagram {
namespace {

using Json = nlohmann::json;

// Sends the requests to one driver and gives its replies, the ready line first.
std::vector<Json> driverReplies(const std::vector<Json>& requests) {
    std::string input;
    for (const Json& request : requests)
        input += request.dump() + "\n";
    process::RunOptions options;
    options.input = input;
    options.timeout = std::chrono::seconds(120);  // a safety net only
    options.maxOutputBytes = 64 << 20;
    auto result = process::run({"/usr/bin/node", "--liftoff-only", driverPath().string()}, options);
    std::vector<Json> replies;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);)
        replies.push_back(Json::parse(line));
    return replies;
}

Json compileOf(const std::string& source, const char* layout = nullptr) {
    Json request = {{"op", "compile"}, {"files", {{"index", source}}}};
    if (layout) request["layout"] = layout;
    return request;
}

TEST(DiagramPackage, CompilesAsTheProgramExpects) {
    const std::vector<Json> requests = {
        compileOf("a -> b\nc\nd: {\n"),
        compileOf("vars: {d2-config: {layout-engine: tala}}\na -> b"),
        compileOf("vars: {d2-config: {layout-engine: tala}}\na -> b", "dagre"),
        compileOf(
            "vars: {d2-config: {theme-id: 0}}\nx.icon: ./k.png\ny.icon: https://a.example/c.png"),
        compileOf("a -> b: {source-arrowhead.label: q}"),
        compileOf(""),
        compileOf("...@missing"),
    };
    auto replies = driverReplies(requests);
    ASSERT_EQ(replies.size(), requests.size() + 1);
    EXPECT_EQ(replies[0], Json({{"ready", true}}));

    // Errors: a JSON list of zero-based ranges, each message led by the range's text form.
    Json list = Json::parse(replies[1]["error"].get<std::string>());
    EXPECT_EQ(list, Json::parse(R"([{"range":"index,2:3:12-3:0:14",)"
                                R"("errmsg":"index:3:4: maps must be terminated with }"}])"));
    // An unknown configured engine fails in the package's words; a forced engine wins.
    EXPECT_EQ(replies[2]["error"], "layout option 'tala' not recognized");
    EXPECT_EQ(replies[3]["config"]["engine"], "tala");
    EXPECT_FALSE(replies[3].contains("error"));

    // A written theme id is present even when it is 0; icons arrive as parsed URLs.
    const Json& themed = replies[4];
    EXPECT_TRUE(themed["config"]["themeID"]);
    EXPECT_FALSE(themed["config"]["themeOverrides"]);
    EXPECT_EQ(themed["shapes"][0]["icon"],
              Json({{"scheme", ""}, {"opaque", ""}, {"host", ""}, {"path", "./k.png"}}));
    EXPECT_EQ(
        themed["shapes"][1]["icon"],
        Json({{"scheme", "https"}, {"opaque", ""}, {"host", "a.example"}, {"path", "/c.png"}}));

    // Arrowhead labels carry no font size of their own.
    EXPECT_EQ(replies[5]["connections"][0]["labels"],
              Json::parse(R"([{"label":"q","fontSize":0}])"));
    EXPECT_FALSE(replies[5]["config"]["present"]);
    EXPECT_EQ(replies[6]["size"], Json({{"width", 16}, {"height", 16}}));
    EXPECT_NE(replies[7]["error"].get<std::string>().find("failed to import"), std::string::npos);
}

TEST(DiagramPackage, RendersFillsOverridesAndIcons) {
    const std::vector<Json> requests = {
        compileOf("a.icon: k.png"),
        {{"op", "render"}, {"handle", 1}},
        {{"op", "render"},
         {"handle", 1},
         {"rootFill", "transparent"},
         {"themeOverrides", {{"B1", "#ff0000"}}},
         {"icons", Json::array({Json::array({0, "image/png;base64,AAAA"})})}},
    };
    auto replies = driverReplies(requests);
    ASSERT_EQ(replies.size(), 4u);
    std::string plain = replies[2]["svg"];
    std::string changed = replies[3]["svg"];
    EXPECT_EQ(plain.rfind("<svg", 0), 0u);
    EXPECT_NE(plain.find("fill=\"#FFFFFF\" class=\" fill-N7\""), std::string::npos);
    EXPECT_EQ(changed.find("fill-N7\" stroke-width=\"0\""), std::string::npos);
    EXPECT_NE(changed.find("fill=\"transparent\" stroke-width=\"0\""), std::string::npos);
    EXPECT_EQ(plain.find("#ff0000"), std::string::npos);
    EXPECT_NE(changed.find("#ff0000"), std::string::npos);
    EXPECT_NE(changed.find("data:image/png;base64,AAAA"), std::string::npos);
}

}  // namespace
}  // namespace corvane::diagram
