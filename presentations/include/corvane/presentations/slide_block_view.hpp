// One block of a slide drawn by its kind: markdown, a code box, a metric, a chart or a table
// with its source line, a laid-out diagram, a pre-drawn diagram, or the notice for a block kind
// the deck reader does not know.
#pragma once

#include <optional>
#include <string>

#include "corvane/core/presentation_data.hpp"
#include "corvane/core/presentation_deck.hpp"
#include "corvane/presentations/slide_assets.hpp"
#include "corvane/presentations/slide_view.hpp"

namespace corvane::presentations {

struct SlideBlockView {
    core::PresentationBlock block;
    SlideAssets assets;
    bool centered = false;
    std::string slideID;
    core::PresentationShowValues values;

    // The data a chart draws: its inline table, else the table file it names, else none; it
    // lives as long as `chart` and `assets`.
    static const core::PresentationTableData* chartData(const core::PresentationChart& chart,
                                                        const SlideAssets& assets);
    // "Source: …" and "as of …" joined by " · "; none when the block gives neither.
    static std::optional<std::string> sourceLine(const std::optional<std::string>& citation,
                                                 const std::optional<std::string>& asOf);

    SlideNodePtr node(const SlideEnvironment& environment) const;
};

}  // namespace corvane::presentations
