/*
 * Lays out and paints a levelled node-and-edge diagram with Cairo, levels running left to right
 * or, when vertical, top to bottom. Nodes are grouped into rows by level, and both the height and
 * the box centres are computed from those rows, so the two calculations have to use the same gaps.
 * The slide node keeps its own diagram, environment and levels, reports a height that does not
 * depend on the width, and works out centres and labels once it is placed. Painting reads that
 * stored geometry, so placing comes first. Edges are drawn before boxes, and node labels last.
 */
#include "corvane/presentations/slide_diagram.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>

namespace corvane::presentations {
namespace {

using Levels = std::map<std::string, std::int64_t>;
using core::PresentationDiagram;

// Sizes derived from the style, each proportional to the unit, so height, geometry and painting
// agree as long as they are given the same style.
struct Quantities {
    double gap;        // between levels
    double boxHeight;  // the body font's theme size × 2.6, times the unit
    double widest;     // a box is at most this wide
    double bulge;      // how far a back edge's curve reaches beside the boxes
    double arrowhead;

    explicit Quantities(const SlideStyle& style)
        : gap(style.unit * 56),
          boxHeight(style.theme.fonts.body.size * 2.6 * style.unit),
          widest(style.unit * 420),
          bulge(1.2 * boxHeight),
          arrowhead(style.unit * 24) {}
};

// An id without a level counts as level 0, which still matters for the height: edges are judged
// there even if one of their ends has no box.
std::int64_t levelOf(const Levels& levels, const std::string& id) {
    const auto found = levels.find(id);
    return found == levels.end() ? 0 : found->second;
}

// Strictly lower to higher: an edge within one level, or from a node to itself, is not forward and
// is drawn as a curve.
bool forward(const Levels& levels, const PresentationDiagram::Edge& edge) {
    return levelOf(levels, edge.from) < levelOf(levels, edge.to);
}

// The nodes are borrowed from the diagram, so rows must not outlive it or be kept across a change
// to its node list. The largest row counts as at least 1, which keeps it usable as a divisor.
struct Rows {
    std::vector<std::vector<const PresentationDiagram::Node*>> levels;
    std::size_t largest = 1;
};
Rows rowsOf(const PresentationDiagram& diagram, const Levels& levels) {
    std::int64_t highest = -1;
    for (const auto& [id, level] : levels)
        highest = std::max(highest, level);
    Rows rows;
    // No levels at all still gives one empty row, since highest stays -1 and the size becomes
    // max(0, 1). A level without nodes keeps its empty row, and so its space in the layout.
    rows.levels.resize(static_cast<std::size_t>(std::max<std::int64_t>(highest + 1, 1)));
    for (const auto& node : diagram.nodes) {
        const auto found = levels.find(node.id);
        // Levels index the rows directly and so must not be negative. A node without a level is
        // left out here, gets no centre, and is then skipped by placing and painting. Within a row
        // the diagram's node order is kept.
        if (found != levels.end())
            rows.levels[static_cast<std::size_t>(found->second)].push_back(&node);
    }
    for (const auto& row : rows.levels)
        rows.largest = std::max(rows.largest, row.size());
    return rows;
}

// Multiplies the two opacities, so a colour at 0.5 dimmed by 0.4 is painted at 0.2.
void setColor(cairo_t* cr, SlideColor color, double opacity) {
    cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.opacity * opacity);
}

class DiagramNode final : public SlideNode {
  public:
    DiagramNode(const SlideDiagram& diagram, const SlideEnvironment& environment)
        : diagram_(diagram),
          environment_(environment),
          levels_(diagram.diagram.levels()),
          height_(diagram.height(environment.style)) {}

    // Takes the whole offered width and ignores the offered height. A missing, infinite or NaN
    // width gives 10, a negative one 0.
    Size sizeThatFits(SlideProposal proposal) override {
        const bool offered = proposal.width && std::isfinite(*proposal.width);
        return {offered ? std::max(0.0, *proposal.width) : 10, height_};
    }

    void place(Rect bounds) override {
        frame_ = bounds;
        // Only the width shapes the layout; the drawing starts at the top of the bounds whatever
        // their height.
        geometry_ = diagram_.geometry(environment_.style, bounds.size.width);
        const SlideStyle& style = environment_.style;
        const auto& colors = style.theme.colors;
        labels_.clear();
        for (const auto& node : diagram_.diagram.nodes) {
            const auto centre = geometry_.centres.find(node.id);
            if (centre == geometry_.centres.end()) continue;
            TextOptions options;
            options.font = style.font(style.theme.fonts.body, 1);
            options.color = SlideStyle::color(emphasised(node.id) ? colors.background : colors.text,
                                              environment_.primary);
            options.color.opacity *= nodeOpacity(node.id);
            options.lines = HorizontalAlignment::center;
            auto label = boundedText(node.label, options);
            const double inset = style.unit * 16;
            const Size box = geometry_.box;
            // Centres are relative to the diagram, so the frame's origin is added here and labels
            // end up in the same coordinates as the bounds.
            const Rect inside(frame_.origin.x + centre->second.x - box.width / 2 + inset,
                              frame_.origin.y + centre->second.y - box.height / 2,
                              std::max(0.0, box.width - 2 * inset), box.height);
            label->sizeThatFits(SlideProposal::of(inside.size));
            label->place(inside);
            labels_.push_back(std::move(label));
        }
    }

    void paint(cairo_t* cr) const override {
        cairo_save(cr);
        cairo_translate(cr, frame_.origin.x, frame_.origin.y);
        for (const auto& edge : diagram_.diagram.edges)
            paintEdge(cr, edge);
        // Boxes go over the edges, so a straight edge that skips a level passes behind the boxes
        // in between.
        paintBoxes(cr);
        // The shift has to be undone before the labels are painted, because their positions
        // already include the origin.
        cairo_restore(cr);
        for (const auto& label : labels_)
            label->paint(cr);
    }

  private:
    bool emphasised(const std::string& id) const { return diagram_.highlighted.count(id) != 0; }
    double nodeOpacity(const std::string& id) const {
        // With nothing highlighted every node is at full strength; otherwise the others fade to
        // 0.45.
        return diagram_.highlighted.empty() || emphasised(id) ? 1 : 0.45;
    }
    SlideColor color(const std::string& name) const {
        return SlideStyle::color(name, environment_.primary);
    }

    void paintBoxes(cairo_t* cr) const {
        const SlideStyle& style = environment_.style;
        const auto& colors = style.theme.colors;
        for (const auto& node : diagram_.diagram.nodes) {
            const auto centre = geometry_.centres.find(node.id);
            if (centre == geometry_.centres.end()) continue;
            const Size box = geometry_.box;
            const Rect outline(centre->second.x - box.width / 2, centre->second.y - box.height / 2,
                               box.width, box.height);
            // The fill is never dimmed; the border fades with the label.
            roundedRectangle(cr, outline, style.unit * 18);
            setColor(cr, color(emphasised(node.id) ? colors.accent : colors.surface), 1);
            // Keeps the outline as the current path so the border can be stroked along it.
            cairo_fill_preserve(cr);
            setColor(cr, color(colors.muted), nodeOpacity(node.id));
            cairo_set_line_width(cr, style.unit * 2);
            cairo_stroke(cr);
        }
    }

    void paintEdge(cairo_t* cr, const PresentationDiagram::Edge& edge) const {
        const auto from = geometry_.centres.find(edge.from);
        const auto to = geometry_.centres.find(edge.to);
        // An edge needs both of its boxes; one naming an unplaced node is not drawn.
        if (from == geometry_.centres.end() || to == geometry_.centres.end()) return;
        const SlideStyle& style = environment_.style;
        const Quantities q(style);
        const bool vertical = diagram_.diagram.vertical;
        const bool strong = emphasised(edge.from) && emphasised(edge.to);
        const double w2 = geometry_.box.width / 2, h2 = geometry_.box.height / 2;
        const double hb = geometry_.box.height;
        const Point f = from->second, t = to->second;

        Point start, end, labelAt;
        double direction;
        // Drops any path left by earlier drawing, such as the previous edge's label, which would
        // otherwise be stroked with this edge.
        cairo_new_path(cr);
        if (forward(levels_, edge)) {
            start = vertical ? Point{f.x, f.y + h2} : Point{f.x + w2, f.y};
            end = vertical ? Point{t.x, t.y - h2} : Point{t.x - w2, t.y};
            cairo_move_to(cr, start.x, start.y);
            cairo_line_to(cr, end.x, end.y);
            direction = std::atan2(end.y - start.y, end.x - start.x);
            labelAt = {(start.x + end.x) / 2, (start.y + end.y) / 2 - style.unit * 30};
        } else {
            // Other edges leave and enter on the same side, right when vertical and bottom when
            // horizontal, and bow outwards past the boxes.
            start = vertical ? Point{f.x + w2, f.y} : Point{f.x, f.y + h2};
            end = vertical ? Point{t.x + w2, t.y} : Point{t.x, t.y + h2};
            const Point first =
                vertical ? Point{start.x + q.bulge, start.y} : Point{start.x, start.y + q.bulge};
            const Point second =
                vertical ? Point{end.x + q.bulge, end.y} : Point{end.x, end.y + q.bulge};
            cairo_move_to(cr, start.x, start.y);
            cairo_curve_to(cr, first.x, first.y, second.x, second.y, end.x, end.y);
            // A Bézier curve arrives along the line from its second control point. In a vertical
            // diagram that points left, an angle of π, so the arrowhead's sides open to the right
            // of the tip.
            direction = std::atan2(end.y - second.y, end.x - second.x);
            // With both control points 1.2 box heights out and the ends level, the curve itself
            // reaches three quarters of that, 0.9 box heights. The label's centre goes just
            // beyond.
            labelAt = vertical ? Point{std::max(start.x, end.x) + hb, (start.y + end.y) / 2}
                               : Point{(start.x + end.x) / 2,
                                       std::max(start.y, end.y) + 0.9 * hb + style.unit * 24};
        }
        // An open arrowhead, each side at π/7 from the direction.
        for (const double side : {-M_PI / 7, M_PI / 7}) {
            cairo_move_to(cr, end.x, end.y);
            cairo_line_to(cr, end.x - q.arrowhead * std::cos(direction + side),
                          end.y - q.arrowhead * std::sin(direction + side));
        }
        const auto& colors = style.theme.colors;
        const SlideColor ink = color(strong ? colors.accent : colors.muted);
        const double opacity = strong || diagram_.highlighted.empty() ? 1 : 0.4;
        setColor(cr, ink, opacity);
        cairo_set_line_width(cr, style.unit * (strong ? 7 : 4));
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
        cairo_set_miter_limit(cr, 10);
        cairo_set_dash(cr, nullptr, 0, 0);
        // Line and arrowhead are one path stroked once, so a translucent edge does not darken
        // where they meet at the tip.
        cairo_stroke(cr);

        if (edge.label) {
            TextOptions options;
            options.font = style.font(style.theme.fonts.caption, 1);
            options.color = ink;
            options.color.opacity *= opacity;
            auto label = text(StyledText{*edge.label, {}}, options);
            const Size size = layOut(*label, {});
            // The canvas is already shifted to the diagram's origin.
            label->place(Rect({labelAt.x - size.width / 2, labelAt.y - size.height / 2}, size));
            label->paint(cr);
        }
    }

    SlideDiagram diagram_;
    SlideEnvironment environment_;
    Levels levels_;
    double height_;
    SlideDiagram::Geometry geometry_;
    std::vector<SlideNodePtr> labels_;
};

}  // namespace

double SlideDiagram::height(const SlideStyle& style) const {
    const Quantities q(style);
    const Levels levels = diagram.levels();
    const Rows rows = rowsOf(diagram, levels);
    const bool allForward = std::all_of(diagram.edges.begin(), diagram.edges.end(),
                                        [&](const auto& edge) { return forward(levels, edge); });
    const double count = static_cast<double>(diagram.vertical ? rows.levels.size() : rows.largest);
    // These gaps must match the vertical steps in the geometry: 1.6 gaps between levels when
    // vertical, one gap between stacked nodes otherwise.
    const double pitchGap = diagram.vertical ? 1.6 * q.gap : q.gap;
    // One gap fewer than boxes. With unit 1 and body size 20 a box is 52 high, so three stacked
    // nodes in a horizontal diagram take (52 + 56) × 3 − 56 = 268.
    double height = (q.boxHeight + pitchGap) * count - pitchGap;
    // Room below the lowest boxes for curves, making 320 in that example. Vertical diagrams bow
    // their curves sideways and need no extra height.
    if (!diagram.vertical && !allForward) height += q.boxHeight;
    return std::max(height, q.boxHeight);
}

SlideDiagram::Geometry SlideDiagram::geometry(const SlideStyle& style, double width) const {
    const Quantities q(style);
    const Rows rows = rowsOf(diagram, diagram.levels());
    const bool vertical = diagram.vertical;
    const double levelCount = static_cast<double>(rows.levels.size());
    const double across = vertical ? static_cast<double>(rows.largest) : levelCount;
    const double spacing = vertical ? q.gap : 2 * q.gap;
    // Across is at least 1, so the division below is never by zero. At unit 1 and width 1000,
    // three horizontal levels give (1000 − 224) / 3, about 259 per box; at width 2000 the result,
    // 592, is capped at 420.
    Geometry geometry;
    // Narrow widths give boxes of no width rather than negative ones.
    const double boxWidth = std::clamp((width - spacing * (across - 1)) / across, 0.0, q.widest);
    geometry.box = {boxWidth, q.boxHeight};
    const double bh = q.boxHeight;
    for (std::size_t g = 0; g < rows.levels.size(); ++g) {
        const auto& row = rows.levels[g];
        const double h = static_cast<double>(row.size());
        for (std::size_t j = 0; j < row.size(); ++j) {
            const double gi = static_cast<double>(g), ji = static_cast<double>(j);
            Point centre;
            if (vertical) {
                // Each row is centred by its own node count: at width 1000 and unit 1, with a
                // largest row of three, boxes are 296 wide and a lone node is centred at 148 + 352
                // = 500.
                centre.x = boxWidth / 2 + (boxWidth + spacing) * ji +
                           (width - (spacing * (h - 1) + boxWidth * h)) / 2;
                centre.y = bh / 2 + (bh + 1.6 * q.gap) * gi;
            } else {
                const double x0 =
                    (width - (boxWidth * levelCount + spacing * (levelCount - 1))) / 2;
                centre.x = boxWidth / 2 + x0 + (boxWidth + spacing) * gi;
                // Shorter columns are centred against the largest. With a step of 108 and a
                // largest column of three, a lone node moves down 108, level with the middle one.
                centre.y = bh / 2 + (bh + q.gap) * ji +
                           (bh + q.gap) * (static_cast<double>(rows.largest) - h) / 2;
            }
            // Centres are keyed by id, so if two nodes share one, the later centre replaces the
            // earlier.
            geometry.centres[row[j]->id] = centre;
        }
    }
    return geometry;
}

SlideNodePtr SlideDiagram::node(const SlideEnvironment& environment) const {
    return std::make_shared<DiagramNode>(*this, environment);
}

}  // namespace corvane::presentations
