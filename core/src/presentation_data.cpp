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

std::vector<std::vector<std::string>> PresentationTableData::csv(std::string_view input) {
    const std::string text = deck_text::withLineFeeds(input);
    // One user-perceived character at a time: a quote, comma or line feed that a combining mark
    // joins is an ordinary character.
    const std::vector<std::size_t> cuts = unicode::graphemeCuts(text);
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t c = 0; c < cuts.size(); start = cuts[c], ++c) {
        std::string_view character(text.data() + start, cuts[c] - start);
        if (quoted) {
            if (character != "\"") {
                field += character;
                continue;
            }
            if (c + 1 == cuts.size()) break;
            std::string_view next(text.data() + cuts[c], cuts[c + 1] - cuts[c]);
            if (next == "\"") {
                field += '"';
                start = cuts[c];
                ++c;
                continue;
            }
            quoted = false;
            continue;  // the next character is handled unquoted
        }
        if (character == "\"") {
            if (field.empty()) {
                quoted = true;
            } else {
                field += character;
            }
        } else if (character == ",") {
            row.push_back(std::move(field));
            field.clear();
        } else if (character == "\n") {
            row.push_back(std::move(field));
            field.clear();
            if (!(row.size() == 1 && row.front().empty())) rows.push_back(std::move(row));
            row.clear();
        } else {
            field += character;
        }
    }
    if (!field.empty() || !row.empty()) {
        row.push_back(std::move(field));
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<PresentationTableData> PresentationTableData::parse(ByteView bytes,
                                                                  std::string_view path) {
    if (deck_text::endsWith(unicode::lowerCased(path), ".json")) {
        std::optional<json::Document> document;
        try {
            document.emplace(json::Document::parse(asText(bytes)));
        } catch (const json::DecodeError&) {
            return std::nullopt;
        }
        json::Value root = document->root();
        if (root.isObject()) {
            std::optional<json::Value> columns = root.find("columns");
            std::optional<json::Value> rows = root.find("rows");
            if (!columns || !rows || !columns->isArray() || !rows->isArray()) return std::nullopt;
            PresentationTableData data;
            for (std::size_t i = 0; i < columns->size(); ++i) {
                json::Value name = (*columns)[i];
                if (!name.isString()) return std::nullopt;
                data.columns.emplace_back(name.asString());
            }
            for (std::size_t i = 0; i < rows->size(); ++i) {
                json::Value row = (*rows)[i];
                if (!row.isArray()) return std::nullopt;
                std::vector<std::string> cells;
                for (std::size_t c = 0; c < row.size(); ++c)
                    cells.push_back(text(row[c]));
                data.rows.push_back(std::move(cells));
            }
            return data;
        }
        if (!root.isArray() || root.size() == 0) return std::nullopt;
        for (std::size_t i = 0; i < root.size(); ++i) {
            if (!root[i].isObject()) return std::nullopt;
        }
        PresentationTableData data;
        for (const auto& [name, member] : root[0].members())
            data.columns.emplace_back(name);
        std::sort(data.columns.begin(), data.columns.end());
        data.columns.erase(std::unique(data.columns.begin(), data.columns.end()),
                           data.columns.end());
        for (std::size_t i = 0; i < root.size(); ++i) {
            std::vector<std::string> cells;
            for (const std::string& name : data.columns) {
                std::optional<json::Value> member = root[i].find(name);
                cells.push_back(member ? text(*member) : std::string());
            }
            data.rows.push_back(std::move(cells));
        }
        return data;
    }
    std::string_view text = asText(bytes);
    if (!utf8::isValid(text)) return std::nullopt;
    std::vector<std::vector<std::string>> rows = csv(text);
    if (rows.empty()) return std::nullopt;
    PresentationTableData data;
    data.columns = std::move(rows.front());
    data.rows.assign(std::make_move_iterator(rows.begin() + 1),
                     std::make_move_iterator(rows.end()));
    return data;
}

std::optional<std::vector<std::string>> PresentationTableData::column(std::string_view name) const {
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
        if (found == values.end() || found->second != "off") out.push_back(name);
    }
    return out;
}

std::vector<std::string> PresentationChart::scenarios(const PresentationTableData& data) const {
    std::vector<std::string> out;
    if (!scenario) return out;
    std::optional<std::vector<std::string>> values = data.column(*scenario);
    if (!values) return out;
    std::set<std::string_view> seen;
    for (const std::string& value : *values) {
        if (seen.insert(value).second) out.push_back(value);
    }
    return out;
}

PresentationTableData PresentationChart::rows(const PresentationTableData& data,
                                              std::string_view slide,
                                              const PresentationShowValues& values) const {
    if (!scenario || data.columns.empty()) return data;
    auto found = std::find(data.columns.begin(), data.columns.end(), *scenario);
    if (found == data.columns.end()) return data;
    auto index = static_cast<std::size_t>(found - data.columns.begin());
    std::optional<std::string> chosen;
    if (auto value = values.find(scenarioKey(slide)); value != values.end()) {
        chosen = value->second;
    } else if (std::vector<std::string> all = scenarios(data); !all.empty()) {
        chosen = all.front();
    }
    PresentationTableData out;
    out.columns = data.columns;
    if (!chosen) return out;
    for (const std::vector<std::string>& row : data.rows) {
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
    if (found == values.end()) return highlight;
    std::vector<std::string> out;
    if (found->second == "none") return out;
    std::string_view rest = found->second;
    while (!rest.empty()) {
        std::size_t comma = std::min(rest.find(','), rest.size());
        if (comma > 0) out.emplace_back(rest.substr(0, comma));
        rest = comma < rest.size() ? rest.substr(comma + 1) : std::string_view();
    }
    return out;
}

std::map<std::string, std::int64_t> PresentationDiagram::levels() const {
    enum class Mark : std::uint8_t { none, inProgress, done };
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
                backEdge[e] = true;
            }
        }
    };
    for (const Node& node : nodes) {
        if (!targets.contains(node.id) && marks[node.id] == Mark::none) visit(node.id);
    }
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
    auto levelOf = [&](std::string_view root) {
        if (level.contains(root)) return;
        std::vector<std::pair<std::string_view, std::size_t>> stack{{root, 0}};
        while (!stack.empty()) {
            auto& [id, next] = stack.back();
            auto found = incoming.find(id);
            const std::vector<std::size_t>& in = found == incoming.end() ? noEdges : found->second;
            if (next < in.size()) {
                std::string_view from = edges[in[next]].from;
                if (!level.contains(from)) {
                    stack.emplace_back(from, 0);
                    continue;
                }
                ++next;
                continue;
            }
            std::int64_t deepest = 0;
            for (std::size_t e : in)
                deepest = std::max(deepest, level.at(edges[e].from) + 1);
            level[id] = deepest;
            stack.pop_back();
        }
    };
    std::map<std::string, std::int64_t> out;
    for (const Node& node : nodes) {
        levelOf(node.id);
        out.try_emplace(node.id, level.at(node.id));
    }
    return out;
}

std::string PresentationDrawing::key() const {
    return "d2:" + SHA256Hex::text(source);
}

}  // namespace corvane::core
