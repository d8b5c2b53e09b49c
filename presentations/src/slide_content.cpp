/*
 * Turns one slide into a tree of layout nodes and scales it to fit the room it is given. A
 * SlideView's node picks a unit, the scale of the canvas, once it knows its bounds, and only then
 * has SlideContent build the tree, with theme lengths multiplied by that unit. The builder settles
 * backdrop and text colours first, since the title and blocks read the resulting style, and then
 * lays an optional picture panel and the column of slot groups over the backdrop. The grid, column
 * and split layouts repeat in placing the arithmetic they used in measuring, so both passes agree
 * on widths and heights.
 */
#include "corvane/presentations/slide_content.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "corvane/presentations/slide_block_view.hpp"
#include "corvane/presentations/slide_drawing.hpp"
#include "corvane/presentations/slide_markdown.hpp"

namespace corvane::presentations {
namespace {

using core::PresentationBlock;
using core::PresentationTheme;

// Serves as a maximum that lets a frame grow without limit, and in FittedSlide as the length of a
// side for which nothing was offered.
constexpr double unbounded = std::numeric_limits<double>::infinity();

// An absent proposal and an infinite one both count as no offer. Callers dereference the optional
// only after this has returned true.
bool finite(std::optional<double> value) {
    return value && std::isfinite(*value);
}

FlexibleFrame fullWidth() {
    FlexibleFrame limits;
    limits.maxWidth = unbounded;
    return limits;
}

// Rows of `columns` cells of equal width, each cell at its ideal height for that width, at the
// top of its row and leading or centred across its column.
class CellGrid final : public SlideLayout {
  public:
    // At least one column is kept because the cell width, row count and cell positions all divide
    // by columns_.
    CellGrid(std::size_t columns, double horizontalSpacing, double verticalSpacing, bool centred)
        : columns_(std::max<std::size_t>(columns, 1)),
          horizontal_(horizontalSpacing),
          vertical_(verticalSpacing),
          centred_(centred) {}

    // A finite width offer is taken whole; without one, each column is as wide as the widest
    // child. The offered height is ignored, so the result is the height the rows need.
    Size sizeThatFits(SlideProposal proposal, const std::vector<SlideNodePtr>& children) override {
        const double cell = cellWidth(proposal, children);
        const double width = finite(proposal.width)
                                 ? *proposal.width
                                 : cell * columns_ + horizontal_ * (columns_ - 1.0);
        double height = 0;
        for (const double row : rowHeights(cell, children))
            height += row;
        // Rounds up: 5 children in 2 columns give (5 + 1) / 2 = 3 rows and two gaps. No children
        // give 0 rows, and the test below then keeps rows - 1 from becoming a negative gap.
        const std::size_t rows = (children.size() + columns_ - 1) / columns_;
        if (rows > 1) height += vertical_ * (rows - 1.0);
        return {std::max(0.0, width), height};
    }

    // Works from the final width, which may differ from the one measured earlier. The height of
    // the bounds is not consulted, so rows that need more run past the bottom.
    void placeChildren(Rect bounds, const std::vector<SlideNodePtr>& children) override {
        const double cell = cellWidth(SlideProposal{bounds.size.width, std::nullopt}, children);
        const auto heights = rowHeights(cell, children);
        double top = bounds.origin.y;
        for (std::size_t i = 0; i < children.size(); ++i) {
            const std::size_t row = i / columns_, column = i % columns_;
            // Moves down once per row, at its first cell, by the height of the row just finished.
            if (column == 0 && row > 0) top += heights[row - 1] + vertical_;
            // The proposal is the same as in rowHeights, so the child's height is one its row
            // already allows for. Capping the width at the cell keeps the centring offset below
            // from going negative.
            Size size = children[i]->sizeThatFits({cell, std::nullopt});
            size.width = std::min(size.width, cell);
            const double left = bounds.origin.x + (cell + horizontal_) * column;
            children[i]->place(Rect({left + (centred_ ? (cell - size.width) / 2 : 0), top}, size));
        }
    }

  private:
    // The gaps come off before dividing: 320 wide with 3 columns and gaps of 10 gives (320 - 20) /
    // 3 = 100. Gaps wider than the offer give 0, not a negative width.
    double cellWidth(SlideProposal proposal, const std::vector<SlideNodePtr>& children) const {
        if (finite(proposal.width)) {
            return std::max(0.0, (*proposal.width - horizontal_ * (columns_ - 1.0)) / columns_);
        }
        double widest = 0;
        for (const auto& child : children)
            widest = std::max(widest, child->sizeThatFits({}).width);
        return widest;
    }
    // Each row is as tall as its tallest cell at this width. Entries start at 0, and a last row
    // that is only partly filled still gets one.
    std::vector<double> rowHeights(double cell, const std::vector<SlideNodePtr>& children) const {
        std::vector<double> heights((children.size() + columns_ - 1) / columns_);
        for (std::size_t i = 0; i < children.size(); ++i) {
            heights[i / columns_] = std::max(
                heights[i / columns_], children[i]->sizeThatFits({cell, std::nullopt}).height);
        }
        return heights;
    }

    std::size_t columns_;
    double horizontal_, vertical_;
    bool centred_;
};

// The "columns" row: one column per slot at its weighted width, at the top, each at its ideal
// height. It takes the width offered and the height offered, but never less than its tallest
// column, so that an overflowing column makes the slide overflow.
class WeightedColumns final : public SlideLayout {
  public:
    WeightedColumns(double gap, std::optional<std::vector<double>> weights)
        : gap_(gap), weights_(std::move(weights)) {}

    Size sizeThatFits(SlideProposal proposal, const std::vector<SlideNodePtr>& children) override {
        // With no finite width on offer, the columns share a width of 10, which is also the width
        // reported.
        const double width = finite(proposal.width) ? std::max(0.0, *proposal.width) : 10;
        const auto widths = columnWidths(width, gap_, children.size(), weights_);
        double height = 0;
        for (std::size_t i = 0; i < children.size(); ++i)
            height = std::max(height, children[i]->sizeThatFits({widths[i], std::nullopt}).height);
        // The offer can only raise the height: a tallest column of 300 offered 200 reports 300,
        // and offered 400 reports 400.
        if (finite(proposal.height)) height = std::max(height, *proposal.height);
        return {width, height};
    }

    void placeChildren(Rect bounds, const std::vector<SlideNodePtr>& children) override {
        const auto widths = columnWidths(bounds.size.width, gap_, children.size(), weights_);
        double left = bounds.origin.x;
        for (std::size_t i = 0; i < children.size(); ++i) {
            const Size size = children[i]->sizeThatFits({widths[i], std::nullopt});
            // The column gets its full share of the width even if it measured narrower, but its
            // own height, which may exceed that of the bounds.
            children[i]->place(Rect({left, bounds.origin.y}, {widths[i], size.height}));
            left += widths[i] + gap_;
        }
    }

  private:
    double gap_;
    std::optional<std::vector<double>> weights_;
};

// Last resort of SlideContent::layout: a single leading stack whose one slot receives every block.
PresentationTheme::Layout fallbackLayout() {
    PresentationTheme::Layout layout;
    layout.arrangement = "stack";
    layout.slots = {"main"};
    layout.align = "leading";
    return layout;
}

// Compares plain characters, so it does not depend on the locale and accepts negative char values,
// which std::isspace does not. Bytes of multi-byte UTF-8 characters never match, so trimming
// cannot cut one apart.
bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Holds the content by reference, so the content must outlive the builder. The environment is a
// copy because build replaces its style.
class ContentBuilder {
  public:
    ContentBuilder(const SlideContent& content, const SlideEnvironment& environment)
        : content_(content), layout_(content.layout()), environment_(environment) {
        // Any align value other than "center" is laid out as leading.
        centred_ = layout_.align == std::optional<std::string>("center");
    }

    // Must store the style before calling column, which reads it for the title and hands it on to
    // the blocks through environment_.
    SlideNodePtr build() {
        const auto& picture = layout_.image;
        const bool backgroundLayout = picture && picture->placement == "background";
        // The slide's own background wins. Its image becomes the backdrop only when the layout
        // places pictures in the background.
        std::optional<std::string> backdropPath = content_.slide.background;
        if (!backdropPath && backgroundLayout) backdropPath = content_.slide.image;
        // A background layout counts as having a backdrop even with no picture to show, so the
        // surface colour, scrim and backdrop text colour still apply.
        const bool hasBackdrop = backdropPath || backgroundLayout;

        // Later sources override earlier ones: the standard backdrop, the theme's, then the
        // layout's picture settings. A slide background in any other layout therefore keeps the
        // theme's scrim.
        PresentationTheme::Backdrop backdrop =
            content_.theme.backdrop.value_or(PresentationTheme::Backdrop::standard);
        if (backgroundLayout) {
            if (picture->scrim) backdrop.scrim = *picture->scrim;
            if (picture->scrimOpacity) backdrop.scrimOpacity = *picture->scrimOpacity;
            if (picture->text) backdrop.text = *picture->text;
        }
        PresentationTheme theme = content_.theme;
        // Muted text takes the backdrop's colour as well. Only the local copy of the theme
        // changes.
        if (hasBackdrop) theme.colors.text = theme.colors.muted = backdrop.text;
        environment_.style = SlideStyle{theme, content_.unit};
        const auto& colors = theme.colors;

        SlideNodePtr back;
        if (!hasBackdrop) {
            back = shape({0, color(colors.background)});
        } else {
            back = shape({0, color(colors.surface)});
            // An unknown path yields null, which leaves the plain surface colour under the scrim.
            if (auto shown = pictureView(backdropPath)) back = overlay(back, clip(shown));
            SlideColor scrim = color(backdrop.scrim);
            // Multiplies the colour's own opacity instead of replacing it: 0.5 in the colour and a
            // scrim opacity of 0.4 give 0.2.
            scrim.opacity *= std::clamp(backdrop.scrimOpacity, 0.0, 1.0);
            back = overlay(back, shape({0, scrim}));
        }

        SlideNodePtr front = column();
        if (picture && (picture->placement == "leading" || picture->placement == "trailing")) {
            double fraction = picture->width.value_or(0.5);
            // A share of 0.95 becomes 0.8, and a missing or non-finite one becomes 0.5. The upper
            // limit also keeps the text's share above zero, which PictureSplit divides by.
            fraction = std::isfinite(fraction) ? std::clamp(fraction, 0.2, 0.8) : 0.5;
            // The panel keeps its share of the slide in the surface colour even when the image is
            // missing. It must be the first child, because PictureSplit measures the second as the
            // text.
            SlideNodePtr panel = shape({0, color(colors.surface)});
            if (auto shown = pictureView(content_.slide.image)) panel = overlay(panel, shown);
            front =
                layout(std::make_shared<PictureSplit>(fraction, picture->placement == "leading"),
                       {clip(panel), front});
        }
        return clip(background(front, clip(back)));
    }

  private:
    SlideColor color(const std::string& text) const {
        return SlideStyle::color(text, environment_.primary);
    }
    double unit() const { return content_.unit; }
    // Theme lengths are in canvas units, so a gap of 20 at unit 0.5 becomes 10.
    double gap() const { return content_.theme.gap * unit(); }
    HorizontalAlignment alignment() const {
        return centred_ ? HorizontalAlignment::center : HorizontalAlignment::leading;
    }

    // Drawings are searched before images, so a path present in both shows the drawing. Null means
    // no path or no such asset, and callers test for it before overlaying.
    SlideNodePtr pictureView(const std::optional<std::string>& path) const {
        if (!path) return nullptr;
        if (const auto found = content_.assets.drawings.find(*path);
            found != content_.assets.drawings.end())
            return SlideDrawingFill{found->second}.node();
        if (const auto found = content_.assets.images.find(*path);
            found != content_.assets.images.end())
            return image(found->second, ContentMode::fill);
        return nullptr;
    }

    SlideNodePtr column() const {
        const SlideStyle& style = environment_.style;
        std::vector<SlideNodePtr> children;
        // This spacer and its twin after the slots share the spare height, which centres the title
        // and blocks vertically.
        if (centred_) children.push_back(spacer(0));
        if (content_.slide.title) {
            TextOptions title;
            title.font = style.font(style.theme.fonts.title, 1);
            title.color = color(style.theme.colors.text);
            title.lines = alignment();
            // The frame spans the full width so that the alignment acts across the slide, not just
            // within the title's own width.
            children.push_back(frame(text(inlineText(*content_.slide.title), title), fullWidth(),
                                     {alignment(), VerticalAlignment::center}));
        }
        for (auto& group : slots())
            children.push_back(std::move(group));
        if (centred_) children.push_back(spacer(0));
        const double margin = content_.theme.margin * unit();
        // Growing in both directions makes the column claim the whole area given to it, with its
        // content held at the top.
        FlexibleFrame fill;
        fill.maxWidth = fill.maxHeight = unbounded;
        return frame(padding(vstack(alignment(), gap(), std::move(children)),
                             {margin, margin, margin, margin}),
                     fill, {HorizontalAlignment::leading, VerticalAlignment::top});
    }

    // Returns one node for a real columns layout and one node per slot otherwise; column then
    // spaces these by the full gap. The groups are copies, so moving blocks out of them leaves the
    // slide unchanged.
    std::vector<SlideNodePtr> slots() const {
        auto groups = content_.slotGroups();
        std::vector<SlideNodePtr> out;
        if (layout_.arrangement == "columns" && layout_.slots.size() > 1) {
            std::vector<SlideNodePtr> columns;
            for (auto& [name, blocks] : groups) {
                // An empty slot still gets a column, which keeps weights matched to slots by
                // position. Blocks here are stacked leading even when the layout is centred.
                columns.push_back(frame(stackOf(blocks, false), fullWidth(),
                                        {HorizontalAlignment::leading, VerticalAlignment::top}));
            }
            out.push_back(layout(std::make_shared<WeightedColumns>(gap(), layout_.weights),
                                 std::move(columns)));
            return out;
        }
        for (auto& [name, blocks] : groups)
            out.push_back(blocksOf(std::move(blocks)));
        return out;
    }

    SlideNodePtr blocksOf(std::vector<PresentationBlock> blocks) const {
        std::string arrangement = layout_.arrangement;
        // With a single slot there is nothing to set side by side but its blocks, so they form a
        // row.
        if (arrangement == "columns" && layout_.slots.size() == 1) arrangement = "row";
        if (arrangement == "row" || arrangement == "grid") {
            // Splitting has to come before the count below: one Markdown block of three paragraphs
            // makes a row of three cells.
            blocks = paragraphBlocks(std::move(blocks));
            std::size_t columns = std::max<std::size_t>(blocks.size(), 1);
            double vertical = 0;
            if (arrangement == "grid") {
                const auto wanted = layout_.columns.value_or(2);
                // The comparison comes before the cast, so zero or a negative count gives one
                // column and never wraps to a huge unsigned value.
                columns = wanted >= 2 ? static_cast<std::size_t>(wanted) : 1;
                vertical = 0.6 * gap();
            }
            std::vector<SlideNodePtr> cells;
            for (const auto& block : blocks)
                cells.push_back(blockView(block));
            // A row centres each cell in its share; a grid centres only a centred layout.
            const bool centreCells = arrangement == "row" || centred_;
            return layout(std::make_shared<CellGrid>(columns, gap(), vertical, centreCells),
                          std::move(cells));
        }
        return stackOf(blocks, true);
    }

    // Blocks within a slot sit 0.6 of a gap apart, closer than the slots themselves. Unless
    // aligned is set, the stack is leading whatever the layout says.
    SlideNodePtr stackOf(const std::vector<PresentationBlock>& blocks, bool aligned) const {
        std::vector<SlideNodePtr> views;
        for (const auto& block : blocks)
            views.push_back(blockView(block));
        const HorizontalAlignment side = aligned ? alignment() : HorizontalAlignment::leading;
        return frame(vstack(side, 0.6 * gap(), std::move(views)), fullWidth(),
                     {side, VerticalAlignment::top});
    }

    // A hidden block is drawn transparent, keeping its frame, so revealing it moves nothing.
    SlideNodePtr blockView(const PresentationBlock& block) const {
        auto view =
            SlideBlockView{block, content_.assets, centred_, content_.slide.id, content_.values}
                .node(environment_);
        // A block with step 2 is invisible while the content is at step 1 and shows from step 2
        // on.
        return opacity(std::move(view), block.step > content_.step ? 0 : 1);
    }

    const SlideContent& content_;
    PresentationTheme::Layout layout_;
    SlideEnvironment environment_;
    bool centred_ = false;
};

// Keeps its own copies of the view and environment because the tree is built in place, not in the
// constructor: the unit depends on the final bounds. Until then paint draws nothing.
class FittedSlide final : public SlideNode {
  public:
    FittedSlide(SlideView view, SlideEnvironment environment)
        : view_(std::move(view)), environment_(std::move(environment)) {
        const auto canvas = core::presentationCanvas(view_.aspect);
        base_ = {canvas.width, canvas.height};
    }

    Size sizeThatFits(SlideProposal proposal) override {
        // A side without an offer is passed as infinite, so the other side alone decides the
        // scale. The size returned keeps the canvas proportions and may be smaller than the offer.
        const double unit = SlideView::unitFor(
            view_.aspect, {finite(proposal.width) ? *proposal.width : unbounded,
                           finite(proposal.height) ? *proposal.height : unbounded});
        return {base_.width * unit, base_.height * unit};
    }
    void place(Rect bounds) override {
        frame_ = bounds;
        const double unit = SlideView::unitFor(view_.aspect, bounds.size);
        // Each placement builds a new tree, since fonts, gaps and margins have the unit worked
        // into them.
        content_ = clip(presentations::frame(
            SlideContent{view_.slide, view_.theme, view_.step, view_.assets, unit, view_.values}
                .node(environment_),
            base_.width * unit, base_.height * unit));
        const Size size{base_.width * unit, base_.height * unit};
        content_->sizeThatFits(SlideProposal::of(size));
        // Centres the slide in the spare room: one of 800 by 450 in bounds of 800 by 600 starts 75
        // below the top.
        content_->place(Rect({bounds.origin.x + (bounds.size.width - size.width) / 2,
                              bounds.origin.y + (bounds.size.height - size.height) / 2},
                             size));
    }
    void paint(cairo_t* cr) const override {
        if (content_) content_->paint(cr);
    }

  private:
    SlideView view_;
    SlideEnvironment environment_;
    Size base_;
    SlideNodePtr content_;
};

}  // namespace

// Tries the layout the slide names, then "content", then the built-in one, so callers get a usable
// layout even from a theme without any.
PresentationTheme::Layout SlideContent::layout() const {
    if (const auto found = theme.layouts.find(slide.layoutName()); found != theme.layouts.end())
        return found->second;
    if (const auto found = theme.layouts.find("content"); found != theme.layouts.end())
        return found->second;
    return fallbackLayout();
}

// Groups follow the order of the layout's slots, and blocks keep their slide order within a group.
// Slots without blocks stay as empty groups. If a slot name occurs twice, the first group takes
// its blocks.
std::vector<std::pair<std::string, std::vector<PresentationBlock>>> SlideContent::slotGroups()
    const {
    const auto chosen = layout();
    std::vector<std::pair<std::string, std::vector<PresentationBlock>>> groups;
    for (const auto& name : chosen.slots)
        groups.emplace_back(name, std::vector<PresentationBlock>{});
    // At least one group must exist, because blocks naming an unknown slot fall back to the first
    // one below.
    if (groups.empty()) groups.emplace_back("main", std::vector<PresentationBlock>{});
    for (const auto& block : slide.blocks) {
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const auto& entry) { return entry.first == block.slot; });
        if (group == groups.end()) group = groups.begin();
        group->second.push_back(block);
    }
    return groups;
}

SlideNodePtr SlideContent::node(const SlideEnvironment& environment) const {
    return ContentBuilder(*this, environment).build();
}

// The smaller ratio wins so that the whole canvas fits: half its width and all its height give
// 0.5. An infinite side drops out of the minimum, and a negative size gives 0.
double SlideView::unitFor(core::PresentationAspect aspect, Size size) {
    const auto canvas = core::presentationCanvas(aspect);
    double unit = std::min(size.height / canvas.height, size.width / canvas.width);
    if (!std::isfinite(unit)) unit = 1;  // nothing offered: the base size
    return std::max(0.0, unit);
}

SlideNodePtr SlideView::node(const SlideEnvironment& environment) const {
    return std::make_shared<FittedSlide>(*this, environment);
}

Size PictureSplit::sizeThatFits(SlideProposal proposal, const std::vector<SlideNodePtr>& children) {
    if (children.size() != 2) return {0, 0};
    const double rest = 1 - fraction_;
    double width = 0;
    if (finite(proposal.width)) {
        width = *proposal.width;
    } else {
        // Works back from the text's ideal width: 300 with a picture fraction of 0.4 gives 300 /
        // 0.6 = 500. The picture is not asked, so its size has no influence.
        width = children[1]->sizeThatFits({}).width / rest;
    }
    const double height = finite(proposal.height)
                              ? *proposal.height
                              : children[1]->sizeThatFits({rest * width, std::nullopt}).height;
    return {width, height};
}

// With a fraction of 0.3 and a width of 1000, a trailing panel runs from 700 to 1000 and the text
// from 0 to 700. Without exactly two children nothing is placed, matching the zero size reported
// above.
void PictureSplit::placeChildren(Rect bounds, const std::vector<SlideNodePtr>& children) {
    if (children.size() != 2) return;
    const double panel = fraction_ * bounds.size.width;
    const double rest = bounds.size.width - panel;
    const double x = bounds.origin.x, y = bounds.origin.y, h = bounds.size.height;
    const Rect panelRect(leading_ ? x : x + bounds.size.width - panel, y, panel, h);
    const Rect restRect(leading_ ? x + panel : x, y, rest, h);
    children[0]->sizeThatFits(SlideProposal::of(panelRect.size));
    children[0]->place(panelRect);
    children[1]->sizeThatFits(SlideProposal::of(restRect.size));
    children[1]->place(restRect);
}

// Splits Markdown blocks at blank lines and passes other kinds through unchanged and in order. A
// block of nothing but white space yields no part, so it takes up no cell.
std::vector<PresentationBlock> paragraphBlocks(std::vector<PresentationBlock> blocks) {
    std::vector<PresentationBlock> out;
    for (auto& block : blocks) {
        const auto* markdown = std::get_if<PresentationBlock::Markdown>(&block.kind);
        if (!markdown) {
            out.push_back(std::move(block));
            continue;
        }
        const std::string& text = markdown->text;
        std::size_t start = 0;
        while (start <= text.size()) {
            // Only two adjacent newlines separate; a blank line containing spaces does not. In
            // "a\n\n\nb" the second piece is "\nb", which the trimming below reduces to "b".
            std::size_t end = text.find("\n\n", start);
            if (end == std::string::npos) end = text.size();
            std::size_t first = start, last = end;
            while (first < last && isWhiteSpace(text[first]))
                ++first;
            while (last > first && isWhiteSpace(text[last - 1]))
                --last;
            if (last > first) {
                // Copying the whole block keeps its step and slot, so the paragraphs of one block
                // are revealed together. The original is not moved from, because text still refers
                // into it.
                PresentationBlock part = block;
                part.kind = PresentationBlock::Markdown{text.substr(first, last - first)};
                out.push_back(std::move(part));
            }
            // At the end of the text this passes text.size(), which ends the loop.
            start = end + 2;
        }
    }
    return out;
}

// The gaps come off first and the rest is shared by weight: 310 wide with a gap of 10 and weights
// 1 and 2 gives 100 and 200. Without weights the columns are equal.
std::vector<double> columnWidths(double available, double gap, std::size_t count,
                                 const std::optional<std::vector<double>>& weights) {
    std::vector<double> widths(count);
    if (count == 0) return widths;
    const double room = available - gap * (count - 1.0);
    std::vector<double> shares(count, 1);
    double sum = static_cast<double>(count);
    if (weights) {
        for (std::size_t i = 0; i < count; ++i)
            shares[i] = i < weights->size() ? (*weights)[i] : 1;
        sum = std::accumulate(weights->begin(), weights->end(), 0.0);
        const bool usable =
            std::isfinite(sum) && sum > 0 &&
            std::all_of(shares.begin(), shares.end(), [](double w) { return std::isfinite(w); });
        // Weights that sum to zero or less, or are not finite, are dropped as a whole in favour of
        // equal shares. Weights 0 and 0 over 300 give 150 each instead of a division by zero.
        if (!usable) {
            std::fill(shares.begin(), shares.end(), 1);
            sum = static_cast<double>(count);
        }
    }
    for (std::size_t i = 0; i < count; ++i)
        widths[i] = room * shares[i] / sum;
    return widths;
}

}  // namespace corvane::presentations
