// A chart block on a slide, drawn by a drawer of our own: the title in the caption font, then
// bars, lines, points or areas over a category x axis and a y axis of round ticks, one colour
// per series and a legend when there is more than one series. The show values pick a scenario
// and hide series; drilling down to the table is the block view's business.
//
// A chart scales with its points: rows are sorted into categories through a hash map once, and
// a series of bars, areas or lines with more marks than its pixel columns can show one by one is
// drawn reduced to what each column shows (its extremes); a point series fills what its dots
// cover wholly as one shape and leaves out each dot that would not change a pixel of it. The x
// axis labels evenly spaced categories, the first included, as many as fit side by side within
// the plot.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/presentation_data.hpp"
#include "corvane/presentations/slide_view.hpp"

namespace corvane::presentations {

struct SlideChart {
    core::PresentationChart chart;
    // Inline data, else the table file's; none when there is none. Read while the node is
    // built, not kept: the node holds the plot made of it.
    const core::PresentationTableData* data = nullptr;
    std::string slideID;
    core::PresentationShowValues values;
    // Whether a point series draws every dot, those that change no pixel too: the drawing the
    // one that leaves them out must match.
    bool everyDot = false;

    // What the chart shows, before any pixel.
    struct Plot {
        // The distinct texts of the label column of the picked rows, in order of first
        // appearance: one category each on the x axis.
        std::vector<std::string> categories;
        // Every series, hidden ones included: the n-th takes the n-th colour, so a series keeps
        // its colour when another is hidden, and there is a legend when there are two or more.
        std::vector<std::string> series;
        std::vector<std::string> shown;
        struct Mark {
            std::size_t category = 0;  // position in `categories`
            std::size_t series = 0;    // position in `shown`
            double value = 0;
            bool operator==(const Mark&) const = default;
        };
        // One per shown series and row whose cell is a number, series by series, rows in order.
        std::vector<Mark> marks;
        bool legend() const { return series.size() > 1; }
        bool operator==(const Plot&) const = default;
    };
    // None when there is no data, or no `x` and no column to stand for it.
    std::optional<Plot> plot() const;

    // Where the chart puts its parts when drawn in `bounds`: the plot the marks fill and the x
    // axis labels it draws, each with the box its text takes.
    struct Layout {
        Rect plot;
        struct AxisLabel {
            std::size_t category = 0;
            Rect box;
        };
        std::vector<AxisLabel> xLabels;
    };
    // None when there is no plot, or no room for one.
    std::optional<Layout> layout(const SlideEnvironment& environment, Rect bounds) const;

    // The colour of the series at `position` in `Plot::series`: accent, muted and text, then a
    // fixed palette of our own, round and round.
    static SlideColor seriesColor(const SlideEnvironment& environment, std::size_t position);

    // The title line (when there is a title) above the chart, at least unit × 360 tall, or
    // above "Chart data is missing".
    SlideNodePtr node(const SlideEnvironment& environment) const;
};

}  // namespace corvane::presentations
