/*
 * Sizes, places and paints a tree of slide nodes on a cairo context. A parent offers its child a
 * proposal whose width or height may be absent, the child answers through sizeThatFits, and place
 * then hands down the final rectangle, which a node keeps in frame_. Painting reads that
 * rectangle, so a tree has to be placed before it is painted; layOut sizes and places a root node
 * at the origin. Stacks and grids remember their measurements between these steps, while frames
 * ask their child again when placed. The node classes are private to this code, and callers build
 * them through the small functions near the end.
 */
#include "corvane/presentations/slide_view.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace corvane::presentations {
namespace {

// Offered to a stack's child to learn the most it would take. This differs from an absent
// proposal, which lets a node choose its own length.
constexpr double infinity = std::numeric_limits<double>::infinity();
// What a node that takes all it is offered takes where nothing is offered.
constexpr double defaultExtent = 10;

// The offset is not clamped: a child of 140 centred in a room of 100 starts at -20 and overhangs
// both sides evenly.
double offsetIn(HorizontalAlignment alignment, double room, double extent) {
    switch (alignment) {
        case HorizontalAlignment::leading:
            return 0;
        case HorizontalAlignment::center:
            return (room - extent) / 2;
        case HorizontalAlignment::trailing:
            return room - extent;
    }
    return 0;
}
double offsetIn(VerticalAlignment alignment, double room, double extent) {
    switch (alignment) {
        case VerticalAlignment::top:
        // A baseline cannot be lined up from one child's extent alone, so outside a horizontal
        // stack this alignment acts like top. StackNode works out the real baseline offsets
        // itself.
        case VerticalAlignment::firstBaseline:
            return 0;
        case VerticalAlignment::center:
            return (room - extent) / 2;
        case VerticalAlignment::bottom:
            return room - extent;
    }
    return 0;
}

// The child's rectangle of `size` aligned inside `bounds`.
Rect aligned(Rect bounds, Size size, Alignment alignment) {
    return Rect(bounds.origin.x + offsetIn(alignment.horizontal, bounds.size.width, size.width),
                bounds.origin.y + offsetIn(alignment.vertical, bounds.size.height, size.height),
                size.width, size.height);
}

// An infinite proposal is passed back as it is, which makes shapes, canvases and readers count as
// fully flexible when a stack probes them.
double extentOr(std::optional<double> proposed) {
    return proposed ? *proposed : defaultExtent;
}

void setSource(cairo_t* cr, SlideColor color) {
    cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.opacity);
}

// --- Stacks ---

class SpacerNode final : public SlideNode {
  public:
    explicit SpacerNode(double minimum) : minimum_(minimum) {}
    // Stacks size spacers along their own direction; anywhere else a spacer takes its minimum.
    Size sizeThatFits(SlideProposal) override { return {minimum_, minimum_}; }
    // The answer never drops below the minimum, even when a crowded stack offers 0. Offered
    // infinity it answers infinity, so a stack sizes it after its children of finite flexibility.
    double along(std::optional<double> proposed) const {
        return proposed ? std::max(minimum_, *proposed) : minimum_;
    }
    void paint(cairo_t*) const override {}

  private:
    double minimum_;
};

// One class serves both directions: "along" is the height of a vertical stack and the width of a
// horizontal one, "across" is the other side. The sizes found by measure are kept so that place
// can use them without asking the children again.
class StackNode final : public SlideNode {
  public:
    StackNode(bool vertical, HorizontalAlignment horizontal, VerticalAlignment vertical_alignment,
              double spacing, std::vector<SlideNodePtr> children)
        : vertical_(vertical),
          horizontal_(horizontal),
          verticalAlignment_(vertical_alignment),
          spacing_(spacing),
          children_(std::move(children)) {}

    Size sizeThatFits(SlideProposal proposal) override {
        measure(proposal);
        return size_;
    }

    void place(Rect bounds) override {
        frame_ = bounds;
        // Placed at the size it answered, the stack keeps the children's sizes of that answer.
        if (!measured_ || bounds.size != size_) measure(SlideProposal::of(bounds.size));
        // Stays 0 unless a horizontal stack aligns on baselines; it is then the distance from the
        // stack's top to the line the children share.
        double baseline = 0;
        if (!vertical_ && verticalAlignment_ == VerticalAlignment::firstBaseline) {
            baseline = maxBaseline();
        }
        double along = 0;
        for (std::size_t i = 0; i < children_.size(); ++i) {
            const Size size = sizes_[i];
            Rect rect;
            if (vertical_) {
                rect = Rect(bounds.origin.x + offsetIn(horizontal_, bounds.size.width, size.width),
                            bounds.origin.y + along, size.width, size.height);
                // Children are laid from the top or leading edge without stretching, so length
                // they do not use is left over at the far end. A spacer takes it up because
                // measure gives the spacer that length as its own size.
                along += size.height + spacing_;
            } else {
                // With baselines at 30 and 12 the shared line lies at 30, so the first child
                // starts at 0 and the second at 18.
                double y = verticalAlignment_ == VerticalAlignment::firstBaseline
                               ? baseline - children_[i]->firstBaseline(size)
                               : offsetIn(verticalAlignment_, bounds.size.height, size.height);
                rect = Rect(bounds.origin.x + along, bounds.origin.y + y, size.width, size.height);
                along += size.width + spacing_;
            }
            children_[i]->place(rect);
        }
    }

    void paint(cairo_t* cr) const override {
        for (const auto& child : children_)
            child->paint(cr);
    }

    // Measuring for the given size may replace the remembered sizes. A later place compares its
    // bounds with size_ and measures again if they differ.
    double firstBaseline(Size size) override {
        measure(SlideProposal::of(size));
        // With no child to ask, the stack answers its bottom edge, as SlideNode does by default.
        if (children_.empty()) return size.height;
        if (vertical_) return children_.front()->firstBaseline(sizes_.front());
        if (verticalAlignment_ == VerticalAlignment::firstBaseline) return maxBaseline();
        const Size first = sizes_.front();
        // The first child's offset across the stack is added because its own baseline counts from
        // its own top.
        return offsetIn(verticalAlignment_, size_.height, first.height) +
               children_.front()->firstBaseline(first);
    }

  private:
    std::optional<double> alongOf(SlideProposal proposal) const {
        return vertical_ ? proposal.height : proposal.width;
    }
    std::optional<double> acrossOf(SlideProposal proposal) const {
        return vertical_ ? proposal.width : proposal.height;
    }
    // SlideProposal takes the width first, so the two lengths swap places for a vertical stack.
    SlideProposal proposalOf(std::optional<double> along, std::optional<double> across) const {
        return vertical_ ? SlideProposal{across, along} : SlideProposal{along, across};
    }
    double alongOf(Size size) const { return vertical_ ? size.height : size.width; }
    double acrossOf(Size size) const { return vertical_ ? size.width : size.height; }

    // A spacer has length only along the stack and 0 across, so it never widens the stack. The
    // cast finds spacers that are direct children; one wrapped in a padding or frame is sized
    // through the wrapper and gives its minimum both ways.
    Size childSize(std::size_t index, std::optional<double> along, std::optional<double> across) {
        if (auto* gap = dynamic_cast<SpacerNode*>(children_[index].get())) {
            const double length = gap->along(along);
            return vertical_ ? Size{0, length} : Size{length, 0};
        }
        return children_[index]->sizeThatFits(proposalOf(along, across));
    }

    // Sizes every child for the proposal: a finite length along the stack is shared out from
    // the least flexible child to the most, each offered an even part of what is left.
    void measure(SlideProposal proposal) {
        // Only the latest proposal is remembered. Probing with another one, as a parent stack
        // does, replaces the result.
        if (measured_ && proposal == measuredFor_) return;
        sizes_.assign(children_.size(), Size{});
        const auto along = alongOf(proposal);
        const auto across = acrossOf(proposal);
        // There is one gap fewer than there are children. The empty case is kept apart because
        // size() - 1 would wrap around at zero.
        const double spacing =
            children_.empty() ? 0 : spacing_ * static_cast<double>(children_.size() - 1);
        // An infinite length cannot be shared out, since infinity less a child's infinite length
        // is not a number. It takes the other branch together with an absent length.
        if (along && std::isfinite(*along)) {
            std::vector<std::pair<double, std::size_t>> order;
            for (std::size_t i = 0; i < children_.size(); ++i) {
                // Flexibility is the child's length when offered infinity less its length when
                // offered 0: 0 for a rigid child, infinite for a shape. The probes may overwrite
                // what a nested stack remembers, so the sizing loop below has to ask again with
                // the real share.
                const double least = alongOf(childSize(i, 0.0, across));
                const double most = alongOf(childSize(i, infinity, across));
                order.emplace_back(most - least, i);
            }
            // The stable sort keeps equally flexible children in their given order, so the same
            // input always yields the same shares.
            std::stable_sort(order.begin(), order.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            // For a length of 300, gaps of 10 and three children, 280 is left. A rigid child of 80
            // is offered 93.3 and takes 80; two shapes are then offered 100 each and fill the
            // rest. Served first, a shape would have taken 93.3 without knowing what the rigid
            // child leaves over.
            double left = std::max(0.0, *along - spacing);
            std::size_t remaining = order.size();
            for (const auto& [flexibility, index] : order) {
                sizes_[index] = childSize(index, left / static_cast<double>(remaining), across);
                // A child may take more than its share. The remainder stops at 0 so that later
                // children are not offered a negative length, and the stack's total may then
                // exceed the proposal.
                left = std::max(0.0, left - alongOf(sizes_[index]));
                --remaining;
            }
        } else {
            // Nothing is shared out here: the children get the stack's own proposal, so a spacer
            // takes its minimum when the length is absent.
            for (std::size_t i = 0; i < children_.size(); ++i) {
                sizes_[i] = childSize(i, along, across);
            }
        }
        double total = spacing;
        double widest = 0;
        for (const Size& size : sizes_) {
            total += alongOf(size);
            widest = std::max(widest, acrossOf(size));
        }
        if (!vertical_ && verticalAlignment_ == VerticalAlignment::firstBaseline) {
            // Aligned on their baselines, the children reach from the highest top to the
            // lowest bottom.
            double above = 0, below = 0;
            // A child 40 high with its baseline at 30 and one 20 high with its baseline at 8 need
            // 30 above the line and 12 below, so the stack is 42 high, more than its tallest
            // child.
            for (std::size_t i = 0; i < children_.size(); ++i) {
                const double baseline = children_[i]->firstBaseline(sizes_[i]);
                above = std::max(above, baseline);
                below = std::max(below, sizes_[i].height - baseline);
            }
            widest = above + below;
        }
        size_ = vertical_ ? Size{widest, total} : Size{total, widest};
        measured_ = true;
        measuredFor_ = proposal;
    }

    // Reads sizes_, so measure must have run first for the size in question.
    double maxBaseline() {
        double above = 0;
        for (std::size_t i = 0; i < children_.size(); ++i) {
            above = std::max(above, children_[i]->firstBaseline(sizes_[i]));
        }
        return above;
    }

    bool vertical_;
    HorizontalAlignment horizontal_;
    VerticalAlignment verticalAlignment_;
    double spacing_;
    std::vector<SlideNodePtr> children_;
    // Holds one size per child, in the order of children_ and not in the order in which they were
    // sized.
    std::vector<Size> sizes_;
    Size size_;
    // Until this is set, size_, sizes_ and measuredFor_ hold no result and must not be used.
    bool measured_ = false;
    SlideProposal measuredFor_;
};

// --- Frames ---

class FixedFrameNode final : public SlideNode {
  public:
    FixedFrameNode(SlideNodePtr child, std::optional<double> width, std::optional<double> height,
                   Alignment alignment)
        : child_(std::move(child)), width_(width), height_(height), alignment_(alignment) {}

    // A fixed side replaces the parent's offer and is also the answer, whatever the child takes.
    // With a width of 200 and a child answering 150 by 40, the frame is 200 by 40.
    Size sizeThatFits(SlideProposal proposal) override {
        const SlideProposal offered{width_ ? width_ : proposal.width,
                                    height_ ? height_ : proposal.height};
        const Size inner = child_->sizeThatFits(offered);
        return {width_.value_or(inner.width), height_.value_or(inner.height)};
    }
    void place(Rect bounds) override {
        frame_ = bounds;
        // The bounds may differ from the proposal the child last saw, so it is asked again. Its
        // answer is not cut to the bounds: a larger child overhangs them as the alignment says.
        const Size inner = child_->sizeThatFits(SlideProposal::of(bounds.size));
        child_->place(aligned(bounds, inner, alignment_));
    }
    void paint(cairo_t* cr) const override { child_->paint(cr); }
    double firstBaseline(Size size) override {
        const Size inner = child_->sizeThatFits(SlideProposal::of(size));
        // Must use the same offset as place, or the reported baseline would not match where the
        // child is drawn.
        return offsetIn(alignment_.vertical, size.height, inner.height) +
               child_->firstBaseline(inner);
    }

  private:
    SlideNodePtr child_;
    // An absent side is left to the parent's proposal and the child's answer.
    std::optional<double> width_, height_;
    Alignment alignment_;
};

// One direction of a flexible frame: the proposal clamped into the limits is offered to the
// child; the frame then takes the child's length pulled towards that offer, within the limits.
struct FlexibleExtent {
    std::optional<double> minimum, maximum;

    // An absent proposal stays absent even where limits are set. The maximum is applied last, so
    // it wins over a larger minimum.
    std::optional<double> offer(std::optional<double> proposed) const {
        if (!proposed) return proposed;
        double value = *proposed;
        if (minimum) value = std::max(*minimum, value);
        if (maximum) value = std::min(*maximum, value);
        return value;
    }
    // A minimum alone lets the frame shrink to the offer: with minimum 100 and offer 300, a child
    // of 50 gives 100, one of 200 gives 200 and one of 400 gives 300. A maximum alone lets it
    // grow: with an infinite maximum and offer 300, a child of 50 gives 300.
    double take(std::optional<double> proposed, double child) const {
        // Without a proposal the child's own length stands in for the offer, so nothing but the
        // limits can change it.
        const double offered = offer(proposed).value_or(child);
        double result = child;
        if (minimum) result = std::max(*minimum, std::min(result, offered));
        if (maximum) result = std::min(*maximum, std::max(result, offered));
        return result;
    }
};

class FlexibleFrameNode final : public SlideNode {
  public:
    FlexibleFrameNode(SlideNodePtr child, FlexibleFrame limits, Alignment alignment)
        : child_(std::move(child)),
          width_{limits.minWidth, limits.maxWidth},
          height_{limits.minHeight, limits.maxHeight},
          alignment_(alignment) {}

    Size sizeThatFits(SlideProposal proposal) override {
        const Size inner = child_->sizeThatFits(offer(proposal));
        // take receives the proposal before clamping because it applies offer itself.
        return {width_.take(proposal.width, inner.width),
                height_.take(proposal.height, inner.height)};
    }
    void place(Rect bounds) override {
        frame_ = bounds;
        // The limits are applied again here so that the child is measured under the same rule as
        // in sizeThatFits.
        const Size inner = child_->sizeThatFits(offer(SlideProposal::of(bounds.size)));
        child_->place(aligned(bounds, inner, alignment_));
    }
    void paint(cairo_t* cr) const override { child_->paint(cr); }
    double firstBaseline(Size size) override {
        const Size inner = child_->sizeThatFits(offer(SlideProposal::of(size)));
        return offsetIn(alignment_.vertical, size.height, inner.height) +
               child_->firstBaseline(inner);
    }

  private:
    SlideProposal offer(SlideProposal proposal) const {
        return {width_.offer(proposal.width), height_.offer(proposal.height)};
    }

    SlideNodePtr child_;
    FlexibleExtent width_, height_;
    Alignment alignment_;
};

class PaddingNode final : public SlideNode {
  public:
    PaddingNode(SlideNodePtr child, EdgeInsets insets)
        : child_(std::move(child)), insets_(insets) {}

    // The insets are taken off the offer and added back to the answer. With 10 on both sides, an
    // offer of 100 reaches the child as 80, and a child answering 60 makes the node 80 wide.
    Size sizeThatFits(SlideProposal proposal) override {
        const Size inner = child_->sizeThatFits(inset(proposal));
        return {inner.width + horizontal(), inner.height + vertical()};
    }
    void place(Rect bounds) override {
        frame_ = bounds;
        // The child gets the whole inner rectangle without being asked for a size, so there is
        // nothing to align. Bounds smaller than the insets leave it a length of 0.
        child_->place(Rect(bounds.origin.x + insets_.leading, bounds.origin.y + insets_.top,
                           std::max(0.0, bounds.size.width - horizontal()),
                           std::max(0.0, bounds.size.height - vertical())));
    }
    void paint(cairo_t* cr) const override { child_->paint(cr); }
    double firstBaseline(Size size) override {
        return insets_.top + child_->firstBaseline({std::max(0.0, size.width - horizontal()),
                                                    std::max(0.0, size.height - vertical())});
    }

  private:
    double horizontal() const { return insets_.leading + insets_.trailing; }
    double vertical() const { return insets_.top + insets_.bottom; }
    SlideProposal inset(SlideProposal proposal) const {
        // An absent length stays absent and an infinite one stays infinite; a finite one stops at
        // 0.
        auto less = [](std::optional<double> value, double by) -> std::optional<double> {
            if (!value) return value;
            return std::max(0.0, *value - by);
        };
        return {less(proposal.width, horizontal()), less(proposal.height, vertical())};
    }

    SlideNodePtr child_;
    EdgeInsets insets_;
};

// Withholds the parent's offer in the chosen directions, so the child answers with its own length
// there even if that exceeds what the parent has.
class FixedSizeNode final : public SlideNode {
  public:
    FixedSizeNode(SlideNodePtr child, bool horizontal, bool vertical)
        : child_(std::move(child)), horizontal_(horizontal), vertical_(vertical) {}

    Size sizeThatFits(SlideProposal proposal) override {
        return child_->sizeThatFits(offer(proposal));
    }
    void place(Rect bounds) override {
        frame_ = bounds;
        // A stack inside keeps the sizes it measured without the offer, provided these bounds
        // equal the size it answered.
        child_->place(bounds);
    }
    void paint(cairo_t* cr) const override { child_->paint(cr); }
    double firstBaseline(Size size) override { return child_->firstBaseline(size); }

  private:
    // The proposal is a copy, so clearing a side here does not reach the caller.
    SlideProposal offer(SlideProposal proposal) const {
        if (horizontal_) proposal.width.reset();
        if (vertical_) proposal.height.reset();
        return proposal;
    }

    SlideNodePtr child_;
    bool horizontal_, vertical_;
};

// --- Shapes and layers ---

class ShapeNode final : public SlideNode {
  public:
    explicit ShapeNode(Shape shape) : shape_(shape) {}
    Size sizeThatFits(SlideProposal proposal) override {
        return {extentOr(proposal.width), extentOr(proposal.height)};
    }
    // Saving and restoring keeps the fill colour from leaking into nodes painted later.
    void paint(cairo_t* cr) const override {
        cairo_save(cr);
        roundedRectangle(cr, frame_, shape_.cornerRadius);
        setSource(cr, shape_.fill);
        cairo_fill(cr);
        cairo_restore(cr);
    }

  private:
    Shape shape_;
};

class DividerNode final : public SlideNode {
  public:
    explicit DividerNode(SlideColor color) : color_(color) {}
    Size sizeThatFits(SlideProposal proposal) override {
        // An infinite offer is answered with 0, not with infinity, so a divider does not make its
        // parent endlessly wide. The painted width comes from the frame it is placed in.
        const double width = proposal.width && std::isfinite(*proposal.width) ? *proposal.width : 0;
        return {width, 1};
    }
    void paint(cairo_t* cr) const override {
        cairo_save(cr);
        // The line stays 1 unit thick at the top of the frame, even if the frame is higher.
        cairo_rectangle(cr, frame_.origin.x, frame_.origin.y, frame_.size.width, 1);
        setSource(cr, color_);
        cairo_fill(cr);
        cairo_restore(cr);
    }

  private:
    SlideColor color_;
};

// Size and baseline come from the child alone. The layer is measured against the child's final
// bounds, so adding one does not move anything around it.
class LayerNode final : public SlideNode {
  public:
    LayerNode(SlideNodePtr child, SlideNodePtr layer, Alignment alignment, bool behind)
        : child_(std::move(child)),
          layer_(std::move(layer)),
          alignment_(alignment),
          behind_(behind) {}

    Size sizeThatFits(SlideProposal proposal) override { return child_->sizeThatFits(proposal); }
    void place(Rect bounds) override {
        frame_ = bounds;
        child_->place(bounds);
        // The layer may answer a size larger than the bounds; it is then aligned all the same and
        // may paint outside them.
        const Size layer = layer_->sizeThatFits(SlideProposal::of(bounds.size));
        layer_->place(aligned(bounds, layer, alignment_));
    }
    void paint(cairo_t* cr) const override {
        if (behind_) layer_->paint(cr);
        child_->paint(cr);
        if (!behind_) layer_->paint(cr);
    }
    double firstBaseline(Size size) override { return child_->firstBaseline(size); }

  private:
    SlideNodePtr child_, layer_;
    Alignment alignment_;
    bool behind_;
};

class OpacityNode final : public SlideNode {
  public:
    OpacityNode(SlideNodePtr child, double opacity)
        : child_(std::move(child)), opacity_(std::clamp(opacity, 0.0, 1.0)) {}
    Size sizeThatFits(SlideProposal proposal) override { return child_->sizeThatFits(proposal); }
    void place(Rect bounds) override {
        frame_ = bounds;
        child_->place(bounds);
    }
    void paint(cairo_t* cr) const override {
        // The child is drawn into a group first and faded as one picture. Fading its parts one by
        // one would let overlapping parts show through each other. The group calls also save and
        // restore the drawing state around the child.
        cairo_push_group(cr);
        child_->paint(cr);
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, opacity_);
    }
    double firstBaseline(Size size) override { return child_->firstBaseline(size); }

  private:
    SlideNodePtr child_;
    double opacity_;
};

class ClipNode final : public SlideNode {
  public:
    explicit ClipNode(SlideNodePtr child) : child_(std::move(child)) {}
    Size sizeThatFits(SlideProposal proposal) override { return child_->sizeThatFits(proposal); }
    void place(Rect bounds) override {
        frame_ = bounds;
        child_->place(bounds);
    }
    // Limits painting and not layout: the child keeps its size and position. cairo intersects a
    // new clip with the current one, so nested clips can only narrow the area.
    void paint(cairo_t* cr) const override {
        cairo_save(cr);
        cairo_rectangle(cr, frame_.origin.x, frame_.origin.y, frame_.size.width,
                        frame_.size.height);
        cairo_clip(cr);
        child_->paint(cr);
        cairo_restore(cr);
    }
    double firstBaseline(Size size) override { return child_->firstBaseline(size); }

  private:
    SlideNodePtr child_;
};

// --- Grid ---

class GridNode final : public SlideNode {
  public:
    GridNode(std::vector<GridRow> rows, double horizontal, double vertical, Alignment alignment)
        : rows_(std::move(rows)),
          horizontal_(horizontal),
          vertical_(vertical),
          alignment_(alignment) {}

    // The proposal is ignored, as the cells decide the size. One measurement therefore serves for
    // the node's whole life.
    Size sizeThatFits(SlideProposal) override {
        measure();
        return size_;
    }
    void place(Rect bounds) override {
        frame_ = bounds;
        measure();
        double y = bounds.origin.y;
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            const GridRow& row = rows_[r];
            if (row.spans) {
                for (const auto& cell : row.cells) {
                    // measure keeps no sizes for spanning rows, so the height is asked for again
                    // with the same full width.
                    const Size size = cell->sizeThatFits({size_.width, std::nullopt});
                    cell->place(Rect(bounds.origin.x, y, size_.width, size.height));
                }
            } else {
                double x = bounds.origin.x;
                // A row with fewer cells than the grid has columns leaves its last columns empty.
                for (std::size_t c = 0; c < row.cells.size(); ++c) {
                    const Rect cell(x, y, widths_[c], heights_[r]);
                    // The column is as wide as its widest cell and the row as high as its highest;
                    // the cell keeps its own size and is aligned within that area.
                    row.cells[c]->place(aligned(cell, cellSizes_[r][c], alignment_));
                    x += widths_[c] + horizontal_;
                }
            }
            y += heights_[r] + vertical_;
        }
    }
    void paint(cairo_t* cr) const override {
        for (const auto& row : rows_) {
            for (const auto& cell : row.cells)
                cell->paint(cr);
        }
    }

  private:
    // Works in two passes: ordinary rows set the column widths first, since spanning rows need the
    // full width before their height can be known.
    void measure() {
        if (measured_) return;
        std::size_t columns = 0;
        for (const auto& row : rows_) {
            if (!row.spans) columns = std::max(columns, row.cells.size());
        }
        widths_.assign(columns, 0);
        heights_.assign(rows_.size(), 0);
        cellSizes_.assign(rows_.size(), {});
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            if (rows_[r].spans) continue;
            for (std::size_t c = 0; c < rows_[r].cells.size(); ++c) {
                // An empty proposal asks the cell for its own size in both directions.
                const Size size = rows_[r].cells[c]->sizeThatFits({});
                cellSizes_[r].push_back(size);
                widths_[c] = std::max(widths_[c], size.width);
                heights_[r] = std::max(heights_[r], size.height);
            }
        }
        // Columns of 40, 60 and 30 with a spacing of 10 make 150. Spanning cells are offered this
        // width but do not widen it.
        double width = std::accumulate(widths_.begin(), widths_.end(), 0.0);
        // The check also guards the unsigned subtraction, which would wrap around for a grid
        // without columns.
        if (columns > 1) width += horizontal_ * static_cast<double>(columns - 1);
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            if (!rows_[r].spans) continue;
            for (const auto& cell : rows_[r].cells) {
                heights_[r] =
                    std::max(heights_[r], cell->sizeThatFits({width, std::nullopt}).height);
            }
        }
        double height = std::accumulate(heights_.begin(), heights_.end(), 0.0);
        if (rows_.size() > 1) height += vertical_ * static_cast<double>(rows_.size() - 1);
        size_ = {width, height};
        measured_ = true;
    }

    std::vector<GridRow> rows_;
    double horizontal_, vertical_;
    Alignment alignment_;
    std::vector<double> widths_, heights_;
    // Indexed by row, then column; the entry of a spanning row stays empty.
    std::vector<std::vector<Size>> cellSizes_;
    Size size_;
    bool measured_ = false;
};

// --- Readers, canvases, images, layouts ---

class GeometryReaderNode final : public SlideNode {
  public:
    explicit GeometryReaderNode(std::function<SlideNodePtr(Size)> content)
        : content_(std::move(content)) {}
    // The content does not exist yet at this point, so the size can depend on the offer alone.
    Size sizeThatFits(SlideProposal proposal) override {
        return {extentOr(proposal.width), extentOr(proposal.height)};
    }
    void place(Rect bounds) override {
        frame_ = bounds;
        // The content is built anew at each placement, because only then is the final size known.
        // The previous child is released.
        child_ = content_(bounds.size);
        if (!child_) return;
        const Size size = child_->sizeThatFits(SlideProposal::of(bounds.size));
        // The child keeps its own answer and sits in the top leading corner, not centred.
        child_->place(Rect(bounds.origin, size));
    }
    void paint(cairo_t* cr) const override {
        if (child_) child_->paint(cr);
    }

  private:
    std::function<SlideNodePtr(Size)> content_;
    SlideNodePtr child_;
};

class CanvasNode final : public SlideNode {
  public:
    explicit CanvasNode(std::function<void(cairo_t*, Rect)> draw) : draw_(std::move(draw)) {}
    Size sizeThatFits(SlideProposal proposal) override {
        return {extentOr(proposal.width), extentOr(proposal.height)};
    }
    void paint(cairo_t* cr) const override {
        cairo_save(cr);
        // The drawing function gets the frame in the tree's coordinates. The origin is not moved
        // to the node, so it has to add the frame's origin itself.
        draw_(cr, frame_);
        cairo_restore(cr);
    }

  private:
    std::function<void(cairo_t*, Rect)> draw_;
};

class ImageNode final : public SlideNode {
  public:
    ImageNode(std::shared_ptr<const SlideImage> picture, ContentMode mode)
        : picture_(std::move(picture)), mode_(mode) {}

    Size sizeThatFits(SlideProposal proposal) override {
        const double w = picture_->width(), h = picture_->height();
        // An empty picture takes no room, and leaving here avoids dividing by zero below.
        if (w <= 0 || h <= 0) return {0, 0};
        auto finite = [](std::optional<double> value) {
            // Infinity is treated like no offer, since scaling to it would give an endless
            // picture.
            return value && std::isfinite(*value) ? value : std::nullopt;
        };
        const auto pw = finite(proposal.width), ph = finite(proposal.height);
        if (!pw && !ph) return {w, h};
        double scale;
        if (pw && ph) {
            // A picture of 200 by 100 offered 100 by 100 scales by 0.5 to 100 by 50 when fitting.
            // Otherwise the larger factor 1 applies and it stays 200 by 100, wider than the offer.
            scale =
                mode_ == ContentMode::fit ? std::min(*pw / w, *ph / h) : std::max(*pw / w, *ph / h);
        } else {
            // With one finite side, that side sets the scale and the other follows in proportion.
            scale = pw ? *pw / w : *ph / h;
        }
        return {w * scale, h * scale};
    }
    void paint(cairo_t* cr) const override {
        if (frame_.size.width <= 0 || frame_.size.height <= 0) return;
        cairo_save(cr);
        cairo_rectangle(cr, frame_.origin.x, frame_.origin.y, frame_.size.width,
                        frame_.size.height);
        // Keeps the picture's own painting inside the frame.
        cairo_clip(cr);
        picture_->paint(cr, frame_);
        cairo_restore(cr);
    }

  private:
    std::shared_ptr<const SlideImage> picture_;
    ContentMode mode_;
};

class LayoutNode final : public SlideNode {
  public:
    LayoutNode(std::shared_ptr<SlideLayout> layout, std::vector<SlideNodePtr> children)
        : layout_(std::move(layout)), children_(std::move(children)) {}
    Size sizeThatFits(SlideProposal proposal) override {
        return layout_->sizeThatFits(proposal, children_);
    }
    void place(Rect bounds) override {
        frame_ = bounds;
        // The layout has to place the children itself, as paint later draws all of them from the
        // frames they were given.
        layout_->placeChildren(bounds, children_);
    }
    void paint(cairo_t* cr) const override {
        for (const auto& child : children_)
            child->paint(cr);
    }

  private:
    std::shared_ptr<SlideLayout> layout_;
    std::vector<SlideNodePtr> children_;
};

}  // namespace

// Enough for a node without children. A node that has some must override this and place them too,
// or they would paint at an old or empty frame.
void SlideNode::place(Rect bounds) {
    frame_ = bounds;
}

// Nodes that do not override this, such as shapes, images and grids, stand with their bottom edge
// on the baseline.
double SlideNode::firstBaseline(Size size) {
    return size.height;
}

// The root is placed at the size it answered, which may differ from the proposal. The caller gets
// that size back, and the node is then ready to paint.
Size layOut(SlideNode& node, SlideProposal proposal) {
    const Size size = node.sizeThatFits(proposal);
    node.place(Rect(Point{0, 0}, size));
    return size;
}

SlideNodePtr vstack(HorizontalAlignment alignment, double spacing,
                    std::vector<SlideNodePtr> children) {
    // The vertical alignment is a filler, as a vertical stack does not read it when it measures or
    // places its children.
    return std::make_shared<StackNode>(true, alignment, VerticalAlignment::top, spacing,
                                       std::move(children));
}
SlideNodePtr hstack(VerticalAlignment alignment, double spacing,
                    std::vector<SlideNodePtr> children) {
    // Here the horizontal alignment is the filler, since the children follow each other in that
    // direction.
    return std::make_shared<StackNode>(false, HorizontalAlignment::leading, alignment, spacing,
                                       std::move(children));
}
SlideNodePtr spacer(double minimum) {
    return std::make_shared<SpacerNode>(minimum);
}
SlideNodePtr frame(SlideNodePtr child, std::optional<double> width, std::optional<double> height,
                   Alignment alignment) {
    return std::make_shared<FixedFrameNode>(std::move(child), width, height, alignment);
}
SlideNodePtr frame(SlideNodePtr child, FlexibleFrame limits, Alignment alignment) {
    return std::make_shared<FlexibleFrameNode>(std::move(child), limits, alignment);
}
SlideNodePtr padding(SlideNodePtr child, EdgeInsets insets) {
    return std::make_shared<PaddingNode>(std::move(child), insets);
}
SlideNodePtr fixedSize(SlideNodePtr child, bool horizontal, bool vertical) {
    return std::make_shared<FixedSizeNode>(std::move(child), horizontal, vertical);
}
SlideNodePtr shape(Shape shape) {
    return std::make_shared<ShapeNode>(shape);
}
SlideNodePtr divider(SlideColor color) {
    return std::make_shared<DividerNode>(color);
}
SlideNodePtr background(SlideNodePtr child, SlideNodePtr layer, Alignment alignment) {
    // The last argument puts the layer behind the child; overlay passes false to paint it on top.
    return std::make_shared<LayerNode>(std::move(child), std::move(layer), alignment, true);
}
SlideNodePtr overlay(SlideNodePtr child, SlideNodePtr layer, Alignment alignment) {
    return std::make_shared<LayerNode>(std::move(child), std::move(layer), alignment, false);
}
SlideNodePtr opacity(SlideNodePtr child, double value) {
    return std::make_shared<OpacityNode>(std::move(child), value);
}
SlideNodePtr clip(SlideNodePtr child) {
    return std::make_shared<ClipNode>(std::move(child));
}
SlideNodePtr grid(std::vector<GridRow> rows, double horizontalSpacing, double verticalSpacing,
                  Alignment alignment) {
    return std::make_shared<GridNode>(std::move(rows), horizontalSpacing, verticalSpacing,
                                      alignment);
}
SlideNodePtr geometryReader(std::function<SlideNodePtr(Size)> content) {
    return std::make_shared<GeometryReaderNode>(std::move(content));
}
SlideNodePtr canvas(std::function<void(cairo_t*, Rect)> draw) {
    return std::make_shared<CanvasNode>(std::move(draw));
}

// Only adds to the current path; filling, stroking or clipping is up to the caller. The radius is
// held to half the shorter side: 30 on a rectangle of 100 by 40 becomes 20, which rounds the short
// ends fully. The sides must not be negative, as std::clamp needs an upper bound of at least 0.
void roundedRectangle(cairo_t* cr, Rect rect, double radius) {
    const double r = std::clamp(radius, 0.0, std::min(rect.size.width, rect.size.height) / 2);
    const double x = rect.origin.x, y = rect.origin.y;
    const double w = rect.size.width, h = rect.size.height;
    if (r <= 0) {
        cairo_rectangle(cr, x, y, w, h);
        return;
    }
    // Without a new sub-path, cairo would draw a line from the current point to the start of the
    // first arc.
    cairo_new_sub_path(cr);
    // The arcs run from the top right corner clockwise on a y-down page. cairo joins each arc to
    // the end of the one before, which draws the straight sides, and closing the path adds the
    // last one.
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

bool drawsPages(cairo_t* cr) {
    // cairo_get_target gives the context's original surface even inside a pushed group, so the
    // answer does not change for content drawn under an opacity node.
    switch (cairo_surface_get_type(cairo_get_target(cr))) {
        case CAIRO_SURFACE_TYPE_PDF:
        case CAIRO_SURFACE_TYPE_PS:
        case CAIRO_SURFACE_TYPE_SVG:
            return true;
        default:
            return false;
    }
}

SlideNodePtr image(std::shared_ptr<const SlideImage> picture, ContentMode mode) {
    return std::make_shared<ImageNode>(std::move(picture), mode);
}
SlideNodePtr layout(std::shared_ptr<SlideLayout> layout, std::vector<SlideNodePtr> children) {
    return std::make_shared<LayoutNode>(std::move(layout), std::move(children));
}

}  // namespace corvane::presentations
