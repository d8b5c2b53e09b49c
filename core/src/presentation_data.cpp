/*
 * Reads the data behind a presentation's tables, charts and diagrams and works out what to show.
 * Table files, CSV or JSON, are streamed row by row into a sink, with the column names as the
 * first row; parse collects that stream into a table. Charts and diagrams combine such fixed data
 * with show values, a map of texts under keys that start with the slide, which hold the choices
 * made during a show. Diagram levels are computed from the arrows alone, after those that close a
 * cycle have been set aside.
 */
#include "corvane/core/presentation_data.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "corvane/core/sha256_hex.hpp"
#include "corvane/platform/utf8.hpp"
#include "presentation_text.hpp"

namespace corvane::core {

std::string PresentationTableData::text(json::Value value) {
    switch (value.kind()) {
        case json::Value::Kind::string:
            return std::string(value.asString());
        case json::Value::Kind::boolean:
            return value.asBool() ? "1" : "0";
        default:
            return value.dump();  // numbers as their JSON text; others as compact JSON
    }
}

std::vector<std::vector<std::string>> PresentationTableData::csv(std::string_view text) {
    std::vector<std::vector<std::string>> rows;
    // The sink gets a row it may take over, so the cells are moved and not copied.
    csvRows(text, [&](std::vector<std::string>& cells) { rows.push_back(std::move(cells)); });
    return rows;
}

// Splits the text with two flags: quoted while inside a quoted field, quoteSeen when the last
// character there was a quote of unknown meaning. The text "a""b",c gives the cells a"b and c.
void PresentationTableData::csvRows(std::string_view text, const RowSink& each) {
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    // A quote inside a quoted field: the next character tells a doubled quote from the end.
    bool quoteSeen = false;
    const auto endRow = [&] {
        row.push_back(std::move(field));
        field.clear();
        // A blank line, which is one empty cell, is skipped; a line with a single comma has two
        // empty cells and is passed on.
        if (!(row.size() == 1 && row.front().empty())) each(row);
        // Both row and field may have been moved from by now, and a moved-from object has no
        // promised content, so they are cleared before being used again.
        row.clear();
    };
    // One user-perceived character at a time, CR LF as LF: a quote, comma or line feed that a
    // combining mark joins is an ordinary character.
    std::size_t start = 0;
    unicode::forEachGraphemeCut(text, [&](std::size_t cut) {
        std::string_view character = text.substr(start, cut - start);
        start = cut;
        if (character == "\r\n") character = "\n";
        if (quoteSeen) {
            quoteSeen = false;
            if (character == "\"") {
                field += '"';
                return;
            }
            // The earlier quote did end the quoted part. In "ab"c the c is appended to the same
            // field, giving abc.
            quoted = false;  // and the character is read unquoted
        } else if (quoted) {
            if (character == "\"")
                quoteSeen = true;
            else
                field += character;
            return;
        }
        if (character == "\"") {
            // A quote opens a quoted part at the start of a field; later on it is plain text, so
            // 5" stays as it is.
            if (field.empty()) {
                quoted = true;
            } else {
                field += character;
            }
        } else if (character == ",") {
            row.push_back(std::move(field));
            field.clear();
        } else if (character == "\n") {
            endRow();
        } else {
            field += character;
        }
    });
    // Delivers a last row that has no line feed after it. After a final line feed both are empty
    // and nothing more is sent. A quote left open runs to the end of the text, and what it
    // gathered becomes the last field.
    if (!field.empty() || !row.empty()) {
        row.push_back(std::move(field));
        each(row);
    }
}

namespace {

// A JSON data file, a row at a time: an object of "columns" (texts) and "rows" (arrays), or an
// array of objects whose first one names the columns. Each row is read as a document of its own.
bool readJsonRows(std::string_view text, const PresentationTableData::RowSink& each) {
    std::vector<std::string> cells;
    json::Reader reader(text);
    if (reader.peek() == json::Reader::Token::object) {
        // Of a member named twice, the last counts.
        std::optional<std::string_view> columns;
        // The members are captured and read later because "rows" may stand before "columns" in the
        // file, while the sink must get the names first.
        std::optional<std::string_view> rows;
        reader.beginObject();
        for (std::string_view key; reader.nextMember(key);) {
            if (key == "columns") {
                columns = reader.capture();
            } else if (key == "rows") {
                rows = reader.capture();
            } else {
                reader.skip();
            }
        }
        reader.finish();
        // Both members are required; other members were skipped without complaint.
        if (!columns || !rows) return false;
        json::Reader names(*columns);
        if (names.peek() != json::Reader::Token::array) return false;
        names.beginArray();
        while (names.nextElement()) {
            if (names.peek() != json::Reader::Token::string) return false;
            cells.emplace_back(names.readString());
        }
        // The shape of "rows" is checked before the names are sent, so a file with a wrong outer
        // shape reaches the sink with nothing.
        json::Reader listed(*rows);
        if (listed.peek() != json::Reader::Token::array) return false;
        each(cells);
        cells.clear();
        listed.beginArray();
        while (listed.nextElement()) {
            if (listed.peek() != json::Reader::Token::array) return false;
            const json::Document row = json::Document::parse(listed.capture());
            const json::Value values = row.root();
            // A row may be shorter or longer than the list of columns and is passed on at its own
            // length.
            for (std::size_t c = 0; c < values.size(); ++c)
                cells.push_back(PresentationTableData::text(values[c]));
            each(cells);
            cells.clear();
        }
        return true;
    }
    if (reader.peek() != json::Reader::Token::array) return false;
    std::vector<std::string> names;
    bool first = true;
    reader.beginArray();
    while (reader.nextElement()) {
        if (reader.peek() != json::Reader::Token::object) return false;
        const json::Document element = json::Document::parse(reader.capture());
        const json::Value object = element.root();
        // The first object fixes the columns, sorted by name and each listed once: {"b":1,"a":2}
        // gives the columns a and b, whatever the order in the file.
        if (first) {
            for (const auto& [name, member] : object.members())
                names.emplace_back(name);
            std::sort(names.begin(), names.end());
            names.erase(std::unique(names.begin(), names.end()), names.end());
            cells = names;
            each(cells);
            cells.clear();
            first = false;
        }
        for (const std::string& name : names) {
            // An object lacking a column gets an empty cell there, and members the first object
            // did not have are ignored, so these rows all have the same length.
            std::optional<json::Value> member = object.find(name);
            cells.push_back(member ? PresentationTableData::text(*member) : std::string());
        }
        each(cells);
        cells.clear();
    }
    reader.finish();
    // An empty array has no object to name the columns and counts as unreadable, unlike an object
    // whose "rows" is empty.
    return !first;
}

}  // namespace

// The path's ending alone picks the format, in any letter case; everything that does not end in
// .json is read as CSV. As with the JSON reader, false does not mean that the sink was left
// untouched.
bool PresentationTableData::read(ByteView bytes, std::string_view path, const RowSink& each) {
    const std::string_view text = asText(bytes);
    if (deck_text::endsWith(unicode::lowerCased(path), ".json")) {
        try {
            return readJsonRows(text, each);
        } catch (const json::DecodeError&) {
            return false;
        }
    }
    // Tested before splitting, because CSV has no syntax of its own that would reject a binary
    // file.
    if (!utf8::isValid(text)) return false;
    // A text of nothing but blank lines yields no row, so not even column names, and is reported
    // as unreadable.
    bool any = false;
    csvRows(text, [&](std::vector<std::string>& cells) {
        any = true;
        each(cells);
    });
    return any;
}

std::optional<PresentationTableData> PresentationTableData::parse(ByteView bytes,
                                                                  std::string_view path) {
    PresentationTableData data;
    bool named = false;
    const bool read =
        PresentationTableData::read(bytes, path, [&](std::vector<std::string>& cells) {
            // The first row becomes the column names and the others the data. A failed read
            // returns nothing, which drops whatever had been gathered up to then.
            if (!named) {
                data.columns = std::move(cells);
                named = true;
            } else {
                data.rows.push_back(std::move(cells));
            }
        });
    if (!read) return std::nullopt;
    return data;
}

std::optional<std::vector<std::string>> PresentationTableData::column(std::string_view name) const {
    // If two columns share a name, the first one is used.
    auto found = std::find(columns.begin(), columns.end(), name);
    if (found == columns.end()) return std::nullopt;
    auto index = static_cast<std::size_t>(found - columns.begin());
    std::vector<std::string> values;
    values.reserve(rows.size());
    for (const std::vector<std::string>& row : rows)
        values.push_back(index < row.size() ? row[index] : std::string());
    return values;
}

std::string PresentationChart::seriesKey(std::string_view slide, std::string_view series) {
    // The keys are the contract between whoever stores a choice and the methods here that look it
    // up: slide "intro" and series "Sales" give "intro/series/Sales".
    return std::string(slide) + "/series/" + std::string(series);
}

std::string PresentationChart::scenarioKey(std::string_view slide) {
    return std::string(slide) + "/scenario";
}

std::string PresentationChart::drillKey(std::string_view slide) {
    return std::string(slide) + "/drill";
}

std::vector<std::string> PresentationChart::visibleSeries(const std::vector<std::string>& series,
                                                          std::string_view slide,
                                                          const PresentationShowValues& values) {
    std::vector<std::string> out;
    for (const std::string& name : series) {
        auto found = values.find(seriesKey(slide, name));
        // Only the exact text "off" hides a series; one with no stored value, or with a different
        // one, is shown. The order of the input is kept.
        if (found == values.end() || found->second != "off") out.push_back(name);
    }
    return out;
}

std::vector<std::string> PresentationChart::scenarios(const PresentationTableData& data) const {
    std::vector<std::string> out;
    if (!scenario) return out;
    std::optional<std::vector<std::string>> values = data.column(*scenario);
    if (!values) return out;
    // The set holds views into the column's values, which stay unchanged during the loop; out
    // keeps the order of first appearance, which the sorted set would lose.
    std::set<std::string_view> seen;
    for (const std::string& value : *values) {
        if (seen.insert(value).second) out.push_back(value);
    }
    return out;
}

PresentationTableData PresentationChart::rows(const PresentationTableData& data,
                                              std::string_view slide,
                                              const PresentationShowValues& values) const {
    // Without a scenario column there is nothing to filter by, so the whole table is returned,
    // here and when the named column does not exist.
    if (!scenario || data.columns.empty()) return data;
    auto found = std::find(data.columns.begin(), data.columns.end(), *scenario);
    if (found == data.columns.end()) return data;
    auto index = static_cast<std::size_t>(found - data.columns.begin());
    std::optional<std::string> chosen;
    // A stored choice is taken even if no row has it, which leaves an empty table; the first
    // scenario of the data is used only when nothing is stored.
    if (auto value = values.find(scenarioKey(slide)); value != values.end()) {
        chosen = value->second;
    } else if (std::vector<std::string> all = scenarios(data); !all.empty()) {
        chosen = all.front();
    }
    PresentationTableData out;
    out.columns = data.columns;
    // No choice can be made when the table has no rows; the columns are returned all the same.
    if (!chosen) return out;
    for (const std::vector<std::string>& row : data.rows) {
        // The length is tested first because rows may be shorter than the header.
        if (index < row.size() && row[index] == *chosen) out.rows.push_back(row);
    }
    return out;
}

std::string PresentationDiagram::highlightKey(std::string_view slide) {
    return std::string(slide) + "/highlight";
}

std::vector<std::string> PresentationDiagram::highlighted(
    std::string_view slide, const PresentationShowValues& values) const {
    auto found = values.find(highlightKey(slide));
    // With nothing stored the diagram's own list applies; a stored value replaces it completely
    // and is not merged with it.
    if (found == values.end()) return highlight;
    std::vector<std::string> out;
    if (found->second == "none") return out;
    std::string_view rest = found->second;
    while (!rest.empty()) {
        // Without a further comma find gives npos, and the minimum turns that into the rest's
        // length, so the last id is taken whole. Empty parts are dropped: "a,,b" gives a and b.
        std::size_t comma = std::min(rest.find(','), rest.size());
        if (comma > 0) out.emplace_back(rest.substr(0, comma));
        rest = comma < rest.size() ? rest.substr(comma + 1) : std::string_view();
    }
    return out;
}

// Gives each node the length of the longest chain of arrows leading to it. First a depth-first
// walk finds the arrows that close a cycle, then levels are computed over the others. Explicit
// stacks replace recursion, so a long chain cannot exhaust the call stack. For a to b, b to c and
// a to c, the levels are 0, 1 and 2.
std::map<std::string, std::int64_t> PresentationDiagram::levels() const {
    enum class Mark : std::uint8_t { none, inProgress, done };
    // The maps and sets in this method are keyed by views into nodes and edges, which must not
    // change while it runs.
    std::unordered_map<std::string_view, std::vector<std::size_t>> outgoing;
    std::set<std::string_view> targets;
    for (std::size_t e = 0; e < edges.size(); ++e) {
        outgoing[edges[e].from].push_back(e);
        targets.insert(edges[e].to);
    }
    std::unordered_map<std::string_view, Mark> marks;
    std::vector<bool> backEdge(edges.size(), false);
    static const std::vector<std::size_t> noEdges;
    auto edgesFrom = [&](std::string_view id) -> const std::vector<std::size_t>& {
        auto found = outgoing.find(id);
        return found == outgoing.end() ? noEdges : found->second;
    };
    // Depth-first marking with an explicit stack of (id, next outgoing edge to look at).
    auto visit = [&](std::string_view root) {
        std::vector<std::pair<std::string_view, std::size_t>> stack;
        marks[root] = Mark::inProgress;
        stack.emplace_back(root, 0);
        while (!stack.empty()) {
            // These references point into the stack's last element and are invalid once
            // emplace_back has grown it. That is why next is advanced before a push and neither is
            // used after it in the same pass.
            auto& [id, next] = stack.back();
            const std::vector<std::size_t>& out = edgesFrom(id);
            if (next == out.size()) {
                marks[id] = Mark::done;
                stack.pop_back();
                continue;
            }
            std::size_t e = out[next++];
            std::string_view to = edges[e].to;
            Mark& mark = marks[to];
            if (mark == Mark::none) {
                mark = Mark::inProgress;
                stack.emplace_back(to, 0);
            } else if (mark == Mark::inProgress) {
                // An id still in progress lies on the current path, so this arrow leads back to it
                // and closes a cycle. An arrow to a finished id merely joins another branch and is
                // kept.
                backEdge[e] = true;
            }
        }
    };
    // Nodes without incoming arrows go first, so a cycle is cut where it is entered. With nodes
    // listed c, b, a and arrows a to b, b to c, c to b, starting at a drops c to b and gives 0, 1,
    // 2 for a, b, c; starting at c would drop b to c and put c at level 0.
    for (const Node& node : nodes) {
        if (!targets.contains(node.id) && marks[node.id] == Mark::none) visit(node.id);
    }
    // What remains is reached from no such start, for example a pure cycle, which is cut at its
    // first listed node.
    for (const Node& node : nodes) {
        if (marks[node.id] == Mark::none) visit(node.id);
    }
    // Arrows may start at ids that are no node (a diagram built by hand): walk from those too,
    // so every arrow that closes a cycle is found.
    for (const Edge& edge : edges) {
        if (marks[edge.from] == Mark::none) visit(edge.from);
    }
    std::unordered_map<std::string_view, std::vector<std::size_t>> incoming;
    for (std::size_t e = 0; e < edges.size(); ++e) {
        if (!backEdge[e]) incoming[edges[e].to].push_back(e);
    }
    // Levels in dependency order, again with an explicit stack; the edges kept form no cycle.
    std::unordered_map<std::string_view, std::int64_t> level;
    // Settles an id after the sources of its incoming arrows. Leaving out the back edges is what
    // makes this end: with a cycle left in, two ids would wait for each other.
    auto levelOf = [&](std::string_view root) {
        if (level.contains(root)) return;
        std::vector<std::pair<std::string_view, std::size_t>> stack{{root, 0}};
        while (!stack.empty()) {
            auto& [id, next] = stack.back();
            auto found = incoming.find(id);
            const std::vector<std::size_t>& in = found == incoming.end() ? noEdges : found->second;
            if (next < in.size()) {
                std::string_view from = edges[in[next]].from;
                // The source is pushed without advancing next, so the same arrow is looked at
                // again later, when its source has a level. The continue is needed because the
                // push may have invalidated id and next.
                if (!level.contains(from)) {
                    stack.emplace_back(from, 0);
                    continue;
                }
                ++next;
                continue;
            }
            // An id without incoming arrows stays at 0; the others go one below their deepest
            // source, all of which have a level by now.
            std::int64_t deepest = 0;
            for (std::size_t e : in)
                deepest = std::max(deepest, level.at(edges[e].from) + 1);
            level[id] = deepest;
            stack.pop_back();
        }
    };
    std::map<std::string, std::int64_t> out;
    // Levels are reported for nodes alone, though an arrow from an id that is no node still
    // counts: its target is at 1 or deeper. A repeated node id keeps a single entry.
    for (const Node& node : nodes) {
        levelOf(node.id);
        out.try_emplace(node.id, level.at(node.id));
    }
    return out;
}

std::string PresentationDrawing::key() const {
    // The key follows from the source text alone, so equal drawings share one key and a changed
    // source gets a new one.
    return "d2:" + SHA256Hex::text(source);
}

}  // namespace corvane::core
