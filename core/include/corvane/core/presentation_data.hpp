// The payloads of a slide's typed blocks (metric, chart, table, diagram, drawing), the table
// data that charts and tables show, and the operations by which a running show's values change
// what a chart or diagram displays.
//
// Show values map text to text; the keys of one slide start with that slide's id.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"

namespace corvane::core {

using PresentationShowValues = std::map<std::string, std::string, std::less<>>;

// One figure shown large.
struct PresentationMetric {
    std::string value;
    std::optional<std::string> unit;
    std::optional<std::string> label;
    std::optional<std::string> note;

    bool operator==(const PresentationMetric&) const = default;
    static constexpr auto jsonFields() {
        using S = PresentationMetric;
        return std::tuple{json::field("value", &S::value), json::field("unit", &S::unit),
                          json::field("label", &S::label), json::field("note", &S::note)};
    }
};

// The columns and rows of a chart's or table's data. Every cell is text; rows may be shorter or
// longer than the header.
struct PresentationTableData {
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;

    bool operator==(const PresentationTableData&) const = default;
    static constexpr auto jsonFields() {
        using S = PresentationTableData;
        return std::tuple{json::field("columns", &S::columns), json::field("rows", &S::rows)};
    }

    // Reads a data file: JSON when the path ends in ".json" (any case), CSV otherwise. No value
    // when the bytes are not valid UTF-8, do not parse, have another shape, or hold no rows.
    static std::optional<PresentationTableData> parse(ByteView bytes, std::string_view path);
    // The columns, then each row, of a data file as `read` hands them on, one at a time; the
    // sink may take the cells, whose vector is cleared before the next.
    using RowSink = std::function<void(std::vector<std::string>& cells)>;
    // Reads a data file as parse does, holding one row at a time: `each` gets the columns, then
    // every row. False where parse gives no value; what `each` got by then counts for nothing.
    static bool read(ByteView bytes, std::string_view path, const RowSink& each);
    // The rows of a CSV text, each a list of fields. Quoted fields may hold commas, doubled
    // quotes and line breaks; CR LF reads as LF; blank lines are dropped; nothing is trimmed.
    static std::vector<std::vector<std::string>> csv(std::string_view text);
    // The same rows handed to `each` one at a time.
    static void csvRows(std::string_view text, const RowSink& each);
    // The text of a JSON value in a cell: a string as it is, a number as its JSON text, true and
    // false as "1" and "0", anything else (null, arrays, objects) as its compact JSON text.
    static std::string text(json::Value value);

    // The values of the first column of that name, one per row (the empty text for a row too
    // short to hold it); no value when no column has the name.
    std::optional<std::vector<std::string>> column(std::string_view name) const;
};

struct PresentationChart {
    enum class Style { bar, line, point, area };
    static constexpr std::array<Style, 4> allStyles{Style::bar, Style::line, Style::point,
                                                    Style::area};

    Style style = Style::bar;
    std::optional<std::string> title;
    std::optional<std::string> dataFile;  // relative to the deck folder
    std::optional<PresentationTableData> inlineData;
    std::optional<std::string> x;
    std::vector<std::string> y;
    std::optional<std::string> unit;
    bool live = false;
    std::optional<std::string> scenario;
    std::optional<std::string> citation;
    std::optional<std::string> asOf;

    bool operator==(const PresentationChart&) const = default;

    static std::string seriesKey(std::string_view slide, std::string_view series);
    static std::string scenarioKey(std::string_view slide);
    static std::string drillKey(std::string_view slide);

    // The given series in order, without those whose show value is exactly "off".
    static std::vector<std::string> visibleSeries(const std::vector<std::string>& series,
                                                  std::string_view slide,
                                                  const PresentationShowValues& values);
    // The distinct values of the scenario column, in order of first appearance.
    std::vector<std::string> scenarios(const PresentationTableData& data) const;
    // The rows of the chosen scenario (the show's choice, else the first scenario).
    PresentationTableData rows(const PresentationTableData& data, std::string_view slide,
                               const PresentationShowValues& values) const;
};

constexpr auto jsonEnumValues(PresentationChart::Style) {
    using S = PresentationChart::Style;
    return std::array{std::pair{S::bar, std::string_view("bar")},
                      std::pair{S::line, std::string_view("line")},
                      std::pair{S::point, std::string_view("point")},
                      std::pair{S::area, std::string_view("area")}};
}

struct PresentationTable {
    std::string dataFile;  // relative to the deck folder
    std::optional<std::vector<std::string>> columns;
    std::optional<std::string> citation;
    std::optional<std::string> asOf;

    bool operator==(const PresentationTable&) const = default;
};

struct PresentationDiagram {
    struct Node {
        std::string id;
        std::string label;
        bool operator==(const Node&) const = default;
    };
    struct Edge {
        std::string from;
        std::string to;
        std::optional<std::string> label;
        bool operator==(const Edge&) const = default;
    };

    std::vector<Node> nodes;
    std::vector<Edge> edges;
    bool vertical = false;
    std::vector<std::string> highlight;

    bool operator==(const PresentationDiagram&) const = default;

    static std::string highlightKey(std::string_view slide);
    // The show's highlighted node ids ("none": none), else the diagram's own list.
    std::vector<std::string> highlighted(std::string_view slide,
                                         const PresentationShowValues& values) const;
    // The layer of every node: 0 without incoming arrows, else one past the deepest node that
    // points to it; arrows that close a cycle are ignored. Iterative, so long chains are safe.
    std::map<std::string, std::int64_t> levels() const;
};

// A diagram in the D2 language, drawn by the diagram tool.
struct PresentationDrawing {
    std::string source;
    bool operator==(const PresentationDrawing&) const = default;
    // "d2:" and the digest of the source: equal drawings share one key.
    std::string key() const;
};

}  // namespace corvane::core
