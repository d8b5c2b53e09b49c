/*
 * Checks how the terminal parser treats single records and how its static helpers shorten and
 * format JSON values. Each append replaces the parser's items, node, rollback count and record id,
 * and carries a context on to the next record. The first test covers what a refused or skipped
 * record leaves behind, the middle ones the helpers, and the last two the JSON form of the context
 * and its use to resume a log. To go on in a new parser, the context has to be restored before
 * append is called.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/terminal/semantic_parser.hpp"

namespace corvane::terminal {
namespace {

using FrameParser = TerminalSemanticParser;

// A helper's result for a JSON value given as text; an empty text stands for no value.
template <class Result>
Result onParsedValue(const std::string& value, Result (*helper)(std::optional<json::Value>)) {
    // An empty string is not JSON and can therefore mark an absent value, which the tables keep
    // apart from the text null, a value that is present.
    if (value.empty()) return helper(std::nullopt);
    const json::Document document = json::Document::parse(value);
    return helper(document.root());
}

TEST(TerminalSemanticParserFrameTest, ParsesObjectsIgnoresArraysAndRefusesOtherText) {
    const std::string prompt =
        R"({"type":"user","uuid":"U","message":{"role":"user","content":"hi"}})";
    // These are a cut-off object, no text, scalars, two documents in one record, arrays nested 129
    // deep and a byte that is not valid UTF-8. The accepted texts further down reach depth 128, so
    // the pair fixes the nesting limit.
    const std::vector<std::string> refused = {R"({"type":"user","uuid":"U")",
                                              "",
                                              "1",
                                              R"("text")",
                                              "null",
                                              "{} {}",
                                              std::string(129, '[') + std::string(129, ']'),
                                              "{\"a\":\"\xff\"}"};
    for (const std::string& text : refused) {
        SCOPED_TRACE(text);
        FrameParser parser(TerminalProvider::claude);
        // A good record comes first and leaves an item, so the checks below can tell cleared from
        // never set.
        parser.append(asBytes(prompt), "record-0");
        ASSERT_EQ(parser.changes.size(), 1u);
        const FrameParser::Context before = parser.context;
        // By the time append throws it has dropped the old items and taken the new record id. The
        // context stays as it was, so a bad record does not disturb what carries over.
        EXPECT_THROW(parser.append(asBytes(text), "record-9"), std::exception);
        EXPECT_TRUE(parser.changes.empty());
        EXPECT_FALSE(parser.node);
        EXPECT_EQ(parser.recordID, "record-9");
        EXPECT_EQ(parser.context, before);
    }

    // A top-level array is valid JSON but no record, so it is skipped without an exception, even
    // with an object inside it.
    for (const std::string& text :
         {std::string("[1, {\"type\":\"user\"}]"), std::string(128, '[') + std::string(128, ']')}) {
        FrameParser parser(TerminalProvider::codex);
        parser.append(asBytes(R"({"type":"event_msg","payload":{"type":"thread_rolled_back",
                                  "num_turns":1}})"),
                      std::nullopt);
        // Sets a count that the array must clear; without it the later check for no rollback would
        // prove nothing.
        EXPECT_EQ(parser.rollbackTurns, 1);
        EXPECT_NO_THROW(parser.append(asBytes(text), std::nullopt));
        EXPECT_TRUE(parser.changes.empty());
        EXPECT_FALSE(parser.rollbackTurns);
        EXPECT_FALSE(parser.recordID);
    }

    // The prompt that gives an item for claude gives none for shell, and the context stays at its
    // default.
    FrameParser shell(TerminalProvider::shell);
    shell.append(asBytes(prompt), "record-0");
    EXPECT_TRUE(shell.changes.empty());
    EXPECT_FALSE(shell.node);
    EXPECT_EQ(shell.context, FrameParser::Context{});
}

TEST(TerminalSemanticParserFrameTest, ReadsTextOfContentAndReadableForms) {
    struct Case {
        std::string value;
        std::string text, readable, toolOutput;
    };
    // text joins the text parts with line feeds and passes over other objects, but a bare string
    // in the list makes it empty. readable returns a string unchanged and prints arrays and
    // objects indented with sorted keys. toolOutput uses the joined text only if each element is a
    // text part that has its text; one {"type":"text"} without it brings back the readable form.
    // Numbers, booleans and null give an empty string in all three.
    const std::vector<Case> cases = {
        {"", "", "", ""},
        {R"("a  b")", "a  b", "a  b", "a  b"},
        {R"([{"type":"text","text":"a"},{"type":"tool_result","text":"r"},)"
         R"({"type":"output_text","text":"b"}])",
         "a\nb",
         "[\n  {\n    \"text\": \"a\",\n    \"type\": \"text\"\n  },\n  {\n    \"text\": \"r\",\n "
         "   \"type\": \"tool_result\"\n  },\n  {\n    \"text\": \"b\",\n    \"type\": "
         "\"output_text\"\n  }\n]",
         "[\n  {\n    \"text\": \"a\",\n    \"type\": \"text\"\n  },\n  {\n    \"text\": \"r\",\n "
         "   \"type\": \"tool_result\"\n  },\n  {\n    \"text\": \"b\",\n    \"type\": "
         "\"output_text\"\n  }\n]"},
        {R"([{"type":"Text","text":"a"},{"type":"input_text","text":"b"}])", "a\nb",
         "[\n  {\n    \"text\": \"a\",\n    \"type\": \"Text\"\n  },\n  {\n    \"text\": \"b\",\n "
         "   \"type\": \"input_text\"\n  }\n]",
         "a\nb"},
        {R"([{"type":"text","text":"a"},{"type":"text"}])", "a",
         "[\n  {\n    \"text\": \"a\",\n    \"type\": \"text\"\n  },\n  {\n    \"type\": "
         "\"text\"\n  }\n]",
         "[\n  {\n    \"text\": \"a\",\n    \"type\": \"text\"\n  },\n  {\n    \"type\": "
         "\"text\"\n  }\n]"},
        {R"([{"type":"text","text":"a"},"b"])", "",
         "[\n  {\n    \"text\": \"a\",\n    \"type\": \"text\"\n  },\n  \"b\"\n]",
         "[\n  {\n    \"text\": \"a\",\n    \"type\": \"text\"\n  },\n  \"b\"\n]"},
        {"[]", "", "[]", "[]"},
        {R"({"z":{"y":1,"x":[true]},"a":null})", "",
         "{\n  \"a\": null,\n  \"z\": {\n    \"x\": [\n      true\n    ],\n    \"y\": 1\n  }\n}",
         "{\n  \"a\": null,\n  \"z\": {\n    \"x\": [\n      true\n    ],\n    \"y\": 1\n  }\n}"},
        {"12", "", "", ""},
        {"true", "", "", ""},
        {"null", "", "", ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.value);
        EXPECT_EQ(onParsedValue(test.value, &FrameParser::text), test.text);
        EXPECT_EQ(onParsedValue(test.value, &FrameParser::readable), test.readable);
        EXPECT_EQ(onParsedValue(test.value, &FrameParser::toolOutput), test.toolOutput);
        // Indented arrays and objects must still parse as JSON. Strings are left out because their
        // bare content would not.
        if (test.value.starts_with('[') || test.value.starts_with('{')) {
            EXPECT_NO_THROW(json::Document::parse(test.readable));
        }
    }
}

TEST(TerminalSemanticParserFrameTest, MakesOneLineSummaries) {
    const std::string letters300(300, 'a');
    // A line holds at most 256 bytes, counted after each run of blanks and controls has become one
    // space. After 255 letters a two-byte character would end at 257 and is dropped whole; after
    // 254 it ends at 256 and stays. A space after 255 letters leaves no room for the b and is then
    // trimmed. Some literals are split because the letter after \x7f or \x1f would be read as
    // another hex digit.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"  word\n\tsecond  ", "word second"},
        {letters300, std::string(256, 'a')},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {"a\x01\x7f"
         "b\r\nc",
         "a b c"},
        {"a\u00a0\u2028\u3000b", "a b"},  // no-break, line separator, ideographic space
        {"e\u0301 \u00e9", "e\u0301 \u00e9"},
        {std::string(255, 'a') + "\u00e9", std::string(255, 'a')},  // no half character
        {std::string(254, 'a') + "\u00e9", std::string(254, 'a') + "\u00e9"},
        {std::string(255, 'a') + " b", std::string(255, 'a')},  // the space counts
        {std::string(254, 'a') + " b", std::string(254, 'a') + " b"},
        {"\U0001F469\u200D\U0001F4BB  x", "\U0001F469\u200D\U0001F4BB x"},
        // ASCII controls and separators at either end and between, CR LF across the limit
        {"\r\n\x1f"
         "a\x0b\x0c b\r",
         "a b"},
        {std::string(255, 'a') + "\r\nb", std::string(255, 'a')},
        {std::string(254, 'a') + "\r\nb", std::string(254, 'a') + " b"},
    };
    for (const auto& [text, line] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(FrameParser::summaryLine(text), line);
    }
}

TEST(TerminalSemanticParserFrameTest, SummarisesToolInputsAndFileChanges) {
    struct Case {
        std::string value;
        std::optional<std::string> plain, structured, changedPath;
    };
    // Fields are tried in a fixed order, not that of the input: cmd is blank, so path gives f
    // ahead of query and pattern. The list ["a",1] is not all strings, so url is used. A list of
    // bash, -lc and a script yields the script, also from an object inside a JSON string.
    // changedPath prefers a path field, then the smallest key, so a.txt beats b.txt; in a list of
    // objects the first path counts.
    const std::vector<Case> cases = {
        {"", std::nullopt, std::nullopt, std::nullopt},
        {R"("{\"command\":[\"bash\",\"-lc\",\"make  test\"]}")", "make  test", "make  test",
         std::nullopt},
        {R"("not json")", "not json", std::nullopt, std::nullopt},
        {R"("[\"a\"]")", std::nullopt, std::nullopt, std::nullopt},
        {R"({"pattern":"p","query":"q","cmd":"  ","path":"f"})", "f", "f", "f"},
        {R"({"url":"u","command":["a",1]})", "u", "u", "command"},
        {R"({"file_path":[],"notebook_path":["x","  "],"query":["q"]})", "q", "q", "file_path"},
        {R"({"b.txt":{},"a.txt":{},"c":1})", std::nullopt, std::nullopt, "a.txt"},
        {"{}", std::nullopt, std::nullopt, std::nullopt},
        {R"([{"kind":"add"},{"path":"p2"},{"path":"p3"}])", std::nullopt, std::nullopt, "p2"},
        {R"([{"kind":"add"}])", std::nullopt, std::nullopt, std::nullopt},
        {R"([{"path":"p1"},"p2"])", std::nullopt, std::nullopt, std::nullopt},
        {"7", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.value);
        std::optional<json::Document> document;
        std::optional<json::Value> value;
        if (!test.value.empty()) {
            document.emplace(json::Document::parse(test.value));
            value = document->root();
        }
        // The flag decides only about strings that are not JSON: with true, not json is its own
        // summary, with false there is none.
        EXPECT_EQ(FrameParser::summary(value, true), test.plain);
        EXPECT_EQ(FrameParser::summary(value, false), test.structured);
        EXPECT_EQ(FrameParser::changedPath(value), test.changedPath);
    }

    EXPECT_TRUE(FrameParser::interactive("AskUserQuestion"));
    // A prefix for the MCP server does not hide the tool name, but case matters, so
    // askuserquestion is refused below.
    EXPECT_TRUE(FrameParser::interactive("mcp__phone__ExitPlanMode"));
    EXPECT_TRUE(FrameParser::interactive("request_user_input"));
    EXPECT_FALSE(FrameParser::interactive("askuserquestion"));
    EXPECT_FALSE(FrameParser::interactive("Bash"));
}

TEST(TerminalSemanticParserFrameTest, StoresTheContextWithAbsentFieldsLeftOut) {
    FrameParser::Context context;
    EXPECT_EQ(json::encode(context), "{}");
    context.turn = "T";
    EXPECT_EQ(json::encode(context), R"({"turn":"T"})");

    context.leaf = "L";
    context.legacyAnswerID = "record-5";
    context.legacyAnswerText = "Done.";
    // Neither 0.1 nor the long fraction has an exact binary form, so the encoded text must carry
    // enough digits for the decoded dates to compare equal.
    context.activity =
        TerminalNativeActivity{true, ReferenceDate{794'052'000.123456789}, ReferenceDate{0.1}};
    EXPECT_EQ(json::decode<FrameParser::Context>(json::encode(context)), context);

    FrameParser::Context turnOnly;
    turnOnly.turn = "T";
    // An unknown key is ignored, whereas a wrong type, an incomplete activity or an array in place
    // of the object throws.
    EXPECT_EQ(json::decode<FrameParser::Context>(R"({"turn":"T","other":[1]})"), turnOnly);
    for (const char* refused : {R"({"leaf":1})", R"({"activity":{"working":true}})", "[]"}) {
        SCOPED_TRACE(refused);
        EXPECT_THROW(json::decode<FrameParser::Context>(refused), json::DecodeError);
    }
}

// A parser made afresh from the stored context before every record gives the items, nodes and
// rollbacks of one that read the log without a break.
TEST(TerminalSemanticParserFrameTest, ResumesFromTheStoredContext) {
    // Later records depend on earlier ones. In the Codex log the final message Done. can take over
    // the id of the agent message before it only if that id and text pass through the stored
    // context. Both logs close their turn, by end_turn or task_complete, so the activity ends as
    // not working.
    const std::vector<std::pair<TerminalProvider, std::vector<std::string>>> logs = {
        {TerminalProvider::claude,
         {R"({"type":"user","uuid":"A","timestamp":"2026-03-01T10:00:00Z",)"
          R"("message":{"role":"user","content":"go"}})",
          R"({"type":"assistant","uuid":"B","parentUuid":"A","timestamp":"2026-03-01T10:00:01Z",)"
          R"("message":{"stop_reason":"tool_use","content":[{"type":"tool_use","name":"Bash",)"
          R"("input":{"command":"ls"}}]}})",
          R"({"type":"system","subtype":"compact_boundary","uuid":"C","parentUuid":null})",
          R"({"type":"user","uuid":"D","parentUuid":"C","timestamp":"2026-03-01T10:00:02Z",)"
          R"("message":{"content":[{"type":"tool_result","content":"a b"}]}})",
          R"({"type":"assistant","uuid":"E","parentUuid":"D","timestamp":"2026-03-01T10:00:03Z",)"
          R"("message":{"stop_reason":"end_turn","content":[{"type":"text","text":"ok"}]}})"}},
        {TerminalProvider::codex,
         {R"({"type":"event_msg","timestamp":"2026-03-01T10:00:00Z","payload":{"type":)"
          R"("task_started","turn_id":"T1"}})",
          R"({"type":"event_msg","payload":{"type":"user_message","message":"go"}})",
          R"({"type":"event_msg","payload":{"type":"agent_message","message":"Done."}})",
          R"({"type":"response_item","payload":{"type":"message","role":"assistant",)"
          R"("phase":"final_answer","content":[{"type":"output_text","text":"Done."}]}})",
          R"({"type":"event_msg","payload":{"type":"agent_message","message":"More"}})",
          R"({"type":"event_msg","payload":{"type":"thread_rolled_back","num_turns":1}})",
          R"({"type":"response_item","payload":{"type":"message","role":"assistant",)"
          R"("content":"More"}})",
          R"({"type":"event_msg","timestamp":"2026-03-01T10:00:09Z","payload":{"type":)"
          R"("task_complete"}})"}},
    };
    // Bundles what one append reports apart from the context, so the defaulted comparison covers
    // the three together.
    struct Step {
        std::vector<TerminalSemanticItem> changes;
        std::optional<FrameParser::Node> node;
        std::optional<std::int64_t> rollbackTurns;
        bool operator==(const Step&) const = default;
    };
    for (const auto& [provider, log] : logs) {
        SCOPED_TRACE(json::rawText(provider));
        FrameParser unbroken(provider);
        // Starting from an encoded empty context sends even the first record through decoding.
        std::string stored = json::encode(FrameParser::Context{});
        std::size_t items = 0;
        for (std::size_t i = 0; i < log.size(); ++i) {
            SCOPED_TRACE(i);
            const std::string recordID = "record-" + std::to_string(i);
            unbroken.append(asBytes(log[i]), recordID);
            FrameParser restarted(provider);
            restarted.context = json::decode<FrameParser::Context>(stored);
            restarted.append(asBytes(log[i]), recordID);
            // The extra parentheses keep the commas inside the braces from splitting the macro's
            // arguments.
            EXPECT_EQ((Step{restarted.changes, restarted.node, restarted.rollbackTurns}),
                      (Step{unbroken.changes, unbroken.node, unbroken.rollbackTurns}));
            EXPECT_EQ(restarted.context, unbroken.context);
            // Taken from the restarted parser, so a loss in one round trip carries on into the
            // following records.
            stored = json::encode(restarted.context);
            items += unbroken.changes.size();
        }
        // Guards against two parsers that agree only because neither reports anything.
        EXPECT_GE(items, 4u);
        ASSERT_TRUE(unbroken.context.activity);
        EXPECT_FALSE(unbroken.context.activity->working);
    }
}

}  // namespace
}  // namespace corvane::terminal
