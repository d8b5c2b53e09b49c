// Drawings: one-page PDFs drawn ahead of time (diagrams, PDF files of a deck), kept open and
// drawn as vectors into any Cairo context at any size, and sized on a slide: as large as the
// space allows, at most twice their size for diagrams, and where nothing limits the height, no
// larger than their smallest text needs to read at 14 points of the theme.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/presentations/slide_view.hpp"

namespace corvane::presentations {

// An opened PDF's first page. It does not change once made and is shared by the views that
// show it; one thread draws it at a time.
class SlideDrawing {
  public:
    // The drawing in `data`, or none when the bytes are no PDF that opens, have no first page,
    // or that page's crop box is not wider and taller than 0.
    static std::shared_ptr<const SlideDrawing> open(ByteView data,
                                                    std::optional<std::int64_t> smallestText);
    ~SlideDrawing();
    SlideDrawing(const SlideDrawing&) = delete;
    SlideDrawing& operator=(const SlideDrawing&) = delete;

    // The page's crop box in PDF points, upright (a page's /Rotate applied).
    Size size() const { return size_; }
    // The smallest text in the drawing, in its own points, when the diagram renderer told it.
    std::optional<std::int64_t> smallestText() const { return smallestText_; }

    // Draws the page centred in `rect`: wholly inside it, or with `fill` covering all of it.
    void draw(cairo_t* cr, Rect rect, bool fill) const;

    struct Document;

  private:
    SlideDrawing(std::unique_ptr<Document> document, Size size,
                 std::optional<std::int64_t> smallestText);

    std::unique_ptr<Document> document_;
    Size size_;
    std::optional<std::int64_t> smallestText_;
};

// Where each drawing of a slide was placed, in placement order; the overflow check lends it
// to one measurement of one slide.
class SlideDrawingProbe {
  public:
    struct Placement {
        std::shared_ptr<const SlideDrawing> drawing;
        double scale = 0;
    };
    std::vector<Placement> placed;
};

// The layout that sizes a drawing (its one child) for a proposal and reports each placement.
class DrawingFit final : public SlideLayout {
  public:
    Size natural;
    double unit = 1;
    std::optional<double> maximumScale;
    std::optional<double> readableScale;
    std::function<void(double)> placed;

    // The size for a proposal: a pure function of the fields above.
    static Size size(Size natural, double unit, std::optional<double> maximumScale,
                     std::optional<double> readableScale, SlideProposal proposal);

    Size sizeThatFits(SlideProposal proposal, const std::vector<SlideNodePtr>& children) override;
    void placeChildren(Rect bounds, const std::vector<SlideNodePtr>& children) override;
};

// A drawing on a slide: a diagram of the deck (`diagram`, at most twice its size) or a picture
// inside markdown (no upper limit).
struct SlideDrawingView {
    std::shared_ptr<const SlideDrawing> drawing;
    bool diagram = false;
    SlideNodePtr node(const SlideEnvironment& environment) const;
};

// A drawing covering whatever space it is given, reporting to no probe.
struct SlideDrawingFill {
    std::shared_ptr<const SlideDrawing> drawing;
    SlideNodePtr node() const;
};

}  // namespace corvane::presentations
