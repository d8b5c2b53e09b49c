// Corvane's own tables in Codex's config.toml, edited as text, so that every byte that is not
// Corvane's stays as it was: the file's line ends (CRLF or LF, as its first line end has them),
// a missing final newline, comments, blank lines and the order of everything else. Codex's own
// programs rewrite the whole file (dropping every carriage return, adding a final newline), so
// the installer makes its edits here and has Codex read the result on the scratch copy to check
// it. A table appended here comes out again with exactly the bytes it added.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::core::agent_integration::codex_text {

// One table of the file: its header's key path ("[a."b".c]" is a, b, c; an array of tables
// "[[…]]" too) and its bytes, from the start of its header's line to the start of the next
// header's line or the end of the text.
struct Table {
    std::vector<std::string> path;
    bool arrayOfTables = false;
    std::size_t begin = 0;
    std::size_t end = 0;
};

// The tables of a TOML text, in order. A line counts as a header only where a key may start: not
// inside a multi-line string, array or inline table. Text that is no TOML still gives the header
// lines found; Codex's own reading of the result is the check.
std::vector<Table> tables(std::string_view text);

// The line end of the text: CRLF when its first line ends so, else LF.
std::string_view lineEnd(std::string_view text);

// A TOML basic string holding `text`.
std::string quoted(std::string_view text);

// The text with a new table of `lines` (its header first, without line ends) at its end, parted
// from what is before by one blank line, in the text's line ends; with no final line end when
// the text had none.
std::string withTableAppended(std::string_view text, const std::vector<std::string>& lines);

// The text without every table whose path `matches` takes. A table removed from the end also
// takes the blank line before it, and its missing final line end with it, as withTableAppended
// added them, so that removing what was appended gives the text back byte for byte.
std::string withoutTables(std::string_view text,
                          const std::function<bool(const std::vector<std::string>&)>& matches);

// Whether the table's own lines set the bare key `key` at the start of a line.
bool setsKey(std::string_view text, const Table& table, std::string_view key);

// The text with `lines` added at the end of the table's own lines, before the blank lines that
// end it, in the text's line ends.
std::string withLinesInTable(std::string_view text, const Table& table,
                             const std::vector<std::string>& lines);

}  // namespace corvane::core::agent_integration::codex_text
