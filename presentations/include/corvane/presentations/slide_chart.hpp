// A chart block on a slide, drawn by a drawer of our own: the title in the caption font, then
// bars, lines, points or areas over a category x axis and a y axis of round ticks, one colour
// per series and a legend when there is more than one series. The show values pick a scenario
// and hide series; drilling down to the table is the block view's business.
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
    std::optional<core::PresentationTableData> data;  // inline data, else the table file's
    std::string slideID;
    core::PresentationShowValues values;

    // What the chart shows, before any pixel.
    struct Plot {
        std::vector<std::string> labels;  // the label column of the picked rows
        // Every series, hidden ones included: the n-th takes the n-th colour, so a series keeps
        // its colour when another is hidden, and there is a legend when there are two or more.
        std::vector<std::string> series;
        std::vector<std::string> shown;
        struct Mark {
            std::size_t row = 0;  // position in `labels`
            std::string series;
            double value = 0;
            bool operator==(const Mark&) const = default;
        };
        // One per shown series and row whose cell is a number, series by series.
        std::vector<Mark> marks;
        bool legend() const { return series.size() > 1; }
        bool operator==(const Plot&) const = default;
    };
    // None when there is no data, or no `x` and no column to stand for it.
    std::optional<Plot> plot() const;

    // The colour of the series at `position` in `Plot::series`: accent, muted and text, then a
    // fixed palette of our own, round and round.
    static SlideColor seriesColor(const SlideEnvironment& environment, std::size_t position);

    // The title line (when there is a title) above the chart, at least unit × 360 tall, or
    // above "Chart data is missing".
    SlideNodePtr node(const SlideEnvironment& environment) const;
};

}  // namespace corvane::presentations
