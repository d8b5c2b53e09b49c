#include "corvane/presentations/slide_chart.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "corvane/core/decimal_number.hpp"
#include "corvane/platform/files.hpp"
#include "slide_test_support.hpp"

namespace corvane::presentations {
namespace {

using core::PresentationChart;
using core::PresentationTableData;
using Mark = SlideChart::Plot::Mark;

constexpr std::uint32_t accentPixel = 0xFF4AA3FF;  // the technical theme, opaque
constexpr std::uint32_t mutedPixel = 0xFF8B949E;

const PresentationTableData quarters{{"quarter", "revenue", "cost", "region"},
                                     {{"Q1", "10", "4", "north"},
                                      {"Q2", "n/a", "5", "north"},
                                      {"Q1", "7", "3", "south"},
                                      {"Q3", "12"}}};

PresentationChart byRegion() {
    PresentationChart chart;
    chart.x = "quarter";
    chart.scenario = "region";
    return chart;
}

TEST(SlideChartPlot, PicksRowsSeriesAndTheCellsThatAreNumbers) {
    PresentationChart twoSeries = byRegion();
    PresentationChart named = byRegion();
    named.y = {"cost", "profit"};
    PresentationChart noX;
    PresentationChart plain;
    plain.x = "quarter";
    plain.y = {"revenue"};
    const struct {
        const char* name;
        PresentationChart chart;
        core::PresentationShowValues values;
        SlideChart::Plot expected;
    } cases[] = {
        {"without y: every column but the label and scenario columns, first scenario",
         twoSeries,
         {},
         {{"Q1", "Q2"},  // Q3's row is too short to be in the north
          {"revenue", "cost"},
          {"revenue", "cost"},
          {{0, 0, 10}, {0, 1, 4}, {1, 1, 5}}}},
        {"the show's scenario and a series off: still two in the list",
         twoSeries,
         {{"s1/scenario", "south"}, {"s1/series/cost", "off"}},
         {{"Q1"}, {"revenue", "cost"}, {"revenue"}, {{0, 0, 7}}}},
        {"a series named but missing keeps its place and draws nothing",
         named,
         {},
         {{"Q1", "Q2"}, {"cost", "profit"}, {"cost", "profit"}, {{0, 0, 4}, {1, 0, 5}}}},
        {"no x: the first column labels, even the scenario's; a label seen again is its category",
         noX,
         {},
         {{"Q1", "Q2", "Q3"},
          {"revenue", "cost", "region"},
          {"revenue", "cost", "region"},
          {{0, 0, 10}, {0, 0, 7}, {2, 0, 12}, {0, 1, 4}, {1, 1, 5}, {0, 1, 3}}}},
        {"one series: no legend",
         plain,
         {},
         {{"Q1", "Q2", "Q3"}, {"revenue"}, {"revenue"}, {{0, 0, 10}, {0, 0, 7}, {2, 0, 12}}}},
    };
    for (const auto& c : cases) {
        const auto plot = SlideChart{c.chart, &quarters, "s1", c.values}.plot();
        ASSERT_TRUE(plot) << c.name;
        EXPECT_EQ(*plot, c.expected) << c.name;
        EXPECT_EQ(plot->legend(), c.expected.series.size() > 1) << c.name;
    }
    const PresentationTableData empty;
    EXPECT_FALSE((SlideChart{plain, nullptr, "s1", {}}.plot()));
    EXPECT_FALSE((SlideChart{noX, &empty, "s1", {}}.plot()));
}

TEST(SlideChartPlot, DrawsTheValuesDeckValidationCountsAsNumbers) {
    PresentationChart chart;
    chart.y = {"v"};
    const struct {
        const char* cell;
        std::optional<double> value;
    } cases[] = {{"1.5", 1.5},          {"-2e3", -2000},       {"+.5", 0.5},
                 {"inf", std::nullopt}, {"nan", std::nullopt}, {"0x10", std::nullopt},
                 {" 1", std::nullopt},  {"", std::nullopt},    {"1e400", std::nullopt}};
    for (const auto& c : cases) {
        const PresentationTableData one{{"x", "v"}, {{"a", c.cell}}};
        const auto plot = SlideChart{chart, &one, "s", {}}.plot();
        ASSERT_TRUE(plot);
        if (c.value) {
            EXPECT_EQ(plot->marks, (std::vector<Mark>{{0, 0, *c.value}})) << c.cell;
        } else {
            EXPECT_TRUE(plot->marks.empty()) << c.cell;
        }
        // What the chart draws is what validation counts; only 1e400 is a number off the axis.
        EXPECT_EQ(core::isDecimalNumber(c.cell),
                  c.value.has_value() || c.cell == std::string("1e400"))
            << c.cell;
    }
}

TEST(SlideChartColor, ThemeColoursFirstThenOurPalette) {
    const SlideEnvironment environment;
    const auto& colors = environment.style.theme.colors;
    EXPECT_EQ(SlideChart::seriesColor(environment, 0), SlideStyle::color(colors.accent));
    EXPECT_EQ(SlideChart::seriesColor(environment, 1), SlideStyle::color(colors.muted));
    EXPECT_EQ(SlideChart::seriesColor(environment, 2), SlideStyle::color(colors.text));
    EXPECT_NE(SlideChart::seriesColor(environment, 3), SlideChart::seriesColor(environment, 2));
    EXPECT_NE(SlideChart::seriesColor(environment, 3), SlideChart::seriesColor(environment, 4));
}

// The longest vertical run of one opaque colour in any column: a bar, not a legend dot.
struct ColorRun {
    int x = -1, top = 0, bottom = 0;  // bottom is one past the last row
    int length() const { return bottom - top; }
};
ColorRun longestRun(const testing::Pixels& pixels, std::uint32_t color, int onlyColumn = -1) {
    ColorRun best;
    for (int x = onlyColumn < 0 ? 0 : onlyColumn;
         x < (onlyColumn < 0 ? pixels.width() : onlyColumn + 1); ++x) {
        for (int y = 0; y < pixels.height();) {
            if (pixels.at(x, y) != color) {
                ++y;
                continue;
            }
            const int top = y;
            while (y < pixels.height() && pixels.at(x, y) == color)
                ++y;
            if (y - top > best.length()) best = {x, top, y};
        }
    }
    return best;
}
bool anyPixel(const testing::Pixels& pixels, std::uint32_t color) {
    for (int y = 0; y < pixels.height(); ++y)
        for (int x = 0; x < pixels.width(); ++x)
            if (pixels.at(x, y) == color) return true;
    return false;
}

testing::Pixels drawnChart(const PresentationChart& chart, const PresentationTableData& data,
                           core::PresentationShowValues values = {}) {
    auto node = SlideChart{chart, &data, "s1", std::move(values)}.node(SlideEnvironment{});
    return testing::paint(*node, {600, 500});
}

TEST(SlideChartView, StacksBarsAndAreasFromTheTopOfTheSeriesBelow) {
    const PresentationTableData data{{"x", "revenue", "cost"},
                                     {{"Q1", "20", "10"}, {"Q2", "20", "10"}}};
    for (const auto style : {PresentationChart::Style::bar, PresentationChart::Style::area}) {
        PresentationChart chart;
        chart.style = style;
        const auto pixels = drawnChart(chart, data);
        const ColorRun revenue = longestRun(pixels, accentPixel);
        ASSERT_GT(revenue.length(), 100);
        const ColorRun cost = longestRun(pixels, mutedPixel, revenue.x);
        // Cost sits right on top of revenue, half as tall.
        EXPECT_NEAR(cost.bottom, revenue.top, 1);
        EXPECT_NEAR(cost.length() * 2, revenue.length(), 3);
    }
}

TEST(SlideChartView, ColoursFollowTheWholeSeriesListAndTheLegendShowsHiddenOnes) {
    PresentationChart chart = byRegion();
    const auto both = drawnChart(chart, quarters);
    EXPECT_GT(longestRun(both, accentPixel).length(), 100);
    EXPECT_GT(longestRun(both, mutedPixel).length(), 50);

    // Cost off: revenue stays accentPixel; the legend keeps cost's mutedPixel dot, so mutedPixel is
    // still there, but only as a dot.
    const auto revenueOnly = drawnChart(chart, quarters, {{"s1/series/cost", "off"}});
    EXPECT_GT(longestRun(revenueOnly, accentPixel).length(), 100);
    EXPECT_TRUE(anyPixel(revenueOnly, mutedPixel));
    EXPECT_LT(longestRun(revenueOnly, mutedPixel).length(), 30);

    // One series: no legend, so nothing mutedPixel at all.
    chart.y = {"revenue"};
    const auto single = drawnChart(chart, quarters);
    EXPECT_GT(longestRun(single, accentPixel).length(), 100);
    EXPECT_FALSE(anyPixel(single, mutedPixel));

    // "n/a" in every cell: axes but no bar.
    const auto none = drawnChart(chart, {{"quarter", "revenue"}, {{"Q1", "n/a"}, {"Q2", "inf"}}});
    EXPECT_TRUE(testing::inkedBounds(none));
    EXPECT_LT(longestRun(none, accentPixel).length(), 30);
}

TEST(SlideChartView, TitleAboveTheChartOrTheMissingNotice) {
    const SlideEnvironment environment;
    const SlideStyle& style = environment.style;
    TextOptions caption{style.font(style.theme.fonts.caption, 1)};
    const double titleHeight = layOut(*text("Sales", caption), {}).height;
    const double noticeHeight = layOut(*text("Chart data is missing", caption), {}).height;

    PresentationChart chart;
    chart.title = "Sales";
    const auto missing = SlideChart{chart, nullptr, "s1", {}}.node(environment);
    EXPECT_NEAR(layOut(*missing, {}).height, titleHeight + 12 + noticeHeight, 0.01);
    const PresentationTableData empty;
    const auto noColumns = SlideChart{chart, &empty, "s1", {}}.node(environment);
    EXPECT_NEAR(layOut(*noColumns, {}).height, titleHeight + 12 + noticeHeight, 0.01);

    // The chart is at least unit × 360 tall, and takes more when offered.
    const PresentationTableData data{{"x", "v"}, {{"a", "1"}}};
    const auto small = SlideChart{chart, &data, "s1", {}}.node(environment);
    EXPECT_NEAR(layOut(*small, {SlideProposal{800, std::nullopt}}).height, titleHeight + 12 + 360,
                0.01);
    EXPECT_NEAR(layOut(*small, {SlideProposal{800, 900}}).height, 900, 0.01);
    chart.title.reset();
    SlideEnvironment half;
    half.style.unit = 0.5;
    EXPECT_NEAR(
        layOut(*SlideChart{chart, &data, "s1", {}}.node(half), {SlideProposal{800, std::nullopt}})
            .height,
        180, 0.01);
}

// `rows` rows of a day label and two series: a slow triangle wave with a fast saw on it, and
// a slower saw.
PresentationTableData denseDays(std::size_t rows) {
    PresentationTableData data{{"day", "load", "spare"}, {}};
    data.rows.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        const long wave = std::labs(static_cast<long>(i % 2000) - 1000) / 20;
        char day[24];
        std::snprintf(day, sizeof day, "d%06zu", i);
        data.rows.push_back({day, std::to_string(10 + wave + static_cast<long>(i % 17)),
                             std::to_string(i / 50 % 23)});
    }
    return data;
}

std::string styleName(PresentationChart::Style style) {
    for (const auto& [value, name] : core::jsonEnumValues(style))
        if (value == style) return std::string(name);
    return {};
}

// Ten thousand points of each style, as large as a wide slide shows a chart, draw exactly the
// pixels they drew before marks were reduced to what the pixels show (tests/golden holds them).
TEST(SlideChartScale, TenThousandPointsDrawThePixelsTheyAlwaysDrew) {
    for (const auto style : PresentationChart::allStyles) {
        const std::string name = "chart-10000-" + styleName(style) + ".png";
        PresentationChart chart;
        chart.style = style;
        const PresentationTableData days = denseDays(10'000);
        auto node = SlideChart{chart, &days, "s1", {}}.node(SlideEnvironment{});
        const testing::Pixels drawn = testing::paint(*node, {1728, 720});
        std::ifstream file("tests/golden/" + name, std::ios::binary);
        const Bytes stored{std::istreambuf_iterator<char>(file), {}};
        const testing::Pixels golden = testing::readPng(stored);
        long differing = -1;  // the golden is missing or another size
        if (cairo_surface_status(golden.surface.get()) == CAIRO_STATUS_SUCCESS &&
            golden.width() == drawn.width() && golden.height() == drawn.height()) {
            differing = 0;
            for (int y = 0; y < drawn.height(); ++y)
                for (int x = 0; x < drawn.width(); ++x)
                    differing += drawn.at(x, y) != golden.at(x, y);
        }
        if (differing) {
            const auto actual = std::filesystem::temp_directory_path() / name;
            files::writeFileAtomically(actual, testing::pngBytes(drawn));
            ADD_FAILURE() << name << ": " << differing << " pixels differ; drawn: " << actual;
        }
    }
}

// How much of the pixel the accent covers, over a transparent surface: its blue stands out from
// its red where the grid lines' and labels' whites do not.
double accentCoverage(const testing::Pixels& pixels, int x, int y) {
    const std::uint32_t word = pixels.at(x, y);
    const double red = (word >> 16) & 0xFF, blue = word & 0xFF;
    return std::max(0.0, (blue - red) / (0xFF - 0x4A));
}

// Far more marks than pixel columns: each column still shows its series' extremes. The values
// run 95, 100, 95, 90, 95 over and over, so a drawing that keeps a sample of the marks, their mean,
// or each column's first and last, loses the 100s or the 90s; and a single 100 among values
// below 7 still reaches the top.
TEST(SlideChartScale, DenseSeriesShowEachColumnsExtremes) {
    const auto table = [](auto value) {
        PresentationTableData data{{"n", "v"}, {}};
        for (std::size_t i = 0; i < 200'000; ++i)
            data.rows.push_back({std::to_string(i), std::to_string(value(i))});
        return data;
    };
    const PresentationTableData teeth = table([](std::size_t i) {
        return std::array{95, 100, 95, 90, 95}[i % 5];
    });
    const PresentationTableData spike =
        table([](std::size_t i) { return i == 123'457 ? 100 : static_cast<int>(i % 7); });

    // The plot spans what the bars fill: from 100 at the top to 0 at the bottom.
    const testing::Pixels bars = drawnChart(PresentationChart{}, teeth);
    int left = bars.width(), right = -1, top = bars.height(), bottom = -1;
    for (int y = 0; y < bars.height(); ++y)
        for (int x = 0; x < bars.width(); ++x)
            if (bars.at(x, y) == accentPixel) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    ASSERT_GT(right - left, 400);
    ASSERT_GT(bottom - top, 200);
    const auto rowOf = [&](double value) {
        return top + static_cast<int>((bottom - top) * (100 - value) / 100);
    };

    for (const auto style : PresentationChart::allStyles) {
        PresentationChart chart;
        chart.style = style;
        const testing::Pixels drawn = drawnChart(chart, teeth);
        const auto most = [&](int x, int from, int to) {
            double found = 0;
            for (int y = std::max(from, 0); y <= to; ++y)
                found = std::max(found, accentCoverage(drawn, x, y));
            return found;
        };
        // An area's teeth are slivers at their tips, drawn in full or not: some of the pixel.
        int highMissing = 0, lowMissing = 0;
        for (int x = left + 10; x <= right - 10; ++x) {
            highMissing += most(x, rowOf(100) - 2, rowOf(99)) < 0.02;
            lowMissing += most(x, rowOf(91), rowOf(89)) < 0.5;
        }
        EXPECT_EQ(highMissing, 0) << styleName(style) << ": columns without the 100s";
        EXPECT_EQ(lowMissing, 0) << styleName(style) << ": columns without the 90s";

        // A lone spike in an area is a sliver far thinner than a pixel however it is drawn.
        if (style == PresentationChart::Style::area) continue;
        const testing::Pixels one = drawnChart(chart, spike);
        bool reaches = false;
        for (int x = left; x <= right && !reaches; ++x)
            reaches = accentCoverage(one, x, rowOf(99)) > 0.5;
        EXPECT_TRUE(reaches) << styleName(style) << ": the spike is lost";
    }
}

}  // namespace
}  // namespace corvane::presentations
