// Opens arbitrary bytes as the PDF of a slide drawing and as a document whose pages are drawn
// to PNG, as decks and imports do: drawn small, each page at its own shape. A drawing that opens
// has a page of a positive, finite size; a page drawn gives PNG bytes.
#include <cairo.h>
#include <corvane/presentations/slide_drawing.hpp>
#include <corvane/presentations/slide_pdf_pages.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace presentations = corvane::presentations;

namespace {

// The side of the bitmaps drawn into: small, so the fuzzer spends its time in the reading.
constexpr double drawnSide = 64;

void drawDrawing(const presentations::SlideDrawing& drawing) {
    const presentations::Size size = drawing.size();
    if (!(size.width > 0) || !(size.height > 0) || !std::isfinite(size.width) ||
        !std::isfinite(size.height))
        std::abort();
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
    cairo_t* cr = cairo_create(surface);
    for (const bool fill : {false, true})
        drawing.draw(cr, presentations::Rect(0, 0, drawnSide, drawnSide), fill);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

void drawPages(const presentations::SlidePdfPages& pages) {
    if (pages.count() < 1) std::abort();
    for (int index = 0; index < std::min(pages.count(), 3); ++index) {
        const auto size = pages.size(index);
        if (!size || !(size->width > 0) || !(size->height > 0)) continue;
        const double scale = drawnSide / std::max(size->width, size->height);
        const double width = std::floor(size->width * scale);
        const double height = std::floor(size->height * scale);
        const auto png = pages.png(index, scale, std::max(width, 1.0), std::max(height, 1.0),
                                   presentations::SlidePdfPages::Color{1, 1, 1});
        if (png && png->size() < 8) std::abort();
    }
    if (pages.size(pages.count())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const corvane::ByteView bytes(data, size);
    if (const auto drawing = presentations::SlideDrawing::open(bytes, std::nullopt))
        drawDrawing(*drawing);
    if (const auto pages = presentations::SlidePdfPages::open(bytes)) drawPages(*pages);
    return 0;
}
