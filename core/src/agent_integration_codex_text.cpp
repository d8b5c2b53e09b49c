/*
 * Finds the tables of a TOML text by scanning it line by line, and edits the text by cutting and
 * joining strings at the byte offsets found. tables carries a ValueState from line to line, so
 * that header is tried only where no multi-line string, array or inline table is open, and
 * scanLine follows all other lines. The functions that take a Table need offsets from the very
 * text they are given; after an edit the text must be scanned again. withoutTables undoes exactly
 * the line ends that withTableAppended adds, so the two must change together.
 */
#include "agent_integration_codex_text.hpp"

#include <fmt/core.h>

#include <cstdint>
#include <optional>

#include "corvane/platform/utf8.hpp"

namespace corvane::core::agent_integration::codex_text {
namespace {

bool isBareKeyCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

void skipBlanks(std::string_view line, std::size_t& at) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
        ++at;
}

// A basic string key after its opening quote, decoded; none when it does not end on the line.
std::optional<std::string> basicKey(std::string_view line, std::size_t& at) {
    std::string key;
    while (at < line.size()) {
        const char c = line[at++];
        if (c == '"') return key;
        if (c != '\\') {
            key += c;
            continue;
        }
        if (at >= line.size()) return std::nullopt;
        const char escape = line[at++];
        switch (escape) {
            case 'b':
                key += '\b';
                break;
            case 't':
                key += '\t';
                break;
            case 'n':
                key += '\n';
                break;
            case 'f':
                key += '\f';
                break;
            case 'r':
                key += '\r';
                break;
            case '"':
                key += '"';
                break;
            case '\\':
                key += '\\';
                break;
            case 'u':
            case 'U': {
                const std::size_t digits = escape == 'u' ? 4 : 8;
                // The digits must all lie on this line. An escape of u with 0041 reads four of
                // them, gives 0x41 and appends A.
                if (at + digits > line.size()) return std::nullopt;
                std::uint32_t code = 0;
                for (std::size_t i = 0; i < digits; ++i) {
                    const char d = line[at + i];
                    const int value = d >= '0' && d <= '9'   ? d - '0'
                                      : d >= 'a' && d <= 'f' ? d - 'a' + 10
                                      : d >= 'A' && d <= 'F' ? d - 'A' + 10
                                                             : -1;
                    if (value < 0) return std::nullopt;
                    code = code * 16 + static_cast<std::uint32_t>(value);
                }
                // Surrogates and values above 0x10FFFF are no Unicode characters and have no UTF-8
                // form, so the key, and with it the header, is refused.
                if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
                at += digits;
                utf8::append(key, static_cast<char32_t>(code));
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return std::nullopt;
}

// The table header on `line`, when it holds one.
std::optional<Table> header(std::string_view line) {
    std::size_t at = 0;
    skipBlanks(line, at);
    if (at >= line.size() || line[at] != '[') return std::nullopt;
    Table table;
    // The two opening brackets must touch, so "[ [a]]" is not taken for an array of tables and
    // fails below.
    table.arrayOfTables = at + 1 < line.size() && line[at + 1] == '[';
    at += table.arrayOfTables ? 2 : 1;
    for (;;) {
        skipBlanks(line, at);
        if (at >= line.size()) return std::nullopt;
        // Each turn takes one part of the path, quoted or bare. [a."b.c".d] gives a, b.c and d,
        // since a dot inside quotes does not part keys.
        if (line[at] == '"') {
            ++at;
            std::optional<std::string> key = basicKey(line, at);
            if (!key) return std::nullopt;
            table.path.push_back(std::move(*key));
        } else if (line[at] == '\'') {
            const std::size_t close = line.find('\'', at + 1);
            if (close == std::string_view::npos) return std::nullopt;
            table.path.emplace_back(line.substr(at + 1, close - at - 1));
            at = close + 1;
        } else {
            const std::size_t start = at;
            while (at < line.size() && isBareKeyCharacter(line[at]))
                ++at;
            // Refuses an empty part, as in "[]" or "[a.]".
            if (at == start) return std::nullopt;
            table.path.emplace_back(line.substr(start, at - start));
        }
        skipBlanks(line, at);
        if (at < line.size() && line[at] == '.') {
            ++at;
            continue;
        }
        break;
    }
    for (int closing = table.arrayOfTables ? 2 : 1; closing > 0; --closing) {
        if (at >= line.size() || line[at] != ']') return std::nullopt;
        ++at;
    }
    skipBlanks(line, at);
    // Only a comment may follow the closing brackets; with anything else the line is no header.
    if (at < line.size() && line[at] != '#') return std::nullopt;
    return table;
}

// Where a value's text stands at the end of a line: inside a multi-line string, and how many
// arrays and inline tables are open.
struct ValueState {
    enum class String { none, basic, literal } string = String::none;
    // Brackets and braces share one count; which kind closes which is not checked.
    std::size_t open = 0;
    bool atKeyStart() const { return string == String::none && open == 0; }
};

// Follows the value text of one line that is no header.
void scanLine(std::string_view line, ValueState& state) {
    std::size_t at = 0;
    while (at < line.size()) {
        // A string left open by an earlier line goes on here, so its text is passed over before
        // anything in it can count as a bracket or a comment.
        if (state.string == ValueState::String::basic) {
            for (; at < line.size(); ++at) {
                // Steps over the escaped character too, so that an escaped quote does not begin
                // the closing delimiter. A backslash at the end of the line moves the position
                // past the end, which ends both loops.
                if (line[at] == '\\') {
                    ++at;
                } else if (line.substr(at, 3) == R"(""")") {
                    at += 3;
                    state.string = ValueState::String::none;
                    break;
                }
            }
            continue;
        }
        if (state.string == ValueState::String::literal) {
            const std::size_t close = line.find("'''", at);
            if (close == std::string_view::npos) return;
            at = close + 3;
            state.string = ValueState::String::none;
            continue;
        }
        const char c = line[at];
        // A comment runs to the end of the line, and brackets in it must not count.
        if (c == '#') return;
        if (c == '"') {
            if (line.substr(at, 3) == R"(""")") {
                state.string = ValueState::String::basic;
                at += 3;
                continue;
            }
            // A one-line string is skipped whole, so that in a = "x[" the bracket opens nothing.
            // Left unclosed, it ends with the line.
            for (++at; at < line.size() && line[at] != '"'; ++at)
                if (line[at] == '\\') ++at;
            ++at;
            continue;
        }
        if (c == '\'') {
            if (line.substr(at, 3) == "'''") {
                state.string = ValueState::String::literal;
                at += 3;
                continue;
            }
            const std::size_t close = line.find('\'', at + 1);
            at = close == std::string_view::npos ? line.size() : close + 1;
            continue;
        }
        if (c == '[' || c == '{') ++state.open;
        // A stray closing bracket leaves the count at 0; going below would wrap the unsigned count
        // round and hide the headers that follow.
        if ((c == ']' || c == '}') && state.open > 0) --state.open;
        ++at;
    }
}

// The line at `at`: its text without its line end, and where the next line starts.
struct Line {
    std::string_view text;
    std::size_t next = 0;
};
// Splits at the line feed and drops one carriage return from the end of the line. For "a\r\nb" at
// 0 the text is "a" and the next line starts at 3. A last line without a feed gives the text's
// size as next, which ends the callers' loops.
Line lineAt(std::string_view text, std::size_t at) {
    const std::size_t feed = text.find('\n', at);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return {line, feed == std::string_view::npos ? text.size() : feed + 1};
}

bool isBlank(std::string_view line) {
    std::size_t at = 0;
    skipBlanks(line, at);
    return at == line.size();
}

// Removes a final `end` (a line end) from the text, when it has one.
void removeLastLineEnd(std::string& text, std::string_view end) {
    if (text.ends_with(end)) text.resize(text.size() - end.size());
}

// The line end goes between the lines only; callers add a final one where it is wanted.
std::string joined(const std::vector<std::string>& lines, std::string_view end) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += end;
        out += lines[i];
    }
    return out;
}

}  // namespace

// For "a = 1\n[t]\nb = 2\n" the one table begins at 6 and ends at 16; the 6 bytes before its
// header belong to no table.
std::vector<Table> tables(std::string_view text) {
    std::vector<Table> found;
    ValueState state;
    for (std::size_t at = 0; at < text.size();) {
        const Line line = lineAt(text, at);
        std::optional<Table> table = state.atKeyStart() ? header(line.text) : std::nullopt;
        if (table) {
            // The next header closes the table before it, so blank lines and comments above a
            // header fall to the earlier table.
            if (!found.empty()) found.back().end = at;
            table->begin = at;
            found.push_back(std::move(*table));
        } else {
            scanLine(line.text, state);
        }
        at = line.next;
    }
    if (!found.empty()) found.back().end = text.size();
    return found;
}

std::string_view lineEnd(std::string_view text) {
    const std::size_t feed = text.find('\n');
    return feed != std::string_view::npos && feed > 0 && text[feed - 1] == '\r' ? "\r\n" : "\n";
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Unsigned, since a UTF-8 byte of 0x80 or more can be negative as a char and would then
        // pass for a control character.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            // TOML allows no raw line feed or other such control character in a basic string; a
            // line feed is written as a u escape with 000A.
            out += fmt::format("\\u{:04X}", byte);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string withTableAppended(std::string_view text, const std::vector<std::string>& lines) {
    const std::string_view end = lineEnd(text);
    const std::string body = joined(lines, end);
    if (text.empty()) return body + std::string(end);
    // The text's last line is already ended, so one more line end makes the blank line. Without
    // that it takes two, and the result keeps its missing final line end: "a\n" with "[t]" gives
    // "a\n\n[t]\n", while "a" gives "a\n\n[t]".
    if (text.ends_with('\n')) return std::string(text) + std::string(end) + body + std::string(end);
    return std::string(text) + std::string(end) + std::string(end) + body;
}

std::string withoutTables(std::string_view text,
                          const std::function<bool(const std::vector<std::string>&)>& matches) {
    std::string out(text);
    for (;;) {
        // Offsets hold only for the text they were taken from, so each removal scans again. The
        // last match goes first: of two appended tables, removing the second leaves the first at
        // the end, where its blank line can be taken too.
        const std::vector<Table> found = tables(out);
        const Table* last = nullptr;
        for (const Table& table : found)
            if (matches(table.path)) last = &table;
        if (!last) return out;
        // This and the next value are read before the erase, while the table's offsets still fit
        // the text.
        const bool atEnd = last->end == out.size();
        const bool endedLine = last->end > last->begin && out[last->end - 1] == '\n';
        // The line end the table's lines were written with, which its appending added before it.
        const std::string end(
            lineEnd(std::string_view(out).substr(last->begin, last->end - last->begin)));
        out.erase(last->begin, last->end - last->begin);
        // A table with others after it leaves the blank line before it in place.
        if (!atEnd) continue;
        // Appending put a blank line between the text and the table: after a text whose last
        // line ended (with its own line end, which may differ from the table's), one line end.
        if (out.ends_with(end) &&
            std::string_view(out).substr(0, out.size() - end.size()).ends_with('\n'))
            removeLastLineEnd(out, end);
        // A table without a final line end was added to a text without one, so the other added
        // line end goes too: "a\n\n[t]" is cut to "a\n\n", then to "a\n" above and to "a" here.
        if (!endedLine) removeLastLineEnd(out, end);
    }
}

bool setsKey(std::string_view text, const Table& table, std::string_view key) {
    // Starts on the line after the header, which sets no key itself.
    std::size_t at = lineAt(text, table.begin).next;
    while (at < table.end) {
        const Line line = lineAt(text, at);
        std::size_t column = 0;
        skipBlanks(line.text, column);
        if (line.text.substr(column, key.size()) == key) {
            column += key.size();
            skipBlanks(line.text, column);
            // The equals sign must follow the name, so the key "note" is not found in "notes = 1".
            if (column < line.text.size() && line.text[column] == '=') return true;
        }
        at = line.next;
    }
    return false;
}

std::string withLinesInTable(std::string_view text, const Table& table,
                             const std::vector<std::string>& lines) {
    const std::string_view end = lineEnd(text);
    // After the last line of the table that is not blank.
    std::size_t after = lineAt(text, table.begin).next;
    for (std::size_t at = after; at < table.end;) {
        const Line line = lineAt(text, at);
        // Moves past each line with content, so the blank lines that part this table from the next
        // stay behind what is added. In "[t]\na = 1\n\n[u]\n" it stops at 10, just before the
        // blank line.
        if (!isBlank(line.text)) after = line.next;
        at = line.next;
    }
    std::string out(text.substr(0, after));
    // Here the table runs to the end of a text without a final line end. The line end goes before
    // the new lines and none after them, so the text still has none.
    if (!out.ends_with('\n'))
        out += std::string(end) + joined(lines, end);
    else
        for (const std::string& line : lines)
            out += line + std::string(end);
    out += text.substr(after);
    return out;
}

}  // namespace corvane::core::agent_integration::codex_text
