/*
 * Turns one block of a slide into a tree of layout nodes. SlideBlockView::node visits the block's
 * variant with a BlockBuilder, whose overload for the kind held builds the tree with fonts,
 * colours and spacing from the environment's style. Tables and drawings are looked up in the
 * view's assets, and the view's values decide whether a chart shows as a table and what a diagram
 * highlights. Charts and tables then pass through withSource, which puts the line made by
 * sourceLine under them.
 */
#include "corvane/presentations/slide_block_view.hpp"

#include <set>

#include "corvane/platform/localization.hpp"
#include "corvane/presentations/sentences.hpp"
#include "corvane/presentations/slide_chart.hpp"
#include "corvane/presentations/slide_diagram.hpp"
#include "corvane/presentations/slide_drawing.hpp"
#include "corvane/presentations/slide_markdown.hpp"
#include "corvane/presentations/slide_table.hpp"

namespace corvane::presentations {
namespace {

using core::PresentationBlock;

// The visitor for one block: std::visit compiles only while there is an overload to call for each
// kind the variant can hold, so a new kind needs one here.
class BlockBuilder {
  public:
    BlockBuilder(const SlideBlockView& view, const SlideEnvironment& environment)
        : view_(view), environment_(environment), style_(environment.style) {}

    SlideNodePtr operator()(const PresentationBlock::Markdown& markdown) const {
        return SlideMarkdown{markdown.text, view_.assets, view_.centered}.node(environment_);
    }

    // The language tag changes nothing: the code is drawn as written.
    SlideNodePtr operator()(const PresentationBlock::Code& code) const {
        TextOptions options;
        options.font = style_.font(style_.theme.fonts.code, 1);
        options.color = color(style_.theme.colors.text);
        // The same inset on all four sides: a unit of 2 and a gap of 10 give 2 × 10 × 0.6 = 12.
        const double inset = style_.unit * style_.theme.gap * 0.6;
        FlexibleFrame fill;
        // An infinite maximum makes the frame take the whole width offered. The background is
        // sized to that frame, so the surface spans the block rather than just the longest line of
        // code.
        fill.maxWidth = std::numeric_limits<double>::infinity();
        return background(
            frame(padding(text(StyledText{code.text, {}}, options), {inset, inset, inset, inset}),
                  fill, {HorizontalAlignment::leading, VerticalAlignment::center}),
            shape({style_.unit * 12, color(style_.theme.colors.surface)}));
    }

    SlideNodePtr operator()(const core::PresentationMetric& metric) const {
        const auto& fonts = style_.theme.fonts;
        TextOptions figure;
        figure.font = style_.font(fonts.metric, 1);
        figure.color = color(style_.theme.colors.accent);
        std::vector<SlideNodePtr> row{text(StyledText{metric.value, {}}, figure)};
        if (metric.unit) {
            // The figure's text was made from a copy of these options, so only the unit gets the
            // smaller font; it keeps the accent colour.
            figure.font = style_.font(fonts.metric, 0.4);
            row.push_back(text(StyledText{*metric.unit, {}}, figure));
        }
        // Aligned on the first baseline, the small unit stands on the same line as the figure
        // instead of floating at its middle.
        std::vector<SlideNodePtr> lines{
            hstack(VerticalAlignment::firstBaseline, style_.unit * 8, std::move(row))};
        if (metric.label) {
            lines.push_back(text(StyledText{*metric.label, {}},
                                 {style_.font(fonts.body, 1), color(style_.theme.colors.text)}));
        }
        if (metric.note) lines.push_back(caption(*metric.note));
        FlexibleFrame fill;
        fill.maxWidth = std::numeric_limits<double>::infinity();
        return frame(vstack(HorizontalAlignment::center, style_.unit * 8, std::move(lines)), fill);
    }

    SlideNodePtr operator()(const core::PresentationChart& chart) const {
        const core::PresentationTableData* data = SlideBlockView::chartData(chart, view_.assets);
        SlideNodePtr shown;
        const auto drill = view_.values.find(core::PresentationChart::drillKey(view_.slideID));
        // Only the exact value "on" under this slide's key swaps the chart for its rows; an absent
        // key or another value draws the chart.
        if (drill != view_.values.end() && drill->second == "on") {
            // Stays empty when the chart has no data, and the table is then built without any.
            std::optional<core::PresentationTableData> rows;
            if (data) rows = chart.rows(*data, view_.slideID, view_.values);
            shown = SlideTable{std::move(rows), std::nullopt}.node(environment_);
        } else {
            // SlideChart works out its plot while the node is built and the canvas keeps that
            // plot, so `data` need not outlive this call.
            shown = SlideChart{chart, data, view_.slideID, view_.values}.node(environment_);
        }
        return withSource(std::move(shown), chart.citation, chart.asOf);
    }

    SlideNodePtr operator()(const core::PresentationTable& block) const {
        std::optional<core::PresentationTableData> data;
        // The table is copied out of the assets. When the file is not among them, `data` stays
        // empty and the source line is still added.
        if (const auto found = view_.assets.tables.find(block.dataFile);
            found != view_.assets.tables.end())
            data = *found->second;
        return withSource(SlideTable{std::move(data), block.columns}.node(environment_),
                          block.citation, block.asOf);
    }

    SlideNodePtr operator()(const core::PresentationDiagram& diagram) const {
        // The set drops repeated ids and no longer depends on their order.
        const auto ids = diagram.highlighted(view_.slideID, view_.values);
        return SlideDiagram{diagram, std::set<std::string>(ids.begin(), ids.end())}.node(
            environment_);
    }

    SlideNodePtr operator()(const core::PresentationDrawing& drawing) const {
        const auto found = view_.assets.drawings.find(drawing.key());
        // Only PDFs that opened are in `drawings`, so one that was refused ends in this caption
        // too.
        if (found == view_.assets.drawings.end()) {
            return caption(localized(sentences::appTable, sentences::diagramNotDrawn));
        }
        FlexibleFrame fill;
        fill.maxWidth = std::numeric_limits<double>::infinity();
        // The frame may be wider than the drawing, so its alignment decides where the drawing
        // stands across the block.
        return frame(SlideDrawingView{found->second, true}.node(environment_), fill,
                     {view_.centered ? HorizontalAlignment::center : HorizontalAlignment::leading,
                      VerticalAlignment::center});
    }

    SlideNodePtr operator()(const PresentationBlock::Unsupported& unsupported) const {
        return caption(
            localized(sentences::appTable, sentences::blockUnsupported, {unsupported.kind}));
    }

  private:
    SlideColor color(const std::string& name) const {
        return SlideStyle::color(name, environment_.primary);
    }
    SlideNodePtr caption(std::string content) const {
        return text(StyledText{std::move(content), {}},
                    {style_.font(style_.theme.fonts.caption, 1), color(style_.theme.colors.muted)});
    }
    // Stacks the source line under the node. With neither citation nor date the stack holds the
    // node alone.
    SlideNodePtr withSource(SlideNodePtr shown, const std::optional<std::string>& citation,
                            const std::optional<std::string>& asOf) const {
        std::vector<SlideNodePtr> lines{std::move(shown)};
        if (auto source = SlideBlockView::sourceLine(citation, asOf)) {
            FlexibleFrame fill;
            fill.maxWidth = std::numeric_limits<double>::infinity();
            lines.push_back(frame(caption(std::move(*source)), fill,
                                  {HorizontalAlignment::leading, VerticalAlignment::center}));
        }
        return vstack(HorizontalAlignment::leading, style_.unit * 8, std::move(lines));
    }

    // References, not copies, and style_ points into environment_: a builder must not outlive the
    // view or the environment. node() uses it as a temporary for a single visit.
    const SlideBlockView& view_;
    const SlideEnvironment& environment_;
    const SlideStyle& style_;
};

}  // namespace

// Inline data wins over a data file. The pointer is borrowed from the chart or from the assets and
// is valid only as long as they are; null means that no file is named or that it is not among the
// tables.
const core::PresentationTableData* SlideBlockView::chartData(const core::PresentationChart& chart,
                                                             const SlideAssets& assets) {
    if (chart.inlineData) return &*chart.inlineData;
    if (!chart.dataFile) return nullptr;
    const auto found = assets.tables.find(*chart.dataFile);
    if (found == assets.tables.end()) return nullptr;
    return found->second.get();
}

// Joins the two sentences with a middle dot when both are given; one alone stands without it.
std::optional<std::string> SlideBlockView::sourceLine(const std::optional<std::string>& citation,
                                                      const std::optional<std::string>& asOf) {
    std::string line;
    if (citation) line = localized(sentences::table, sentences::dataSource, {*citation});
    if (asOf) {
        if (!line.empty()) line += " \u00B7 ";
        line += localized(sentences::table, sentences::dataAsOf, {*asOf});
    }
    // Tests what was given, not the text built: an empty citation still yields a line, and only
    // two absent values yield none.
    if (!citation && !asOf) return std::nullopt;
    return line;
}

SlideNodePtr SlideBlockView::node(const SlideEnvironment& environment) const {
    return std::visit(BlockBuilder(*this, environment), block.kind);
}

}  // namespace corvane::presentations
