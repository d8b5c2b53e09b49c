/*
 * Opens the first page of a PDF with poppler and draws it, scaled, onto a cairo canvas.
 * SlideDrawing::open gives a shared drawing or null, and the views capture that drawing in the
 * closures they hand to canvas(). SlideDrawingView wraps its canvas in a DrawingFit, which picks a
 * size in the page's proportions, while SlideDrawingFill lets the page cover whatever rectangle it
 * gets. Drawing locks a mutex kept with the document, so views sharing one drawing take turns.
 */
#include "corvane/presentations/slide_drawing.hpp"

#include <cairo.h>
#include <poppler.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace corvane::presentations {

// Owns one reference each to the document and its page. Either may still be null when open() gives
// up halfway, which the destructor allows for.
struct SlideDrawing::Document {
    PopplerDocument* document = nullptr;
    PopplerPage* page = nullptr;
    // poppler keeps state per document while it draws.
    mutable std::mutex drawing;

    ~Document() {
        if (page) g_object_unref(page);
        if (document) g_object_unref(document);
    }
};

SlideDrawing::SlideDrawing(std::unique_ptr<Document> document, Size size,
                           std::optional<std::int64_t> smallestText)
    : document_(std::move(document)), size_(size), smallestText_(smallestText) {}

// Defined here, where Document is complete, because unique_ptr needs the full type to delete it.
SlideDrawing::~SlideDrawing() = default;

// Returns null for empty data, a document that cannot be read or has no pages, and a page without
// a positive size; draw() divides by that size.
std::shared_ptr<const SlideDrawing> SlideDrawing::open(ByteView data,
                                                       std::optional<std::int64_t> smallestText) {
    if (data.empty()) return nullptr;
    // g_bytes_new copies the data, so the caller's buffer need not outlive this call.
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    GError* error = nullptr;
    auto document = std::make_unique<Document>();
    document->document = poppler_document_new_from_bytes(bytes, nullptr, &error);
    g_bytes_unref(bytes);
    g_clear_error(&error);
    if (!document->document || poppler_document_get_n_pages(document->document) < 1) {
        return nullptr;
    }
    document->page = poppler_document_get_page(document->document, 0);
    if (!document->page) return nullptr;
    double width = 0, height = 0;
    poppler_page_get_size(document->page, &width, &height);
    if (!(width > 0) || !(height > 0)) return nullptr;
    return std::shared_ptr<const SlideDrawing>(
        new SlideDrawing(std::move(document), Size{width, height}, smallestText));
}

void SlideDrawing::draw(cairo_t* cr, Rect rect, bool fill) const {
    const double sx = rect.size.width / size_.width;
    const double sy = rect.size.height / size_.height;
    // A page of 400 × 300 in a rectangle of 800 × 800 has scales 2 and 2.67: fitting draws it 800
    // × 600, filling about 1067 × 800, past the left and right edges.
    const double s = fill ? std::max(sx, sy) : std::min(sx, sy);
    // An empty rectangle gives 0 when fitting, and a scale of 0 would put the cairo context in an
    // error state.
    if (!(s > 0) || !std::isfinite(s)) return;
    // poppler draws the crop box upright with its corner at the origin and y growing down, so
    // centring and scaling is all that is left.
    std::lock_guard lock(document_->drawing);
    cairo_save(cr);
    cairo_translate(cr, rect.midX() - s * size_.width / 2, rect.midY() - s * size_.height / 2);
    cairo_scale(cr, s, s);
    poppler_page_render(document_->page, cr);
    cairo_restore(cr);
}

// With a natural size of 400 × 300, a unit of 1, a width of 1000 and no height, 2.5 is cut to a
// maximum of 2 and then to a readable scale of 1.4, giving 560 × 420. A proposed height of 360
// gives 1.2 instead, and the readable scale is not consulted.
Size DrawingFit::size(Size natural, double unit, std::optional<double> maximumScale,
                      std::optional<double> readableScale, SlideProposal proposal) {
    const double w0 = natural.width * unit, h0 = natural.height * unit;
    if (!(w0 > 0) || !(h0 > 0)) return {0, 0};
    const double m = maximumScale.value_or(std::numeric_limits<double>::infinity());
    // Without a finite width the drawing keeps its natural size, or less if the maximum is below
    // 1.
    const double widthScale =
        proposal.width && std::isfinite(*proposal.width) ? *proposal.width / w0 : std::min(m, 1.0);
    double s = std::min(m, widthScale);
    if (!proposal.height) {
        if (readableScale) s = std::min(s, *readableScale);
    } else if (std::isfinite(*proposal.height)) {
        s = std::min(s, *proposal.height / h0);
    }
    // Also catches NaN, which fails every comparison.
    if (!(s > 0)) s = 0;
    return {w0 * s, h0 * s};
}

Size DrawingFit::sizeThatFits(SlideProposal proposal, const std::vector<SlideNodePtr>&) {
    return size(natural, unit, maximumScale, readableScale, proposal);
}

void DrawingFit::placeChildren(Rect bounds, const std::vector<SlideNodePtr>& children) {
    if (!children.empty()) children.front()->place(bounds);
    // A zero unit would report a scale of 0 / 0.
    const double naturalWidth = natural.width * unit;
    // Reports the scale really used, from the final width: 560 over a natural 400 is 1.4.
    if (natural.width > 0 && naturalWidth > 0 && placed) placed(bounds.size.width / naturalWidth);
}

SlideNodePtr SlideDrawingView::node(const SlideEnvironment& environment) const {
    auto fit = std::make_shared<DrawingFit>();
    fit->natural = drawing->size();
    fit->unit = environment.style.unit;
    if (diagram) fit->maximumScale = 2;
    // Values below 1 are ignored, which also keeps the division from meeting 0. A smallest text of
    // 10 allows a scale of up to 1.4, one of 28 only 0.5.
    if (const auto smallest = drawing->smallestText(); smallest && *smallest >= 1) {
        fit->readableScale = 14.0 / static_cast<double>(*smallest);
    }
    if (SlideDrawingProbe* probe = environment.drawingProbe) {
        // The probe is held by plain pointer and must outlive the layout; each placement adds
        // another entry.
        fit->placed = [probe, shown = drawing](double scale) {
            probe->placed.push_back({shown, scale});
        };
    }
    auto picture =
        canvas([shown = drawing](cairo_t* cr, Rect rect) { shown->draw(cr, rect, false); });
    return layout(std::move(fit), {std::move(picture)});
}

SlideNodePtr SlideDrawingFill::node() const {
    return canvas([shown = drawing](cairo_t* cr, Rect rect) { shown->draw(cr, rect, true); });
}

}  // namespace corvane::presentations
