/*
 * Feeds small Codex log records to the terminal parser and compares the items it reports with
 * short text lines. The builders make the JSON, codexRead appends the records in order to one
 * parser, and codexItemLine turns each reported item into a line a case can list. Order matters,
 * since a streamed agent message stays pending and a later record can complete it under the same
 * id. Further tests read the parser's turn, rollback count and action id directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/terminal/semantic_parser.hpp"

namespace corvane::terminal {
namespace {

// One item on a line: id, kind, the fields that are set, then the text with line feeds as "\n".
std::string codexItemLine(const TerminalSemanticItem& item) {
    std::string line = item.id + " " + std::string(json::rawText(item.kind));
    // An unset flag prints neither word, so an expected line tells unset, open and completed
    // apart.
    if (item.completed) line += *item.completed ? " completed" : " open";
    if (item.activityRole) line += " " + std::string(json::rawText(*item.activityRole));
    if (item.actionID) line += " action=" + *item.actionID;
    if (item.summary) line += " summary=" + *item.summary;
    if (item.visibility) {
        // The upper bound is one past the hidden part. In the citation case the tags and their
        // content start at 1 and take 18 + 1 + 19 = 38 characters, which gives hidden=1-39.
        for (const TerminalTextRange& range : item.visibility->hidden)
            line += " hidden=" + std::to_string(range.lower) + "-" + std::to_string(range.upper);
    }
    line += ": ";
    // A backslash already in the text is not doubled, so \n in an expected line can mean a line
    // feed or those two characters, as in the arguments of the shell call.
    for (char c : item.text)
        line += c == '\n' ? std::string("\\n") : std::string(1, c);
    return line;
}

// Reads the records in order, record i under the id "r<i>", and lists the items of all.
std::vector<std::string> codexRead(TerminalSemanticParser& parser,
                                   const std::vector<std::string>& records) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < records.size(); ++i) {
        // An item without an id of its own takes this one, so r0 on a later line shows that an
        // earlier id was kept.
        parser.append(asBytes(records[i]), "r" + std::to_string(i));
        // The parser holds the items of the last record only, so they must be copied out before
        // the next append replaces them.
        for (const TerminalSemanticItem& item : parser.changes)
            lines.push_back(codexItemLine(item));
    }
    return lines;
}

std::string codexEventMessage(std::string_view event, std::string_view message) {
    // Both arguments go into the JSON unescaped, so callers pass text that is already valid inside
    // a JSON string. The blank prompt passes its line feed as a backslash and an n; a bare quote
    // would end the string early.
    return R"({"type":"event_msg","payload":{"type":")" + std::string(event) + R"(","message":")" +
           std::string(message) + R"("}})";
}

std::string codexAssistantMessage(std::string_view text, std::string_view phase) {
    return R"({"type":"response_item","payload":{"type":"message","role":"assistant","phase":")" +
           std::string(phase) + R"(","content":[{"type":"output_text","text":")" +
           std::string(text) + R"("}]}})";
}

const std::string codexTaskStarted =
    R"({"type":"event_msg","payload":{"type":"task_started","turn_id":"T2"}})";

// The items of all records form one list, so a record that makes nothing shows only by the lack of
// a line.
struct CodexCase {
    std::string name;
    std::vector<std::string> records;
    std::vector<std::string> items;
};

// In the first case r0 is listed as an open update. The full message in r1 has the same text and
// no id, so it is reported under r0 again, now as a completed answer. Another text, a new turn, a
// user message in between or an earlier take-over leaves the later message its own id. A message
// with the id M does not use up the pending one, which the next record still takes.
TEST(TerminalSemanticParserCodexTest, MapsRecordsToItems) {
    // For assistant messages, final_answer and final make an answer, commentary or no phase an
    // update, and a questions key an interaction, even if it holds null or an empty list. A user
    // message sent as a response_item gives no line, so the prompt is not listed twice. Objects
    // print with sorted keys, hence a.c before b.c. The exec record needs its own raw string
    // delimiter because run()" contains the end mark of a plain one.
    const std::vector<CodexCase> cases = {
        {"a final message takes over its streamed event",
         {codexEventMessage("agent_message", "Done."),
          codexAssistantMessage("Done.", "final_answer")},
         {"r0 update open: Done.", "r0 answer completed: Done."}},
        {"by phase",
         {codexEventMessage("agent_message", "Looking"),
          codexAssistantMessage("Looking", "commentary")},
         {"r0 update open: Looking", "r0 update completed: Looking"}},
        {"another text keeps its own id",
         {codexEventMessage("agent_message", "Done."), codexAssistantMessage("Done!", "final")},
         {"r0 update open: Done.", "r1 answer completed: Done!"}},
        {"a new turn in between keeps its own id",
         {codexEventMessage("agent_message", "Done."), codexTaskStarted,
          codexAssistantMessage("Done.", "final_answer")},
         {"r0 update open: Done.", "r2 answer completed: Done."}},
        {"a blank prompt in between keeps its own id",
         {codexEventMessage("agent_message", "Done."), codexEventMessage("user_message", " \\n"),
          codexAssistantMessage("Done.", "final_answer")},
         {"r0 update open: Done.", "r2 answer completed: Done."}},
        {"the take-over happens once",
         {codexEventMessage("agent_message", "Done."), codexAssistantMessage("Done.", "final"),
          codexAssistantMessage("Done.", "final")},
         {"r0 update open: Done.", "r0 answer completed: Done.", "r2 answer completed: Done."}},
        {"a message with an id of its own keeps it",
         {codexEventMessage("agent_message", "Done."),
          R"({"type":"response_item","payload":{"type":"message","role":"assistant","id":"M",
              "content":[{"type":"output_text","text":"Done."}]}})",
          codexAssistantMessage("Done.", "final")},
         {"r0 update open: Done.", "M update completed: Done.", "r0 answer completed: Done."}},
        {"prompts",
         {codexEventMessage("user_message", "Fix  it"),
          R"({"type":"response_item","payload":{"type":"message","role":"user",
              "content":[{"type":"input_text","text":"Fix it"}]}})",
          R"({"type":"x","payload":{"item":{"type":"UserMessage","id":"P",
              "content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}}})"},
         {"r0 prompt completed: Fix  it", "P prompt completed: a\\nb"}},
        {"assistant items by phase and questions",
         {R"({"payload":{"item":{"type":"AgentMessage","id":"A","phase":"commentary","content":"c"}}})",
          R"({"payload":{"item":{"type":"AgentMessage","id":"B","phase":"final","content":"f"}}})",
          R"({"payload":{"item":{"type":"AgentMessage","id":"C","content":"q","questions":[]}}})",
          R"({"payload":{"type":"message","role":"assistant","phase":"final_answer",
              "questions":null,"content":"q"}})"},
         {"A update completed: c", "B answer completed: f", "C interaction completed: q",
          "r3 interaction completed: q"}},
        {"a command replaced by its completed form",
         {R"({"type":"event_msg","payload":{"type":"item_started","item":{"type":"CommandExecution",
              "id":"C","command":["bash","-lc","ls -a"]}}})",
          R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"CommandExecution",
              "id":"C","command":["bash","-lc","ls -a"],"aggregated_output":". .."}}})",
          R"({"payload":{"item":{"type":"CommandExecution","id":"D","command":[],
              "formatted_output":"f","aggregated_output":"a"}}})"},
         {"C activity open action summary=ls -a: ls -a\\n",
          "C activity completed action summary=ls -a: ls -a\\n. ..",
          "D activity completed action: \\nf"}},
        {"tool calls carry their call id, except the exec carrier",
         {R"j({"payload":{"type":"custom_tool_call","name":"exec","call_id":"c1","input":"run()"}})j",
          R"({"payload":{"type":"custom_tool_call","name":"apply_patch","call_id":"c2",
              "input":"*** Begin Patch"}})",
          R"({"payload":{"type":"function_call","name":"shell","call_id":"c3",
              "arguments":"{\"cmd\":[\"bash\",\"-lc\",\"git  status\\n\"]}"}})"},
         {"r0 activity completed carrier summary=exec: exec\\nrun()",
          "r1 activity completed action action=c2 summary=apply_patch: apply_patch\\n*** Begin "
          "Patch",
          "r2 activity completed action action=c3 summary=git status: "
          "shell\\n{\"cmd\":[\"bash\",\"-lc\",\"git  status\\n\"]}"}},
        {"a question to the user",
         {R"({"payload":{"type":"function_call","name":"request_user_input","call_id":"c4",
              "arguments":{"questions":["Go?"]}}})"},
         {"r0 interaction completed: request_user_input\\n{\\n  \"questions\": [\\n    "
          "\"Go?\"\\n  ]\\n}"}},
        {"tool outputs",
         {R"({"payload":{"type":"function_call_output","call_id":"c3",
              "output":[{"type":"input_text","text":"a"},{"type":"output_text","text":"b"}]}})",
          R"({"payload":{"type":"custom_tool_call_output","output":[]}})",
          R"({"payload":{"type":"function_call_output","output":{"exit":0}}})"},
         {"r0 activity completed result: a\\nb", "r1 activity completed result: []",
          "r2 activity completed result: {\\n  \"exit\": 0\\n}"}},
        {"MCP and dynamic tools",
         {R"({"payload":{"item":{"type":"McpToolCall","id":"M","tool":"search",
              "arguments":{"query":"cats"},"result":"found"}}})",
          R"({"payload":{"item":{"type":"DynamicToolCall","id":"N","tool":"AskUserQuestion"}}})"},
         {"M activity completed action summary=cats: search\\n{\\n  \"query\": "
          "\"cats\"\\n}\\nfound",
          "N interaction completed: AskUserQuestion\\n\\n"}},
        {"plans, file changes and web searches",
         {R"({"payload":{"item":{"type":"Plan","id":"P","text":"1. Read"}}})",
          R"({"payload":{"item":{"type":"FileChange","id":"F","changes":{"b.c":{},"a.c":{}}}}})",
          R"({"payload":{"type":"web_search_call","action":{"type":"search","query":"rain"}}})",
          R"({"payload":{"item":{"type":"WebSearch","id":"W","query":"sun  today"}}})"},
         {"P answer completed: 1. Read",
          "F activity completed action summary=a.c: {\\n  \"a.c\": {},\\n  \"b.c\": {}\\n}",
          "r2 activity completed action summary=rain: {\\n  \"query\": \"rain\",\\n  \"type\": "
          "\"search\"\\n}",
          "W activity completed action summary=sun today: sun  today"}},
        {"citations are hidden in assistant texts",
         {codexEventMessage("agent_message", "a<oai-mem-citation>x</oai-mem-citation>b")},
         {"r0 update open hidden=1-39: a<oai-mem-citation>x</oai-mem-citation>b"}},
        {"records that make nothing",
         {R"({"type":"event_msg","payload":"text"})", R"({"type":"event_msg"})",
          R"({"payload":{"type":"token_count","id":"t"}})",
          R"({"payload":{"item":{"type":"Plan","id":"","text":"x"}}})",
          R"({"payload":{"item":{"type":"Plan","id":"P","text":" \t"}}})"},
         {}},
    };
    // In the command case above, the wrapper bash -lc is removed and the output follows the
    // command after a line feed. formatted_output wins over aggregated_output, so D shows f and
    // not a, and its empty command leaves no summary.
    for (const CodexCase& test : cases) {
        SCOPED_TRACE(test.name);
        // A new parser for each case keeps a pending message or a turn of one log from changing
        // the ids in the next.
        TerminalSemanticParser parser(TerminalProvider::codex);
        // Whole lists are compared, so an extra item or another order fails too. The last case
        // expects an empty list and no exception.
        EXPECT_EQ(codexRead(parser, test.records), test.items);
        EXPECT_FALSE(parser.node);
        EXPECT_FALSE(parser.context.leaf);
    }
}

// One parser reads all these records because the point is what carries over: the turn stays in the
// context, while a rollback count belongs to a single record.
TEST(TerminalSemanticParserCodexTest, KeepsTheTurnAndReportsRollbacks) {
    TerminalSemanticParser parser(TerminalProvider::codex);
    parser.append(asBytes(codexTaskStarted), "r0");
    EXPECT_EQ(parser.context.turn, "T2");
    parser.append(asBytes(codexEventMessage("user_message", "go")), "r1");
    EXPECT_EQ(parser.context.turn, "T2");

    // Only an integer counts: 2 gives 2, while 2.5, the string "2" and a missing count give no
    // value instead of a rounded or converted one.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> rollbacks = {
        {R"({"type":"event_msg","payload":{"type":"thread_rolled_back","num_turns":2}})", 2},
        {R"({"type":"event_msg","payload":{"type":"thread_rolled_back","num_turns":2.5}})",
         std::nullopt},
        {R"({"type":"event_msg","payload":{"type":"thread_rolled_back","num_turns":"2"}})",
         std::nullopt},
        {R"({"type":"event_msg","payload":{"type":"thread_rolled_back"}})", std::nullopt},
    };
    for (const auto& [record, turns] : rollbacks) {
        SCOPED_TRACE(record);
        parser.append(asBytes(record), "r2");
        // The first pass leaves a count of 2, so the later ones also show that an unusable
        // num_turns does not keep the previous value.
        EXPECT_EQ(parser.rollbackTurns, turns);
        EXPECT_TRUE(parser.changes.empty());
        EXPECT_EQ(parser.context.turn, "T2");
    }
    // The next record starts with no rollback.
    parser.append(asBytes(codexEventMessage("agent_message", "x")), "r3");
    EXPECT_FALSE(parser.rollbackTurns);

    // A turn without an id clears the turn.
    parser.append(asBytes(R"({"type":"event_msg","payload":{"type":"task_started"}})"), "r4");
    EXPECT_FALSE(parser.context.turn);
}

// An id over the limit is dropped whole, not cut, since a shortened id would no longer equal the
// one in the log. The item itself still appears.
TEST(TerminalSemanticParserCodexTest, KeepsAnActionIDOfAtMost4096Bytes) {
    for (std::size_t size : {std::size_t{4096}, std::size_t{4097}}) {
        SCOPED_TRACE(size);
        // Each c is one byte and needs no JSON escape, so the size of the string is the size of
        // the id the parser sees.
        const std::string callID(size, 'c');
        TerminalSemanticParser parser(TerminalProvider::codex);
        parser.append(asBytes(R"({"payload":{"type":"function_call","name":"shell","call_id":")" +
                              callID + R"(","arguments":"{}"}})"),
                      "r0");
        ASSERT_EQ(parser.changes.size(), 1u);
        EXPECT_EQ(parser.changes[0].actionID, size <= 4096 ? std::optional(callID) : std::nullopt);
        // The arguments hold an empty object with nothing to summarise, so the tool name takes its
        // place.
        EXPECT_EQ(parser.changes[0].summary, "shell");
    }
}

}  // namespace
}  // namespace corvane::terminal
