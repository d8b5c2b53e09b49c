#include "corvane/presentations/slide_chart.hpp"

#include <cairo-pdf.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/core/decimal_number.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/presentations/slide_assets.hpp"
#include "corvane/presentations/slide_pdf_pages.hpp"
#include "corvane/presentations/slide_rendering.hpp"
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

// Labels seen again after many others, texts of every length and one that is empty: each row's
// mark has the category of its label's first appearance, as a map of the labels seen counts them.
TEST(SlideChartPlot, ManyLabelsSeenAgainKeepTheirFirstCategory) {
    PresentationTableData table{{"day", "load"}, {}};
    for (int i = 0; i < 20000; ++i) {
        const int label = i * 7919 % 4099;
        table.rows.push_back({label == 0 ? ""
                                         : std::string(static_cast<std::size_t>(label % 23), 'x') +
                                               std::to_string(label),
                              std::to_string(i)});
    }
    std::map<std::string, std::size_t> firstSeen;
    SlideChart::Plot expected{{}, {"load"}, {"load"}, {}};
    for (std::size_t row = 0; row < table.rows.size(); ++row) {
        const auto [found, added] =
            firstSeen.try_emplace(table.rows[row][0], expected.categories.size());
        if (added) expected.categories.push_back(table.rows[row][0]);
        expected.marks.push_back({found->second, 0, static_cast<double>(row)});
    }
    ASSERT_EQ(expected.categories.size(), 4099u);
    PresentationChart chart;
    chart.x = "day";
    const auto plot = SlideChart{chart, &table, "s1", {}}.plot();
    ASSERT_TRUE(plot);
    EXPECT_EQ(*plot, expected);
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

// The x axis of 36 monthly categories, as wide as a slide gives a chart and as narrow as a
// column, and a single label longer than its chart: evenly spaced labels from the first, none
// overlapping another or reaching past the plot, at least half as many as would fill the axis
// with the widest label end to end; and the pixels under the plot show those labels only.
TEST(SlideChartAxis, LabelsEvenlySpacedFromTheFirstNeverOverlapOrLeaveThePlot) {
    PresentationTableData monthly{{"month", "sales"}, {}};
    const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int year = 2022; year <= 2024; ++year)
        for (int month = 0; month < 12; ++month)
            monthly.rows.push_back({std::string(months[month]) + " " + std::to_string(year),
                                    std::to_string(10 + (year * 12 + month) * 7 % 13)});
    const PresentationTableData longName{
        {"what", "v"}, {{"A category name far longer than any narrow chart can hold", "3"}}};
    const struct {
        const char* name;
        const PresentationTableData& data;
        Size size;
    } cases[] = {
        {"36 months on a slide", monthly, {1728, 720}},
        {"36 months in a column", monthly, {600, 400}},
        {"one long label", longName, {300, 300}},
    };
    const SlideEnvironment environment;
    TextOptions caption{environment.style.font(environment.style.theme.fonts.caption, 1)};
    constexpr double margin = 100;  // blank room beside the chart, where no label may reach
    for (const auto& c : cases) {
        const SlideChart chart{PresentationChart{}, &c.data, "s1", {}};
        const auto layout = chart.layout(environment, Rect({margin, 0}, c.size));
        ASSERT_TRUE(layout) << c.name;
        const Rect plot = layout->plot;
        const auto& labels = layout->xLabels;
        double widest = 0;
        for (const auto& row : c.data.rows)
            widest = std::max(widest, layOut(*text(row[0], caption), {}).width);
        const auto atLeast = static_cast<std::size_t>(
            std::max(1.0, std::floor(plot.size.width / (2 * std::min(widest, plot.size.width)))));
        ASSERT_GE(labels.size(), atLeast) << c.name;
        EXPECT_EQ(labels.front().category, 0u) << c.name;
        for (std::size_t i = 0; i < labels.size(); ++i) {
            const Rect& box = labels[i].box;
            EXPECT_GE(box.minX(), plot.minX()) << c.name << " label " << i;
            EXPECT_LE(box.maxX(), plot.maxX()) << c.name << " label " << i;
            if (i >= 2) {
                EXPECT_EQ(labels[i].category - labels[i - 1].category,
                          labels[1].category - labels[0].category)
                    << c.name << " label " << i;
            }
            for (std::size_t j = 0; j < i; ++j) {
                const Rect& other = labels[j].box;
                EXPECT_FALSE(box.minX() < other.maxX() && other.minX() < box.maxX() &&
                             box.minY() < other.maxY() && other.minY() < box.maxY())
                    << c.name << ": labels " << j << " and " << i << " overlap";
            }
        }

        // Under the plot each box holds its label's ink, and nothing else is inked: not beside
        // the plot, nor up to where the y axis labels begin on its right, nor between the boxes
        // (but for what a glyph such as the hook of a J reaches past its box).
        auto node = padding(chart.node(environment), {0, margin, 0, margin});
        const testing::Pixels pixels =
            testing::paint(*node, {c.size.width + 2 * margin, c.size.height});
        const Rect strip = labels.front().box;
        const auto nearBox = [&](int x) {
            if (x < plot.minX() || x >= plot.maxX()) return false;
            for (const auto& label : labels)
                if (x >= label.box.minX() - 3 && x < label.box.maxX() + 3) return true;
            return false;
        };
        std::vector<double> boxInk(labels.size());
        int strayInk = 0;
        for (int y = static_cast<int>(strip.minY()); y < static_cast<int>(strip.maxY()); ++y) {
            for (int x = 0; x < static_cast<int>(plot.maxX() + 12); ++x) {
                const double alpha = pixels.alpha(x, y);
                if (!nearBox(x)) {
                    strayInk += alpha > 0.1;
                    continue;
                }
                for (std::size_t i = 0; i < labels.size(); ++i)
                    if (x >= labels[i].box.minX() && x < labels[i].box.maxX())
                        boxInk[i] = std::max(boxInk[i], alpha);
            }
        }
        EXPECT_EQ(strayInk, 0) << c.name << ": ink under the plot outside the label boxes";
        for (std::size_t i = 0; i < labels.size(); ++i)
            EXPECT_GT(boxInk[i], 0.5) << c.name << ": label " << i << " is not drawn";
    }
}

// Ten thousand points of each style, as large as a wide slide shows a chart, draw exactly the
// pixels they drew before marks were reduced to what the pixels show (tests/golden holds them).
// Only the x axis labels' rows differ: those labels ran into one another then.
TEST(SlideChartScale, TenThousandPointsDrawThePixelsTheyAlwaysDrew) {
    const Size size{1728, 720};
    for (const auto style : PresentationChart::allStyles) {
        const std::string name = "chart-10000-" + styleName(style) + ".png";
        PresentationChart chart;
        chart.style = style;
        const PresentationTableData days = denseDays(10'000);
        const SlideChart drawer{chart, &days, "s1", {}};
        auto node = drawer.node(SlideEnvironment{});
        const testing::Pixels drawn = testing::paint(*node, {size.width, size.height});
        const auto layout = drawer.layout(SlideEnvironment{}, Rect({0, 0}, size));
        ASSERT_TRUE(layout);
        ASSERT_FALSE(layout->xLabels.empty());
        const Rect labels = layout->xLabels.front().box;
        const int labelsTop = static_cast<int>(std::floor(labels.origin.y)) - 1;
        const int labelsBottom = static_cast<int>(std::ceil(labels.origin.y + labels.size.height));

        std::ifstream file("tests/golden/" + name, std::ios::binary);
        const Bytes stored{std::istreambuf_iterator<char>(file), {}};
        const testing::Pixels golden = testing::readPng(stored);
        long differing = -1;  // the golden is missing or another size
        if (cairo_surface_status(golden.surface.get()) == CAIRO_STATUS_SUCCESS &&
            golden.width() == drawn.width() && golden.height() == drawn.height()) {
            differing = 0;
            for (int y = 0; y < drawn.height(); ++y) {
                if (y >= labelsTop && y <= labelsBottom) continue;
                for (int x = 0; x < drawn.width(); ++x)
                    differing += drawn.at(x, y) != golden.at(x, y);
            }
        }
        if (differing) {
            const auto actual = std::filesystem::temp_directory_path() / name;
            files::writeFileAtomically(actual, testing::pngBytes(drawn));
            ADD_FAILURE() << name << ": " << differing << " pixels differ; drawn: " << actual;
        }
    }
}

// `rows` rows of a day label and two noisy series from a fixed generator: one anywhere from 0 to
// 1000, one from 400 to 600, so that dots fall everywhere, on the plot's edges too, and hide one
// another.
PresentationTableData noisyDays(std::size_t rows) {
    PresentationTableData data{{"day", "load", "spare"}, {}};
    data.rows.reserve(rows);
    std::uint32_t state = 12345;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (std::size_t i = 0; i < rows; ++i) {
        char day[24];
        std::snprintf(day, sizeof day, "d%06zu", i);
        const std::uint32_t load = next() % 1001, spare = 400 + next() % 201;
        data.rows.push_back({day, std::to_string(load), std::to_string(spare)});
    }
    return data;
}

// A node painted into pixels through a surface that counts the fills and masks it is asked for
// (a dot is painted by one or the other), and into a PDF when one is asked for.
struct CountedPaint {
    testing::Pixels pixels;
    int fills = 0;
    Bytes pdf;
};
// The node laid out for `size` and painted into pixels `scale` times as fine (through the
// surface's device scale), with the drawing shifted by `shift` pixels and, when `mirrored`, its
// left and right swapped, and clipped to `clip` (in pixels) when there is one; or, for a PDF,
// scaled by `scale` into the PDF's points and into as many pixels.
CountedPaint countedPaint(SlideNode& node, Size size, double scale, bool pdf, Point shift = {},
                          bool mirrored = false, std::optional<Rect> clip = std::nullopt) {
    const Size laidOut = layOut(node, SlideProposal{size.width, size.height});
    CountedPaint out;
    const double width = std::ceil(laidOut.width * scale + 1),
                 height = std::ceil(laidOut.height * scale + 1);
    out.pixels = testing::blankPixels(static_cast<int>(width), static_cast<int>(height));
    cairo_surface_t* observer =
        cairo_surface_create_observer(out.pixels.surface.get(), CAIRO_SURFACE_OBSERVER_NORMAL);
    const auto counted = [](cairo_surface_t*, cairo_surface_t*, void* fills) {
        ++*static_cast<int*>(fills);
    };
    cairo_surface_observer_add_fill_callback(observer, counted, &out.fills);
    cairo_surface_observer_add_mask_callback(observer, counted, &out.fills);
    if (!pdf) cairo_surface_set_device_scale(observer, scale, scale);
    cairo_t* cr = cairo_create(observer);
    if (clip) {
        cairo_rectangle(cr, clip->origin.x / scale, clip->origin.y / scale,
                        clip->size.width / scale, clip->size.height / scale);
        cairo_clip(cr);
    }
    if (pdf) cairo_scale(cr, scale, scale);
    if (mirrored) {
        cairo_translate(cr, width / scale, 0);
        cairo_scale(cr, -1, 1);
    }
    cairo_translate(cr, shift.x / scale, shift.y / scale);
    node.paint(cr);
    cairo_destroy(cr);
    cairo_surface_finish(observer);
    cairo_surface_destroy(observer);
    cairo_surface_flush(out.pixels.surface.get());
    if (pdf) {
        cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(
            [](void* bytes, const unsigned char* data, unsigned int length) {
                auto& to = *static_cast<Bytes*>(bytes);
                to.insert(to.end(), data, data + length);
                return CAIRO_STATUS_SUCCESS;
            },
            &out.pdf, width, height);
        cairo_t* page = cairo_create(surface);
        cairo_scale(page, scale, scale);
        node.paint(page);
        cairo_destroy(page);
        cairo_surface_finish(surface);
        cairo_surface_destroy(surface);
    }
    return out;
}

// Pixels that differ between two drawings of one size, and the most any channel of one differs.
struct Difference {
    long pixels = 0;
    int mostSteps = 0;
};
Difference difference(const testing::Pixels& a, const testing::Pixels& b) {
    Difference found;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const std::uint32_t one = a.at(x, y), other = b.at(x, y);
            if (one == other) continue;
            ++found.pixels;
            for (int shift = 0; shift < 32; shift += 8)
                found.mostSteps =
                    std::max(found.mostSteps, std::abs(static_cast<int>((one >> shift) & 0xFF) -
                                                       static_cast<int>((other >> shift) & 0xFF)));
        }
    }
    return found;
}

// Noisy points far denser than the plot's pixel columns, drawn leaving out dots and drawn with
// every dot, compared pixel by pixel: many dots are left out, and the drawings differ only where
// the edge of a left-out dot would have crossed a pixel that dots cover, which Cairo's rounding
// moved by one step of a channel: at most one pixel for each dot left out. Translucent dots
// change what they are painted over again: every one is drawn. On a PDF, drawn by poppler at
// 72 and 144 dpi, the same holds.
TEST(SlideChartScale, DenseNoisyPointsLeaveOutDotsThatAddNothingVisible) {
    PresentationChart chart;
    chart.style = PresentationChart::Style::point;
    SlideEnvironment translucent;
    // The primary colour stands in for colours that are none.
    translucent.style.theme.colors.accent = translucent.style.theme.colors.muted = "none";
    translucent.primary = {0.2, 0.4, 0.9, 0.5};
    const struct {
        const char* name;
        std::size_t points;
        SlideEnvironment environment;
        double scale;
        bool pdf;
        Point shift;
        bool translucent;
        bool mirrored = false;
        std::optional<Rect> clip = std::nullopt;
    } cases[] = {
        {"pixels", 10'000, {}, 1, false, {}, false},
        {"pixels twice as fine, the plot's edges within pixels",
         10'000,
         {},
         2,
         false,
         {0.37, 0.61},
         false},
        {"pixels of a mirrored drawing", 10'000, {}, 1, false, {}, false, true},
        {"pixels clipped from outside through the plot's first column of pixels",
         10'000,
         {},
         1,
         false,
         {},
         false,
         false,
         Rect(0.5, 0, 600, 500)},
        {"translucent dots", 10'000, translucent, 1, false, {}, true},
        {"a PDF", 30'000, {}, 0.5, true, {}, false},
    };
    const Size size{600, 500};
    for (const auto& c : cases) {
        const PresentationTableData days = noisyDays(c.points);
        auto leaving = SlideChart{chart, &days, "s1", {}}.node(c.environment);
        auto every = SlideChart{chart, &days, "s1", {}, true}.node(c.environment);
        const CountedPaint left =
            countedPaint(*leaving, size, c.scale, c.pdf, c.shift, c.mirrored, c.clip);
        const CountedPaint all =
            countedPaint(*every, size, c.scale, c.pdf, c.shift, c.mirrored, c.clip);
        ASSERT_GT(all.fills, static_cast<int>(2 * c.points)) << c.name << ": every dot is drawn";
        const int leftOut = all.fills - left.fills;
        if (c.translucent) {
            EXPECT_EQ(leftOut, 0) << c.name;
        } else {
            EXPECT_GT(leftOut, static_cast<int>(c.points)) << c.name << ": too few dots left out";
        }
        std::vector<std::pair<testing::Pixels, testing::Pixels>> drawings;
        if (c.pdf) {
            const auto leftPdf = SlidePdfPages::open(left.pdf),
                       allPdf = SlidePdfPages::open(all.pdf);
            ASSERT_TRUE(leftPdf && allPdf) << c.name;
            const Size page = *leftPdf->size(0);
            for (const double dpi : {72.0, 144.0}) {
                const double scale = dpi / 72;
                const auto draw = [&](const SlidePdfPages& pages) {
                    const auto png = pages.png(0, scale, std::ceil(page.width * scale),
                                               std::ceil(page.height * scale), std::nullopt);
                    return png ? testing::readPng(*png) : testing::Pixels{};
                };
                drawings.emplace_back(draw(*leftPdf), draw(*allPdf));
            }
        } else {
            drawings.emplace_back(left.pixels, all.pixels);
        }
        for (const auto& [one, other] : drawings) {
            ASSERT_TRUE(one.surface && other.surface) << c.name;
            const Difference found = difference(one, other);
            EXPECT_LE(found.pixels, c.translucent ? 0 : leftOut) << c.name;
            EXPECT_LE(found.mostSteps, 1) << c.name;
        }
    }
}

// A million points in a deck's table file: the slide's preview and its PDF are drawn, with
// the marks on them, and the PDF holds what its pixels can show rather than a million marks:
// bars of a smooth wave, and points of noisy values, whose dots hide one another.
TEST(SlideChartScale, AMillionPointsDrawInThePreviewAndThePdf) {
    PresentationTableData wave{{"day", "load"}, {}};
    wave.rows.reserve(1'000'000);
    for (std::size_t i = 0; i < 1'000'000; ++i)
        wave.rows.push_back({"d" + std::to_string(i), std::to_string(10 + i % 2000 / 20)});
    PresentationTableData noise = noisyDays(1'000'000);
    for (auto& row : noise.rows)
        row.pop_back();  // one series
    noise.columns.pop_back();
    const struct {
        const char* name;
        PresentationChart::Style style;
        std::shared_ptr<const PresentationTableData> table;
        std::size_t mostPdfBytes;  // a bar a pixel column; some tens of thousands of dots
    } cases[] = {
        {"bars of a smooth wave", PresentationChart::Style::bar,
         std::make_shared<const PresentationTableData>(std::move(wave)), 1u << 20},
        {"points of noise", PresentationChart::Style::point,
         std::make_shared<const PresentationTableData>(std::move(noise)), 2u << 20},
    };
    const auto& theme = core::PresentationTheme::technical();
    for (const auto& c : cases) {
        SlideAssets assets;
        assets.tables["days.csv"] = c.table;
        PresentationChart chart;
        chart.style = c.style;
        chart.dataFile = "days.csv";
        core::PresentationBlock block;
        block.kind = chart;
        core::PresentationDeck deck = core::PresentationDeck::parse("---\ndeck: 1\n---\n");
        core::PresentationSlide slide;
        slide.id = "days";
        slide.blocks.push_back(block);
        deck.slides.push_back(slide);

        const auto png = SlideRendering::png(slide, theme, core::PresentationAspect::wide,
                                             everyStep, assets, 1920);
        ASSERT_TRUE(png) << c.name;
        const testing::Pixels preview = testing::readPng(*png);
        ASSERT_EQ(preview.width(), 1920) << c.name;
        const auto pdf = SlideRendering::pdf(deck, theme, assets);
        ASSERT_TRUE(pdf) << c.name;
        EXPECT_LT(pdf->size(), c.mostPdfBytes) << c.name;
        const auto pages = SlidePdfPages::open(*pdf);
        ASSERT_TRUE(pages) << c.name;
        const auto page = pages->png(0, 2, 1920, 1080, std::nullopt);
        ASSERT_TRUE(page) << c.name;
        const testing::Pixels printed = testing::readPng(*page);

        for (const testing::Pixels* drawn : {&preview, &printed}) {
            if (c.style == PresentationChart::Style::bar) {
                EXPECT_GT(longestRun(*drawn, accentPixel).length(), 300)
                    << c.name << ": the bars are not drawn";
                continue;
            }
            // Noise from 0 to 1000 at every pixel column fills the plot, which takes more than
            // half the slide.
            long dots = 0;
            for (int y = 0; y < drawn->height(); ++y)
                for (int x = 0; x < drawn->width(); ++x)
                    dots += drawn->at(x, y) == accentPixel;
            EXPECT_GT(dots, 1920L * 1080 / 2) << c.name << ": the dots are not drawn";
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
