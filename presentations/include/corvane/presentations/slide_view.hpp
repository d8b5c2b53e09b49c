// The layout engine the slide views are made of: a tree of nodes sized the way declarative user
// interfaces size their views. A parent proposes a width and a height, each absent (the child's
// ideal size), finite or infinite; the child answers the size it takes; the parent places it in
// a rectangle of that size; then the tree paints into a Cairo context whose unit is one point.
// Measuring lays text out with Pango but never draws pixels.
//
// Nodes keep the rectangle they were placed in, so a tree is measured, placed and painted on one
// thread, and placed again before it is painted at another size.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/geometry.hpp"
#include "corvane/presentations/slide_style.hpp"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace corvane::presentations {

using geometry::Point;
using geometry::Rect;
using geometry::Size;

class SlideDrawingProbe;

// What a parent offers in each direction: absent asks for the ideal size; a value may be
// infinite.
struct SlideProposal {
    std::optional<double> width;
    std::optional<double> height;
    bool operator==(const SlideProposal&) const = default;
    static SlideProposal of(Size size) { return {size.width, size.height}; }
};

// The values handed down the tree while it is built: the style, and the probe that the overflow
// check lends to learn at which scale each drawing was placed.
struct SlideEnvironment {
    SlideStyle style = SlideStyle::standard();
    // The colour of texts whose theme colour does not read: a window's text colour, black where
    // there is no window.
    SlideColor primary;
    SlideDrawingProbe* drawingProbe = nullptr;
};

enum class HorizontalAlignment { leading, center, trailing };
enum class VerticalAlignment { top, center, bottom, firstBaseline };
struct Alignment {
    HorizontalAlignment horizontal = HorizontalAlignment::center;
    VerticalAlignment vertical = VerticalAlignment::center;
};

class SlideNode {
  public:
    virtual ~SlideNode() = default;
    // The size this node takes for the proposal.
    virtual Size sizeThatFits(SlideProposal proposal) = 0;
    // Places the node in `bounds` (a rectangle of a size it answered) and its children in turn.
    virtual void place(Rect bounds);
    virtual void paint(cairo_t* cr) const = 0;
    // The distance from the top to the first line's baseline when the node takes `size`; nodes
    // without text answer their height.
    virtual double firstBaseline(Size size);

    const Rect& frame() const { return frame_; }

  protected:
    Rect frame_;
};
using SlideNodePtr = std::shared_ptr<SlideNode>;

// Measures the node for the proposal, places it at the origin and answers its size.
Size layOut(SlideNode& node, SlideProposal proposal);

// --- Text ---

// A text with runs of inline styles; offsets are bytes of `text`.
struct TextRun {
    std::size_t start = 0;
    std::size_t end = 0;
    bool bold = false;
    bool italic = false;
    bool code = false;
    bool strikethrough = false;
    bool link = false;  // drawn underlined in the accent colour
    bool operator==(const TextRun&) const = default;
};
struct StyledText {
    std::string text;
    std::vector<TextRun> runs;
    bool operator==(const StyledText&) const = default;
};

struct TextOptions {
    SlideFont font{};
    SlideColor color{};
    HorizontalAlignment lines = HorizontalAlignment::leading;
    bool italic = false;
    bool bold = false;
    // The colour of links and the family of code spans.
    SlideColor linkColor{};
};
// A text wrapping at the proposed width; ideal (absent or infinite width) is one line per line.
SlideNodePtr text(StyledText content, TextOptions options);
SlideNodePtr text(std::string content, TextOptions options);
// A text wrapped at the width it is offered and kept within the height it is offered: the last
// line that fits ends in an ellipsis when more would follow. It answers the size of the lines it
// keeps and draws them centred in the rectangle it is placed in.
SlideNodePtr boundedText(std::string content, TextOptions options);

// --- Stacks and spacing ---

SlideNodePtr vstack(HorizontalAlignment alignment, double spacing,
                    std::vector<SlideNodePtr> children);
SlideNodePtr hstack(VerticalAlignment alignment, double spacing,
                    std::vector<SlideNodePtr> children);
// Takes what the stack it stands in offers along the stack, at least `minimum`.
SlideNodePtr spacer(double minimum = 0);

// --- Frames and padding ---

// A fixed width and/or height; the child is offered exactly these and aligned inside.
SlideNodePtr frame(SlideNodePtr child, std::optional<double> width, std::optional<double> height,
                   Alignment alignment = {});
struct FlexibleFrame {
    std::optional<double> minWidth{}, maxWidth{}, minHeight{},
        maxHeight{};  // a maximum may be infinite
};
SlideNodePtr frame(SlideNodePtr child, FlexibleFrame limits, Alignment alignment = {});
struct EdgeInsets {
    double top = 0, leading = 0, bottom = 0, trailing = 0;
};
SlideNodePtr padding(SlideNodePtr child, EdgeInsets insets);
// Ideal size in the chosen directions, whatever is proposed there.
SlideNodePtr fixedSize(SlideNodePtr child, bool horizontal, bool vertical);

// --- Shapes, layers and effects ---

struct Shape {
    double cornerRadius = 0;  // 0: a rectangle; corners are circular arcs
    SlideColor fill;
};
// A shape filling whatever it is offered (10 × 10 when nothing is proposed).
SlideNodePtr shape(Shape shape);
// A line one point thick across whatever width it is offered.
SlideNodePtr divider(SlideColor color);
// `layer` is offered the child's size and aligned on it, painted behind or in front.
SlideNodePtr background(SlideNodePtr child, SlideNodePtr layer, Alignment alignment = {});
SlideNodePtr overlay(SlideNodePtr child, SlideNodePtr layer, Alignment alignment = {});
// The child drawn as one group at `opacity` (0 to 1).
SlideNodePtr opacity(SlideNodePtr child, double opacity);
// The child drawn only inside its own rectangle.
SlideNodePtr clip(SlideNodePtr child);

// --- Grids, readers, canvases, images and custom layouts ---

// Rows of cells; a row of one node marked `spans` reaches across every column (a divider).
struct GridRow {
    std::vector<SlideNodePtr> cells;
    bool spans = false;
};
// Columns as wide as their widest cell, rows as tall as their tallest; cells at their ideal
// size, aligned by `alignment` within their cell.
SlideNodePtr grid(std::vector<GridRow> rows, double horizontalSpacing, double verticalSpacing,
                  Alignment alignment = {HorizontalAlignment::leading, VerticalAlignment::center});

// Takes all it is offered (10 for an absent direction) and builds its child for that size.
SlideNodePtr geometryReader(std::function<SlideNodePtr(Size)> content);

// Takes all it is offered (10 for an absent direction) and paints with `draw` into that rect.
SlideNodePtr canvas(std::function<void(cairo_t*, Rect)> draw);

// Adds to the path of `cr` a rounded rectangle whose corners are circular arcs of `radius`, at most
// half the shorter side (a plain rectangle for a radius of 0 or less).
void roundedRectangle(cairo_t* cr, Rect rect, double radius);

// Whether `cr` draws into pages of paths (PDF, PostScript, SVG), which their readers zoom,
// rather than into pixels.
bool drawsPages(cairo_t* cr);

// A deck's picture, shared by every view that shows it. It keeps the file's bytes, not its
// pixels: each time it is painted it is decoded at the size it is drawn at in the target's
// pixels (twice that on a PDF page, which a reader zooms), never above its own size, and the
// pixels are released once painted.
class SlideImage {
  public:
    // The picture in `bytes`, read through once without keeping its pixels so that a file that
    // fails part way is refused here; throws image::ImageError.
    explicit SlideImage(Bytes bytes);

    // Its own size in pixels.
    int width() const { return width_; }
    int height() const { return height_; }
    // The picture with its longest edge at most `longestEdge` pixels as a new Cairo ARGB32 image
    // surface; none when it cannot be decoded or made.
    cairo_surface_t* surface(int longestEdge) const;
    // Paints the picture stretched over `rect`, decoded for the pixels that covers.
    void paint(cairo_t* cr, Rect rect) const;

  private:
    Bytes bytes_;
    int width_ = 0;
    int height_ = 0;
};
enum class ContentMode { fit, fill };
// The picture at one point per pixel for an ideal proposal, otherwise stretched to the largest
// size of its shape inside the proposal (fit) or the smallest covering it (fill).
SlideNodePtr image(std::shared_ptr<const SlideImage> picture, ContentMode mode);

// A layout of our own over some children.
class SlideLayout {
  public:
    virtual ~SlideLayout() = default;
    virtual Size sizeThatFits(SlideProposal proposal,
                              const std::vector<SlideNodePtr>& children) = 0;
    virtual void placeChildren(Rect bounds, const std::vector<SlideNodePtr>& children) = 0;
};
SlideNodePtr layout(std::shared_ptr<SlideLayout> layout, std::vector<SlideNodePtr> children);

}  // namespace corvane::presentations
