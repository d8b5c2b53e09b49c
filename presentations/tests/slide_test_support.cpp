/*
 * Renders slide node trees into in-memory Cairo surfaces, measures what was drawn, and builds
 * small PDF and PNG files as bytes for the tests. A tree is laid out first, because its size
 * decides the surface it is then painted on. The Cairo writers for both file formats stream
 * through one callback that appends to a byte vector, while the hand-written PDF is assembled as
 * text with its own offset table. Font selection is fixed during static initialization, before any
 * test body runs.
 */
#include "slide_test_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include <cairo-pdf.h>

namespace corvane::presentations::testing {
namespace {

// Before fontconfig first reads its configuration: DejaVu only, its cache in the build tree.
const bool fontsPinned = [] {
    // The last argument, 1, overwrites a value already in the environment, so a developer's own
    // font setup cannot change measured text sizes.
    setenv("FONTCONFIG_FILE", CORVANE_TEST_FONTS_CONF, 1);
    return true;
}();

// Cairo may call this many times for one file, so it appends instead of assigning. The closure
// must be a Bytes that outlives the writing.
cairo_status_t appendTo(void* closure, const unsigned char* data, unsigned int length) {
    auto* out = static_cast<Bytes*>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::uint32_t Pixels::at(int x, int y) const {
    // Drawing may still be pending in Cairo; without the flush the bytes read below could be
    // stale.
    cairo_surface_flush(surface.get());
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    std::uint32_t word;
    // The stride is in bytes and may be wider than the row's pixels, so rows are stepped by it and
    // not by width × 4. The coordinates are not checked: callers keep them inside the surface.
    std::memcpy(&word, data + static_cast<std::size_t>(y) * stride + x * 4, 4);
    return word;
}

Pixels blankPixels(int width, int height) {
    return {std::shared_ptr<cairo_surface_t>(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height), cairo_surface_destroy)};
}

Pixels paint(SlideNode& node, SlideProposal proposal) {
    const Size size = layOut(node, proposal);
    // Rounding up keeps a fractional last row or column: a width of 26.2 gets 27 pixels.
    Pixels pixels = blankPixels(static_cast<int>(std::ceil(size.width)),
                                static_cast<int>(std::ceil(size.height)));
    cairo_t* cr = cairo_create(pixels.surface.get());
    node.paint(cr);
    cairo_destroy(cr);
    return pixels;
}

std::optional<Rect> inkedBounds(const Pixels& pixels, double threshold) {
    // The bounds start inside out, so the first inked pixel sets all four; right stays -1 when
    // there is none.
    int left = pixels.width(), top = pixels.height(), right = -1, bottom = -1;
    for (int y = 0; y < pixels.height(); ++y) {
        for (int x = 0; x < pixels.width(); ++x) {
            if (pixels.alpha(x, y) <= threshold) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    if (right < 0) return std::nullopt;
    // Both edges are inclusive, hence the + 1: ink in columns 3 to 5 is 3 wide.
    return Rect(left, top, right - left + 1, bottom - top + 1);
}

Bytes cairoPdf(double width, double height, void (*paint)(cairo_t*)) {
    Bytes out;
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(appendTo, &out, width, height);
    cairo_t* cr = cairo_create(surface);
    paint(cr);
    cairo_destroy(cr);
    // Finishing writes the rest of the PDF through appendTo, so it has to happen before `out` is
    // returned.
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    return out;
}

Bytes handPdf(const std::string& pageEntries, const std::string& content) {
    std::ostringstream pdf;
    std::vector<std::size_t> offsets;
    pdf << "%PDF-1.4\n";
    auto object = [&](const std::string& body) {
        // The offset is taken before the object's header is written, as the cross-reference table
        // needs. Numbers follow call order, and the references below (2 0 R, 3 0 R, 4 0 R) rely on
        // that order.
        offsets.push_back(static_cast<std::size_t>(pdf.tellp()));
        pdf << offsets.size() << " 0 obj\n" << body << "\nendobj\n";
    };
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    object("<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << >> " + pageEntries + " >>");
    object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
           "\nendstream");
    const std::size_t xref = static_cast<std::size_t>(pdf.tellp());
    // The count includes the free entry for object 0: four objects give 5.
    pdf << "xref\n0 " << offsets.size() + 1 << "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        char line[32];
        // PDF requires each entry to be exactly 20 bytes, which is why a space precedes the
        // newline.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf << line;
    }
    pdf << "trailer\n<< /Size " << offsets.size() + 1 << " /Root 1 0 R >>\nstartxref\n"
        << xref << "\n%%EOF\n";
    const std::string text = pdf.str();
    return Bytes(text.begin(), text.end());
}

Pixels readPng(const Bytes& bytes) {
    struct Reader {
        const Bytes* bytes;
        std::size_t at = 0;
    } reader{&bytes};
    return {std::shared_ptr<cairo_surface_t>(
        cairo_image_surface_create_from_png_stream(
            [](void* closure, unsigned char* data, unsigned int length) {
                auto* r = static_cast<Reader*>(closure);
                // Cairo wants exactly `length` bytes, so a truncated file ends in a read error and
                // not in a short copy.
                if (r->at + length > r->bytes->size()) return CAIRO_STATUS_READ_ERROR;
                std::memcpy(data, r->bytes->data() + r->at, length);
                r->at += length;
                return CAIRO_STATUS_SUCCESS;
            },
            &reader),
        cairo_surface_destroy)};
}

Bytes pngBytes(const Pixels& pixels) {
    Bytes out;
    cairo_surface_write_to_png_stream(pixels.surface.get(), appendTo, &out);
    return out;
}

Bytes pngOf(int width, int height, std::uint32_t rgb) {
    Pixels pixels = blankPixels(width, height);
    cairo_t* cr = cairo_create(pixels.surface.get());
    // The colour is 0xRRGGBB and bits above those 24 are ignored: 0xFF8000 gives red 1, green
    // 128/255 and blue 0.
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0,
                         (rgb & 0xFF) / 255.0);
    cairo_paint(cr);
    cairo_destroy(cr);
    return pngBytes(pixels);
}

}  // namespace corvane::presentations::testing

// fontconfig keeps its configuration and font patterns for the life of the process, and Cairo's
// observer surfaces never free the callbacks added to them.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer finds this function by its unmangled name, so it stays extern "C" and outside
    // the namespace. Each line is one pattern.
    return "leak:libfontconfig.so\nleak:cairo_surface_observer_add_fill_callback\n"
           "leak:cairo_surface_observer_add_mask_callback\n";
}
