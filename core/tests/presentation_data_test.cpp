/*
 * Checks how data text turns into tables and how charts and diagrams then read those tables. The
 * csv function yields bare rows, while parse picks a reader by the path and yields either a header
 * with its rows or nothing. The later tests build their tables and records by hand, so a failure
 * there points at row selection, levels or JSON forms and not at the file readers. Both reader
 * tests print the offending input when a case fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/core/presentation_data.hpp"
#include "corvane/core/presentation_issue.hpp"
#include "corvane/platform/json.hpp"

namespace {

namespace json = corvane::json;
using corvane::asBytes;
using corvane::core::PresentationChart;
using corvane::core::PresentationDiagram;
using corvane::core::PresentationIssue;
using corvane::core::PresentationMetric;
using corvane::core::PresentationTableData;
using Rows = std::vector<std::vector<std::string>>;

TEST(PresentationData, CsvFields) {
    struct Case {
        std::string text;
        Rows rows;
    };
    // A carriage return is dropped only directly before a line feed, and just one of them, so
    // "a\r\r\n" keeps the first. A quote opens a quoted field only at the field's start; text
    // after the closing quote is appended, which turns "ab"c into abc. A blank line or a line
    // holding just "" makes no row, yet a lone comma makes two empty fields. Input that ends
    // inside quotes keeps what was read.
    const std::vector<Case> cases{
        {"a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
        {"a,b\r1,2", {{"a", "b\r1", "2"}}},
        {"a\r\r\nb\n", {{"a\r"}, {"b"}}},
        {"\"x,\"\"y\"\"\nz\",w\n", {{"x,\"y\"\nz", "w"}}},
        {"ab\"c,d\n", {{"ab\"c", "d"}}},
        {"\"ab\"c\n", {{"abc"}}},
        {"\"ab\" \n", {{"ab "}}},
        {"a\n\n\"\"\nb\n", {{"a"}, {"b"}}},
        {",\n", {{"", ""}}},
        {"a\nb,", {{"a"}, {"b", ""}}},
        {"\"open", {{"open"}}},
        {"\"end\"", {{"end"}}},
        {" spaced , kept \n", {{" spaced ", " kept "}}},
        {"\"\xCC\x81"
         "a,b\n",
         {{"\"\xCC\x81"
           "a",
           "b"}}},  // a quote joined by an accent is no quote
    };
    for (const Case& c : cases)
        EXPECT_EQ(PresentationTableData::csv(c.text), c.rows) << c.text;
}

TEST(PresentationData, DataFilesByPath) {
    struct Case {
        std::string path;
        std::string bytes;
        std::optional<PresentationTableData> data;
    };
    // The path's ending selects the reader without regard to case, and x.txt is read as CSV. A
    // header alone is a table without rows, but a file with no header row, or with a byte that is
    // not UTF-8, is no table. In a list of objects the first object fixes the columns in sorted
    // order: the second one lacks b, which becomes empty text, and its c is dropped.
    const std::vector<Case> cases{
        {"data/x.csv", "h1,h2\n", PresentationTableData{{"h1", "h2"}, {}}},
        {"x.txt", "h\n1\n", PresentationTableData{{"h"}, {{"1"}}}},
        {"x.csv", "", std::nullopt},
        {"x.csv", "\n\n", std::nullopt},
        {"x.csv", "a\xff\n", std::nullopt},
        {"x.JSON", R"({"columns":["a"],"rows":[[1,"s",true,null]]})",
         PresentationTableData{{"a"}, {{"1", "s", "1", "null"}}}},
        {"x.json", R"([{"b":1,"a":2},{"a":3,"c":4}])",
         PresentationTableData{{"a", "b"}, {{"2", "1"}, {"3", ""}}}},
        {"x.json", R"({"columns":["a"],"rows":[]})", PresentationTableData{{"a"}, {}}},
        {"x.json", "[]", std::nullopt},
        {"x.json", "{}", std::nullopt},
        {"x.json", R"({"columns":[1],"rows":[]})", std::nullopt},
        {"x.json", R"({"columns":["a"],"rows":[1]})", std::nullopt},
        {"x.json", R"([{"a":1},2])", std::nullopt},
        {"x.json", "12", std::nullopt},
        {"x.json", "\"text\"", std::nullopt},
        {"x.json", "{", std::nullopt},
        {"x.json", std::string(300, '[') + std::string(300, ']'), std::nullopt},
        // Read a row at a time, as the whole document reads: the last of a member named twice,
        // the rows before the columns, values in their compact form; a fault after rows that
        // read well, or after the value, leaves no table.
        {"x.json", R"({"rows":[[1]],"columns":["a"],"rows":[[1.50,{"b":[true]}],[]]})",
         PresentationTableData{{"a"}, {{"1.5", R"({"b":[true]})"}, {}}}},
        {"x.json", R"({"columns":["a"],"rows":[["1"],2]})", std::nullopt},
        {"x.json", R"({"columns":["a"],"rows":[["1"]]} x)", std::nullopt},
        {"x.json", R"([{"a":1},{"a":2},3])", std::nullopt},
        {"x.json", R"([{"a":1,"a":2}] [])", std::nullopt},
        {"x.json", R"([{"a":1,"a":2}])", PresentationTableData{{"a"}, {{"2"}}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PresentationTableData::parse(asBytes(c.bytes), c.path), c.data) << c.bytes;
}

TEST(PresentationData, ColumnsScenariosSeriesAndHighlights) {
    PresentationTableData data{{"name", "scenario", "v"},
                               {{"a", "base", "1"}, {"b", "base", "2"}, {"c", "high", "3"}, {"d"}}};
    // The row {"d"} has no third cell, so empty text fills its place and the result keeps one
    // entry per row.
    EXPECT_EQ(data.column("v"), (std::vector<std::string>{"1", "2", "3", ""}));
    EXPECT_FALSE(data.column("w"));

    PresentationChart chart;
    // The scenario field names a column, not a value.
    chart.scenario = "scenario";
    EXPECT_EQ(chart.scenarios(data), (std::vector<std::string>{"base", "high", ""}));
    // With no stored choice the first row's scenario applies: "base" matches two of the four rows.
    EXPECT_EQ(chart.rows(data, "s", {}).rows.size(), 2u);
    EXPECT_EQ(chart.rows(data, "s", {{"s/scenario", "high"}}).rows, (Rows{{"c", "high", "3"}}));
    // A choice that matches nothing empties the rows but keeps the header, whereas a scenario
    // column absent from the table turns the filter off.
    PresentationTableData none = chart.rows(data, "s", {{"s/scenario", "other"}});
    EXPECT_TRUE(none.rows.empty());
    EXPECT_EQ(none.columns, data.columns);
    chart.scenario = "missing";
    EXPECT_EQ(chart.rows(data, "s", {}), data);

    // A first row too short for the scenario column makes the empty text the default scenario.
    PresentationChart shortFirst;
    shortFirst.scenario = "s";
    PresentationTableData ragged{{"x", "s"}, {{"1"}, {"2", "a"}, {"3", ""}}};
    // The row {"1"} supplies the default yet is left out itself, since it has no cell to compare.
    EXPECT_EQ(shortFirst.rows(ragged, "k", {}).rows, (Rows{{"3", ""}}));

    // Only the exact value "off" hides a series, and the order of the input is kept.
    EXPECT_EQ(PresentationChart::visibleSeries({"b", "a", "c"}, "s",
                                               {{"s/series/a", "off"}, {"s/series/c", "OFF"}}),
              (std::vector<std::string>{"b", "c"}));

    PresentationDiagram diagram;
    diagram.highlight = {"x"};
    struct Case {
        std::optional<std::string> value;
        std::vector<std::string> nodes;
    };
    // A stored value replaces the diagram's own list. It is split at commas without trimming, so
    // "a, b" yields " b", and empty pieces are dropped.
    for (const Case& c : std::vector<Case>{
             {std::nullopt, {"x"}}, {"a, b", {"a", " b"}}, {",,", {}}, {"none", {}}}) {
        corvane::core::PresentationShowValues values;
        if (c.value) values["d/highlight"] = *c.value;
        EXPECT_EQ(diagram.highlighted("d", values), c.nodes);
    }
}

TEST(PresentationData, LevelsIgnoreArrowsThatCloseCycles) {
    auto diagramOf = [](std::vector<std::string> ids,
                        std::vector<std::pair<std::string, std::string>> arrows) {
        PresentationDiagram diagram;
        for (std::string& id : ids)
            diagram.nodes.push_back({id, id});
        for (auto& [from, to] : arrows)
            diagram.edges.push_back({from, to, std::nullopt});
        return diagram;
    };
    using Levels = std::map<std::string, std::int64_t>;
    // A level is the longest path from a start node: the direct arrow from a would put c on 1, but
    // the way through b puts it on 2.
    EXPECT_EQ(diagramOf({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}, {"a", "c"}}).levels(),
              (Levels{{"a", 0}, {"b", 1}, {"c", 2}}));
    EXPECT_EQ(diagramOf({"a", "b"}, {{"a", "b"}, {"b", "a"}}).levels(),
              (Levels{{"a", 0}, {"b", 1}}));
    EXPECT_EQ(diagramOf({"a", "b"}, {{"a", "a"}}).levels(), (Levels{{"a", 0}, {"b", 0}}));

    // A long chain is walked without recursion.
    PresentationDiagram chain;
    const int count = 200000;
    for (int i = 0; i < count; ++i) {
        chain.nodes.push_back({std::to_string(i), ""});
        if (i > 0) chain.edges.push_back({std::to_string(i - 1), std::to_string(i), std::nullopt});
    }
    // One nested call per node would go 200000 deep here and could exhaust the stack.
    EXPECT_EQ(chain.levels().at(std::to_string(count - 1)), count - 1);
}

TEST(PresentationData, JsonForms) {
    auto metric = json::decode<PresentationMetric>(R"({"value":"5","unit":null})");
    EXPECT_EQ(metric.value, "5");
    EXPECT_FALSE(metric.unit);
    EXPECT_EQ(json::encode(metric), R"({"value":"5"})");
    // The value is required and must be a string in this form, while a metric block inside a deck
    // also takes a number.
    EXPECT_FALSE(json::tryDecode<PresentationMetric>(R"({"unit":"%"})"));
    EXPECT_FALSE(json::tryDecode<PresentationMetric>(R"({"value":5})"));

    auto table = json::decode<PresentationTableData>(R"({"columns":["a"],"rows":[["1"]]})");
    EXPECT_EQ(json::encode(table), R"({"columns":["a"],"rows":[["1"]]})");
    EXPECT_FALSE(json::tryDecode<PresentationTableData>(R"({"columns":["a"]})"));

    PresentationIssue issue;
    issue.severity = PresentationIssue::Severity::warning;
    issue.code = "c";
    issue.message = "m";
    EXPECT_EQ(json::encode(issue), R"({"severity":"warning","code":"c","message":"m"})");
    issue.slideID = "s";
    issue.line = 3;
    EXPECT_EQ(json::decode<PresentationIssue>(json::encode(issue)), issue);
    // An explicit null reads the same as a missing member, but an unknown severity fails the whole
    // decode.
    EXPECT_EQ(json::decode<PresentationIssue>(
                  R"({"severity":"error","code":"c","message":"m","slideID":null,"line":null})")
                  .line,
              std::nullopt);
    EXPECT_FALSE(
        json::tryDecode<PresentationIssue>(R"({"severity":"fatal","code":"c","message":"m"})"));
    EXPECT_EQ(json::fromRawText<PresentationChart::Style>("Line"), std::nullopt);
}

}  // namespace
