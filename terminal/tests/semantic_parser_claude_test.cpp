/*
 * Feeds Claude log records, one JSON object at a time, to the semantic parser and checks the
 * items, the tree node and the context left behind. Tests on the parser alone render items as
 * compact text lines, so a whole result compares as strings. The parser keeps its context from
 * record to record, which is what links a compaction boundary to the conversation before it. The
 * last test joins parser and history index: output is stored after each record, then read back
 * through SQLite and through a reopened index.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "corvane/terminal/native_history.hpp"
#include "corvane/terminal/semantic_parser.hpp"
#include "temp_folder.hpp"

namespace corvane::terminal {
namespace {

// One item on a line: id, kind, then the fields that are set, then the text with line feeds as
// "\n".
std::string claudeItemLine(const TerminalSemanticItem& item) {
    std::string line = item.id + " " + std::string(json::rawText(item.kind));
    // Completion has three states: completed, open, and unset, which prints nothing. An expected
    // line with neither word therefore asserts that the state is unset.
    if (item.completed) line += *item.completed ? " completed" : " open";
    if (item.activityRole) line += " " + std::string(json::rawText(*item.activityRole));
    if (item.actionID) line += " action=" + *item.actionID;
    if (item.summary) line += " summary=" + *item.summary;
    if (item.visibility) line += " hidden";
    line += ": ";
    for (char c : item.text)
        line += c == '\n' ? std::string("\\n") : std::string(1, c);
    return line;
}

std::vector<std::string> claudeAppend(TerminalSemanticParser& parser, std::string_view line) {
    // Changes are read straight after the append, so the returned lines describe this one record.
    parser.append(asBytes(line), std::nullopt);
    std::vector<std::string> lines;
    for (const TerminalSemanticItem& item : parser.changes)
        lines.push_back(claudeItemLine(item));
    return lines;
}

// An unset node means the record takes no place in the tree. That is separate from its items: a
// meta record yields none and is still a node.
struct ClaudeRecordCase {
    std::string name;
    std::string record;
    std::vector<std::string> items;
    std::optional<TerminalSemanticParser::Node> node;
};

TEST(TerminalSemanticParserClaudeTest, MapsEachRecordToItsItems) {
    using Node = TerminalSemanticParser::Node;
    // A prompt takes the record's uuid as id, a tool result adds tool- and its position in the
    // content array, an assistant part just its position. Blank text yields no item but still
    // counts, so a result in second place becomes U:tool-1. Text is an answer under end_turn and
    // otherwise an update, open while there is no stop reason. A tool call takes over the
    // completion of text before it and has none when it comes first. Its summary is an input such
    // as command with whitespace collapsed, or else the tool name.
    const std::vector<ClaudeRecordCase> cases = {
        {"prompt",
         R"({"type":"user","uuid":"U","parentUuid":"P","message":{"role":"user","content":"Hi  there"}})",
         {"U prompt completed: Hi  there"},
         Node{"U", "P"}},
        {"tool result then prompt",
         R"({"type":"user","uuid":"U","message":{"role":"user","content":[
             {"type":"tool_result","content":[{"type":"text","text":"ran"}]},
             {"type":"text","text":"next"}]}})",
         {"U:tool-0 activity completed result: ran", "U prompt completed: next"},
         Node{"U", ""}},
        {"tool result without text is readable",
         R"({"type":"user","uuid":"U","message":{"content":[
             {"type":"text","text":" "},{"type":"tool_result","content":{"b":1,"a":[]}}]}})",
         {"U:tool-1 activity completed result: {\\n  \"a\": [],\\n  \"b\": 1\\n}"},
         Node{"U", ""}},
        {"command output is no prompt",
         R"({"type":"user","uuid":"U","message":{"role":"user","content":"<command-name>/clear"}})",
         {},
         Node{"U", ""}},
        {"an interruption is no prompt",
         R"({"type":"user","uuid":"U","message":{"content":"[Request interrupted by user]"}})",
         {},
         Node{"U", ""}},
        {"origin other than human",
         R"({"type":"user","uuid":"U","origin":{"kind":"task"},"message":{"content":"do it"}})",
         {},
         Node{"U", ""}},
        {"origin human",
         R"({"type":"user","uuid":"U","origin":{"kind":"human"},"message":{"content":"do it"}})",
         {"U prompt completed: do it"},
         Node{"U", ""}},
        {"system prompt source keeps tool results",
         R"({"type":"user","uuid":"U","promptSource":"system","message":{"content":[
             {"type":"tool_result","content":"out"},{"type":"text","text":"p"}]}})",
         {"U:tool-0 activity completed result: out"},
         Node{"U", ""}},
        {"answer with a tool call",
         R"({"type":"assistant","uuid":"U","message":{"role":"assistant","stop_reason":"end_turn",
             "content":[{"type":"text","text":"Done."},
             {"type":"tool_use","name":"Bash","input":{"command":"ls   -l\n"}}]}})",
         {"U:0 answer completed: Done.",
          "U:1 activity completed action summary=ls -l: Bash\\n{\\n  \"command\": \"ls   "
          "-l\\n\"\\n}"},
         Node{"U", ""}},
        {"streaming text is an open update",
         R"({"type":"assistant","uuid":"U","message":{"content":[{"type":"text","text":"So"},
             {"type":"tool_use","name":"Read","input":{"other":1}}]}})",
         {"U:0 update open: So",
          "U:1 activity open action summary=Read: Read\\n{\\n  \"other\": 1\\n}"},
         Node{"U", ""}},
        {"a tool call before any text",
         R"({"type":"assistant","uuid":"U","message":{"stop_reason":"tool_use","content":[
             {"type":"tool_use","name":"Grep","input":{"pattern":"a|b"}},
             {"type":"text","text":"t"}]}})",
         {"U:0 activity action summary=a|b: Grep\\n{\\n  \"pattern\": \"a|b\"\\n}",
          "U:1 update completed: t"},
         Node{"U", ""}},
        {"question to the user",
         R"({"type":"assistant","uuid":"U","message":{"stop_reason":"end_turn","content":[
             {"type":"tool_use","name":"AskUserQuestion","input":{"question":"Go?"}}]}})",
         {"U:0 interaction: AskUserQuestion\\n{\\n  \"question\": \"Go?\"\\n}"},
         Node{"U", ""}},
        {"thinking hidden",
         R"({"type":"assistant","uuid":"U","message":{"content":[
             {"type":"thinking","thinking":"hmm"}]}})",
         {},
         Node{"U", ""}},
        {"thinking shown as updates",
         R"({"type":"assistant","uuid":"U","thinkingDisplay":"updates","message":{"content":[
             {"type":"thinking","thinking":"hmm"}]}})",
         {"U:0 update: hmm"},
         Node{"U", ""}},
        {"assistant without uuid",
         R"({"type":"assistant","message":{"stop_reason":"end_turn","content":[
             {"type":"text","text":"lost"}]}})",
         {},
         std::nullopt},
        {"meta record",
         R"({"type":"user","uuid":"U","parentUuid":"P","isMeta":true,"message":{"content":"x"}})",
         {},
         Node{"U", "P"}},
        {"compact summary",
         R"({"type":"user","uuid":"U","isCompactSummary":true,"message":{"content":"x"}})",
         {},
         Node{"U", ""}},
        {"away summary",
         R"({"type":"system","subtype":"away_summary","uuid":"U","summary":"While away"})",
         {"U update: While away"},
         Node{"U", ""}},
        {"sidechain",
         R"({"type":"user","uuid":"U","isSidechain":true,"message":{"content":"x"}})",
         {},
         std::nullopt},
        {"other record types",
         R"({"type":"summary","uuid":"U","message":{"content":"x"}})",
         {},
         Node{"U", ""}},
        {"mistyped members count as absent",
         R"({"type":"user","uuid":7,"isSidechain":"yes","message":{"content":"x"}})",
         {},
         std::nullopt},
    };
    for (const ClaudeRecordCase& test : cases) {
        SCOPED_TRACE(test.name);
        // A new parser for each record keeps context from leaking between cases. That is also why
        // the leaf is unset when the record has no node; a used parser would still hold an earlier
        // leaf.
        TerminalSemanticParser parser(TerminalProvider::claude);
        EXPECT_EQ(claudeAppend(parser, test.record), test.items);
        EXPECT_EQ(parser.node, test.node);
        EXPECT_EQ(parser.context.leaf, test.node ? std::optional(test.node->id) : std::nullopt);
        EXPECT_FALSE(parser.rollbackTurns);
    }
}

TEST(TerminalSemanticParserClaudeTest, LinksTheTreeAcrossACompactionAndSkipsSidechains) {
    TerminalSemanticParser parser(TerminalProvider::claude);
    // With no earlier record there is no leaf to attach to, so the parent stays empty.
    claudeAppend(parser,
                 R"({"type":"system","subtype":"compact_boundary","uuid":"B0","parentUuid":null})");
    EXPECT_EQ(parser.node, (TerminalSemanticParser::Node{"B0", ""}));

    claudeAppend(parser, R"({"type":"user","uuid":"A","message":{"content":"x"}})");
    // The sidechain record clears node, but the leaf stays at A. If it moved to S, the next
    // boundary would be attached to a record outside the tree.
    claudeAppend(parser,
                 R"({"type":"user","uuid":"S","isSidechain":true,"message":{"content":"y"}})");
    EXPECT_FALSE(parser.node);
    EXPECT_EQ(parser.context.leaf, "A");

    // A boundary with a null parent is joined to the current leaf, A, and then becomes the leaf
    // itself. Without the join, the records before the compaction would be cut off from those
    // after it.
    claudeAppend(parser,
                 R"({"type":"system","subtype":"compact_boundary","uuid":"B","parentUuid":null})");
    EXPECT_EQ(parser.node, (TerminalSemanticParser::Node{"B", "A"}));
    EXPECT_TRUE(parser.changes.empty());
    EXPECT_EQ(parser.context.leaf, "B");

    // A boundary that names its parent keeps it.
    claudeAppend(parser, R"({"type":"system","subtype":"compact_boundary","uuid":"C",
                             "parentUuid":"A"})");
    EXPECT_EQ(parser.node, (TerminalSemanticParser::Node{"C", "A"}));
}

// Reads the index file over a separate read-only connection, so the check sees what was written to
// disk, not what an index object holds in memory. Each row becomes its columns joined by a bar,
// such as U1|prompt, with SQL NULL as an empty column.
std::vector<std::string> claudeIndexRows(const std::filesystem::path& file,
                                         const std::string& sql) {
    sqlite3* connection = nullptr;
    // An expectation, since GoogleTest's ASSERT macros return without a value and do not compile
    // in a function that returns one.
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::vector<std::string> rows;
    // The callback captures nothing, so it converts to the C function pointer SQLite takes, and
    // rows reaches it through the void pointer. Returning zero lets the query go on. The column
    // values are copied because they are not valid after the callback returns.
    sqlite3_exec(
        connection, sql.c_str(),
        [](void* out, int columns, char** values, char**) {
            std::string row;
            for (int column = 0; column < columns; ++column)
                row += (column ? "|" : "") + std::string(values[column] ? values[column] : "");
            static_cast<std::vector<std::string>*>(out)->push_back(row);
            return 0;
        },
        &rows, nullptr);
    sqlite3_close(connection);
    return rows;
}

TEST(TerminalSemanticParserClaudeTest, StoresAHandMadeLogThroughTheIndex) {
    // Adjacent raw literals join into one string, so these are two records: a prompt, then a
    // finished reply holding a text and a question.
    const std::vector<std::string> log = {
        R"({"type":"user","uuid":"U1","parentUuid":null,"sessionId":"X",)"
        R"("timestamp":"2026-03-01T10:00:00.250Z","message":{"role":"user","content":"List it"}})",
        R"({"type":"assistant","uuid":"U2","parentUuid":"U1","sessionId":"X",)"
        R"("timestamp":"2026-03-01T10:00:05Z","message":{"role":"assistant",)"
        R"("stop_reason":"end_turn","content":[{"type":"text","text":"Which one?"},)"
        R"({"type":"tool_use","id":"t1","name":"AskUserQuestion","input":{"questions":[]}}]}})",
    };
    testing::TempFolder folder;
    {
        // The inner block destroys this index before its file is queried and opened again below.
        TerminalNativeHistoryIndex index(folder.path(), TerminalProvider::claude, "X");
        index.reset(asBytes(log[0]));
        TerminalSemanticParser parser(TerminalProvider::claude);
        parser.context = index.state().context;
        std::uint64_t offset = 0;
        for (const std::string& line : log) {
            // The name uses the offset where the record starts, so the first is record-0. The
            // offset then moves past the line and its line feed before the index stores it with
            // the parser's results, so the stored position is where the next record would begin.
            parser.append(asBytes(line), "record-" + std::to_string(offset));
            offset += line.size() + 1;
            index.append(parser, offset, asBytes("\n"));
        }
        // The prompt's time, 10:00:00.250Z, in Unix seconds and shifted to the reference date. A
        // quarter second is exact in binary, so the comparison needs no tolerance.
        const TerminalNativeActivity started{
            true, ReferenceDate{1'772'359'200.25 - ReferenceDate::referenceUnixSeconds},
            ReferenceDate{1'772'359'200.25 - ReferenceDate::referenceUnixSeconds}};
        // The finished reply ends the work at 10:00:05 but keeps the time the prompt began, which
        // is why the last field is taken from started.
        const TerminalNativeActivity stopped{
            false, ReferenceDate{1'772'359'205 - ReferenceDate::referenceUnixSeconds}, started.at};
        EXPECT_EQ(index.state().context.activity, stopped);
        EXPECT_EQ(index.state().offset, offset);
    }
    const std::filesystem::path file =
        folder / (TerminalNativeHistoryIndex::fileName(TerminalProvider::claude, "X") + ".sqlite");
    // The single reply record gives two rows, in the order of its content parts.
    EXPECT_EQ(claudeIndexRows(file, "select id,kind from items order by sequence"),
              (std::vector<std::string>{"U1|prompt", "U2:0|answer", "U2:1|interaction"}));

    // Opened again, the index gives the parser back the context it stored.
    TerminalNativeHistoryIndex reopened(folder.path(), TerminalProvider::claude, "X");
    EXPECT_EQ(reopened.state().context.leaf, "U2");
    ASSERT_TRUE(reopened.state().context.activity);
    EXPECT_FALSE(reopened.state().context.activity->working);
    EXPECT_EQ(reopened.state().context.activity->promptStartedAt,
              ReferenceDate{1'772'359'200.25 - ReferenceDate::referenceUnixSeconds});
}

}  // namespace
}  // namespace corvane::terminal
