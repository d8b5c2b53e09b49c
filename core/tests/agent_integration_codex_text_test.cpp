/*
 * Checks the text-level editing of Codex's TOML file: finding table headers, appending a table,
 * removing tables and adding lines to one. The tests work on strings alone and compare whole
 * results, because an edit has to keep each byte it does not own. tables() comes first in most
 * chains, since its begin and end offsets are what the other edits are checked against.
 */
#include "agent_integration_codex_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::core::agent_integration::codex_text {
namespace {

using Path = std::vector<std::string>;

// Keeps just the header paths, in the order tables() gives them, so that a case can state its
// expectation as a plain list.
std::vector<Path> pathsOf(std::string_view text) {
    std::vector<Path> paths;
    for (const Table& table : tables(text))
        paths.push_back(table.path);
    return paths;
}

// Matches the server's own table and whatever lies below it, such as
// mcp_servers.corvane.tools.corvane_ask. The size test comes first because a shorter path has no
// second element to read.
bool isCorvane(const Path& path) {
    return path.size() >= 2 && path[0] == "mcp_servers" && path[1] == "corvane";
}

// Only lines where a key may start are headers; quoted keys are read as TOML reads them.
TEST(CodexConfigText, HeadersAreFoundWhereAKeyMayStartOnly) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<Path> paths;
    };
    const std::vector<Case> cases{
        {"plain, dotted and quoted keys",
         "a = 1\n[x]\n [ y . \"z.w\" . 'v' ] # note\n[[arr]]\n[\"\\u0041\\\\\"]\n",
         {{"x"}, {"y", "z.w", "v"}, {"arr"}, {"A\\"}}},
        {"a header inside a multi-line string",
         "s = \"\"\"\n[mcp_servers.corvane]\n\"\"\"\n[t]\nl = '''\n[u]\n'''\n",
         {{"t"}}},
        {"a header inside a multi-line array", "a = [\n[1],\n[2]\n]\n[t]\n", {{"t"}}},
        {"an escaped quote does not end the string",
         "s = \"\"\"a\\\"\"\"\n[no]\n\"\"\"\n[yes]\n",
         {{"yes"}}},
        {"CRLF line ends", "[a]\r\nk = 1\r\n[b] \r\n", {{"a"}, {"b"}}},
        {"not headers", "[a] x\n[]\n[a.]\n[\"open]\nk = \"[b]\"\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pathsOf(c.text), c.paths);
    }
    // A table reaches from its header to the next header, blank lines included, or to the end of
    // the text. Here [a] covers bytes 6 to 17 and [b] bytes 17 to 21, with the end exclusive.
    const std::string text = "k = 1\n[a]\nx = 1\n\n[b]\n";
    const std::vector<Table> found = tables(text);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(text.substr(found[0].begin, found[0].end - found[0].begin), "[a]\nx = 1\n\n");
    EXPECT_EQ(text.substr(found[1].begin, found[1].end - found[1].begin), "[b]\n");
}

// What is appended comes out again byte for byte, in the file's own line ends and with its final
// newline or the lack of one, and nothing else changes; tables appended after it by someone else
// stay.
TEST(CodexConfigText, AnAppendedTableComesOutAgainByteForByte) {
    const std::vector<std::string> server{"[mcp_servers.corvane]", "command = \"/x\"",
                                          "args = [\"mcp\"]"};
    const std::vector<std::string> tools{"[mcp_servers.corvane.tools.corvane_ask]",
                                         "approval_mode = \"approve\""};
    const std::vector<std::string> user{"[user]", "kept = true"};
    struct Case {
        std::string name;
        std::string original;
        std::string connected;  // after the server's table was appended
    };
    // The separating blank line and the new lines take the first line end found in the file, while
    // the last one is kept or left off as in the original. That is how removal can tell "a = 1"
    // from "a = 1\n" later.
    const std::vector<Case> cases{
        {"empty", "", "[mcp_servers.corvane]\ncommand = \"/x\"\nargs = [\"mcp\"]\n"},
        {"LF", "# mine\nmodel = \"m\"\n",
         "# mine\nmodel = \"m\"\n\n[mcp_servers.corvane]\ncommand = \"/x\"\nargs = [\"mcp\"]\n"},
        {"CRLF", "# mine\r\nmodel = \"m\"\r\n",
         "# mine\r\nmodel = \"m\"\r\n\r\n[mcp_servers.corvane]\r\ncommand = \"/x\"\r\nargs = "
         "[\"mcp\"]\r\n"},
        {"no final newline", "model = \"m\"",
         "model = \"m\"\n\n[mcp_servers.corvane]\ncommand = \"/x\"\nargs = [\"mcp\"]"},
        {"CRLF without a final newline", "[tui]\r\nanimations = false",
         "[tui]\r\nanimations = false\r\n\r\n[mcp_servers.corvane]\r\ncommand = \"/x\"\r\nargs = "
         "[\"mcp\"]"},
        {"CRLF first and LF last", "a = 1\r\nb = 2\n",
         "a = 1\r\nb = 2\n\r\n[mcp_servers.corvane]\r\ncommand = \"/x\"\r\nargs = "
         "[\"mcp\"]\r\n"},
        {"a blank line at the end", "a = 1\n\n",
         "a = 1\n\n\n[mcp_servers.corvane]\ncommand = \"/x\"\nargs = [\"mcp\"]\n"},
        {"only a line end", "\n",
         "\n\n[mcp_servers.corvane]\ncommand = \"/x\"\nargs = [\"mcp\"]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string connected = withTableAppended(c.original, server);
        EXPECT_EQ(connected, c.connected);
        EXPECT_EQ(withoutTables(connected, isCorvane), c.original);
        // With a table below it that Codex added, and another of the user's after that.
        const std::string more = withTableAppended(withTableAppended(connected, tools), user);
        // The server's tables now sit in the middle, so their removal has to close the gap as if
        // the user's table had been appended to the original directly.
        const std::string left = withoutTables(more, isCorvane);
        EXPECT_EQ(left, withTableAppended(c.original, user));
        EXPECT_EQ(withoutTables(withTableAppended(connected, tools), isCorvane), c.original);
    }
}

TEST(CodexConfigText, KeysAreAddedToATableAndQuotedWhereNeeded) {
    struct Case {
        std::string text;
        std::string edited;
    };
    const std::vector<Case> cases{
        {"[a]\nx = 1\n\n[b]\n", "[a]\nx = 1\ny = 2\n\n[b]\n"},
        {"[a]\r\nx = 1\r\n", "[a]\r\nx = 1\r\ny = 2\r\n"},
        {"[a]\nx = 1", "[a]\nx = 1\ny = 2"},
        {"[a]", "[a]\ny = 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<Table> found = tables(c.text);
        ASSERT_FALSE(found.empty());
        // The last case has no x at all, so the second half lets it pass; the others must report x
        // as set.
        EXPECT_TRUE(setsKey(c.text, found[0], "x") || c.text.find('x') == std::string::npos);
        EXPECT_FALSE(setsKey(c.text, found[0], "y"));
        // New lines go below the table's last key and above its blank lines, so y = 2 does not end
        // up next to [b].
        EXPECT_EQ(withLinesInTable(c.text, found[0], {"y = 2"}), c.edited);
    }
    // The slash ends the \x7f escape in the C++ literal, as it is no hex digit, and it comes out
    // unescaped.
    EXPECT_EQ(quoted("a\"b\\c\n\x7f/"), "\"a\\\"b\\\\c\\u000A\\u007F/\"");
    // The first line end decides, whatever the later ones are.
    EXPECT_EQ(lineEnd("a\r\nb\n"), "\r\n");
    EXPECT_EQ(lineEnd("a\nb\r\n"), "\n");
}

}  // namespace
}  // namespace corvane::core::agent_integration::codex_text
