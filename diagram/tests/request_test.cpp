/*
 * Pins down the text going into and out of the diagram renderer: JSON requests are decoded,
 * replies encoded, engine errors turned into positioned problems, and small rules applied for
 * engine choice, scale, paths, media types and colours. The tests share no state, so they can run
 * in any order. Replies are compared as whole strings, which makes key order, escaping and the
 * final newline part of what callers may rely on.
 */
#include <gtest/gtest.h>

#include "corvane/diagram/render.hpp"

namespace corvane::diagram {
namespace {

TEST(DiagramRequest, ReadsLenientlyAndRefusesWrongTypes) {
    struct Case {
        const char* text;
        bool valid;
        // Compared only when decoding succeeds, so the refused rows leave it empty.
        std::string source;
    };
    const Case cases[] = {
        {R"({"source":"a -> b"})", true, "a -> b"},
        {R"({"Source":"x","SOURCE":"y"})", true, "y"},  // any letter case; the last repeat wins
        {R"({"source":null,"unknown":[1,2]})", true, ""},
        {R"({})", true, ""},
        {"", false, ""},
        {"[]", false, ""},
        {R"({"source":"a")", false, ""},
        {R"({"source":5})", false, ""},
        {R"({"colors":{"b1":5}})", false, ""},
        {R"({"validateOnly":"yes"})", false, ""},
        {R"({"target":{"width":"wide"}})", false, ""},
    };
    for (const Case& c : cases) {
        // Every row runs through the same assertions, so the trace is what tells which JSON text
        // failed.
        SCOPED_TRACE(c.text);
        auto request = decodeRequest(c.text);
        ASSERT_EQ(request.has_value(), c.valid);
        if (request) {
            EXPECT_EQ(request->source, c.source);
        }
    }
    // Keys inside the nested target also match in any letter case, a null height reads as 0, and
    // the unknown colour name "zz" does not make the request invalid.
    auto full =
        decodeRequest(R"({"folder":"/d","colors":{"b1":"#ff0000","zz":"#000"},"validateonly":true,)"
                      R"("target":{"WIDTH":640.5,"height":null}})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->folder, "/d");
    EXPECT_EQ(full->colors.at("b1"), "#ff0000");
    EXPECT_TRUE(full->validateOnly);
    ASSERT_TRUE(full->target);
    EXPECT_EQ(full->target->width, 640.5);
    EXPECT_EQ(full->target->height, 0);
}

TEST(DiagramReply, WritesKeysInOrderLeavesEmptyOutAndKeepsMarkup) {
    Reply reply;
    reply.svg = "<svg a=\"1\">&amp;</svg>";
    reply.width = 71;
    reply.height = 84;
    reply.smallestText = 16;
    reply.engine = "dagre";
    reply.direction = "down";
    // Quotes are escaped but <, > and & stay literal, so the SVG is readable in the JSON as it
    // stands.
    EXPECT_EQ(encodeReply(reply),
              R"({"svg":"<svg a=\"1\">&amp;</svg>","width":71,"height":84,"smallestText":16,)"
              R"("engine":"dagre","direction":"down"})"
              "\n");
    EXPECT_EQ(encodeReply(Reply{}), "{}\n");
    Reply failed;
    // Zeros inside a problem are written out, unlike the unset width and height of the reply
    // itself, which are left out.
    failed.problems = {{0, 0, "no"}, {3, 4, "maps"}};
    EXPECT_EQ(encodeReply(failed), R"({"problems":[{"line":0,"column":0,"message":"no"},)"
                                   R"({"line":3,"column":4,"message":"maps"}]})"
                                   "\n");
}

TEST(DiagramProblems, PositionsListItemsAndDropsTheirPrefix) {
    auto listed = problems(
        R"([{"range":"index,2:3:12-3:0:14","errmsg":"index:3:4: maps must be terminated with }"},)"
        R"({"range":"inc.d2,0:0:0-0:1:1","errmsg":"other text"}])");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].line, 3);
    EXPECT_EQ(listed[0].column, 4);
    EXPECT_EQ(listed[0].message, "maps must be terminated with }");
    EXPECT_EQ(listed[1].line, 1);
    EXPECT_EQ(listed[1].message, "other text");
    // Text that yields no positioned item, even an empty list, comes back whole as a single
    // problem at 0:0, so an error is never lost.
    for (const char* plain : {"something broke", "[]", R"([{"errmsg":"x"}])"}) {
        auto one = problems(plain);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(one[0].line, 0);
        EXPECT_EQ(one[0].column, 0);
        EXPECT_EQ(one[0].message, plain);
    }
    // A panic of D2's layout is said as a failed layout, D2's words after it.
    const struct {
        const char* error;
        const char* sentence;
    } panics[] = {
        {"panic: JavaScript error: Cannot read properties of undefined (reading 'x')\n\n"
         "goroutine 1 [running]:\nmain.layout()",
         "The layout failed: Cannot read properties of undefined (reading 'x')"},
        {"panic: runtime error: index out of range [3] with length 3",
         "The layout failed: runtime error: index out of range [3] with length 3"},
        {"a panic: of words", "a panic: of words"},
    };
    for (const auto& c : panics) {
        auto one = problems(c.error);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(one[0].line, 0);
        EXPECT_EQ(one[0].message, c.sentence);
    }
}

TEST(DiagramRules, LayoutNamesScoresPathsAndColours) {
    EXPECT_EQ(layout("").engine, "dagre");
    EXPECT_EQ(layout("elk").engine, "elk");
    EXPECT_EQ(layout("tala").error, R"(layout engine "tala" is not available; use dagre or elk)");
    // The name is escaped inside the message, so a quote or newline in it cannot break the
    // sentence apart.
    EXPECT_EQ(layout("a\"b\\\n").error,
              R"(layout engine "a\"b\\\n" is not available; use dagre or elk)");

    EXPECT_EQ(fit(100, 50, 200, 200), 2);   // capped
    // Width allows 150/100 = 1.5 and height 40/50 = 0.8, so the smaller ratio wins.
    EXPECT_EQ(fit(100, 50, 150, 40), 0.8);  // the tighter side
    // A zero width gives 0, although the height alone would still allow 0.8.
    EXPECT_EQ(fit(0, 50, 150, 40), 0);
    EXPECT_EQ(timeoutMessage(20), "The layout took longer than 20 seconds; simplify the diagram.");

    // In "a/../../k" the first ".." cancels "a" and the second has nothing left to cancel, so it
    // stays.
    const std::pair<const char*, const char*> paths[] = {
        {"k.png", "k.png"},    {"a//b/./c/..", "a/b"},        {"../k.png", "../k.png"},
        {"a/../../k", "../k"}, {"/etc/../passwd", "/passwd"}, {"", "."}};
    for (auto [in, out] : paths)
        EXPECT_EQ(cleanPath(in), out) << in;

    EXPECT_EQ(mediaType(".png"), "image/png");
    EXPECT_EQ(mediaType(".PNG"), "image/png");
    EXPECT_EQ(mediaType(".avif"), "image/avif");
    EXPECT_EQ(mediaType(".txt"), "text/plain");
    EXPECT_EQ(mediaType(""), "");

    EXPECT_FALSE(overrides({}));
    // Names are upper-cased, the unknown "x9" is dropped, and B1 comes before AA2, so the output
    // order is not alphabetical.
    EXPECT_EQ(*overrides({{"b1", "#ff0000"}, {"aa2", "red"}, {"x9", "blue"}}),
              R"({"B1":"#ff0000","AA2":"red"})");
}

}  // namespace
}  // namespace corvane::diagram
