/*
 * Opens a PDF with poppler from a path or from memory, and answers its page count, page sizes and
 * pages drawn as PNG. Both ways of opening go through withPages(), so they hand out an object only
 * for a document with at least one page. Page indexes start at 0. Each call that needs a page
 * fetches it and releases it before returning, while the document stays open as long as the object
 * lives.
 */
#include "corvane/presentations/slide_pdf_pages.hpp"

#include <cairo.h>
#include <poppler.h>

#include <cmath>

namespace corvane::presentations {

struct SlidePdfPages::Document {
    PopplerDocument* document = nullptr;
    ~Document() {
        if (document) g_object_unref(document);
    }
};

namespace {

// Takes over the caller's reference. It is stored before the check, so a refused document is
// released as well, and a null one is simply refused.
std::unique_ptr<SlidePdfPages::Document> withPages(PopplerDocument* opened) {
    auto document = std::make_unique<SlidePdfPages::Document>();
    document->document = opened;
    if (!opened || poppler_document_get_n_pages(opened) < 1) return nullptr;
    return document;
}

// A bitmap side: a whole number of pixels that Cairo can make.
bool drawableSide(double pixels) {
    // Only whole sides pass, so png() can cast them to int without losing a fraction: 640 is
    // accepted, 640.5 is not.
    return std::isfinite(pixels) && pixels >= 1 && pixels <= SlidePdfPages::maximumPixels &&
           std::floor(pixels) == pixels;
}

cairo_status_t appendPng(void* closure, const unsigned char* data, unsigned int length) {
    auto* out = static_cast<Bytes*>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

SlidePdfPages::SlidePdfPages(std::unique_ptr<Document> document) : document_(std::move(document)) {}

// Defined here, where Document is complete, because std::unique_ptr cannot delete an incomplete
// type.
SlidePdfPages::~SlidePdfPages() = default;

std::unique_ptr<SlidePdfPages> SlidePdfPages::openFile(const std::filesystem::path& file) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(std::filesystem::absolute(file).c_str(), nullptr, &error);
    // Also resets the pointer to null, which GLib requires before `error` is handed to the next
    // call.
    g_clear_error(&error);
    if (!uri) return nullptr;
    PopplerDocument* opened = poppler_document_new_from_file(uri, nullptr, &error);
    g_free(uri);
    g_clear_error(&error);
    auto document = withPages(opened);
    if (!document) return nullptr;
    return std::unique_ptr<SlidePdfPages>(new SlidePdfPages(std::move(document)));
}

std::unique_ptr<SlidePdfPages> SlidePdfPages::open(ByteView data) {
    if (data.empty()) return nullptr;
    // g_bytes_new copies the data, so the caller's buffer need not outlive this call.
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    GError* error = nullptr;
    PopplerDocument* opened = poppler_document_new_from_bytes(bytes, nullptr, &error);
    g_bytes_unref(bytes);
    g_clear_error(&error);
    auto document = withPages(opened);
    if (!document) return nullptr;
    return std::unique_ptr<SlidePdfPages>(new SlidePdfPages(std::move(document)));
}

int SlidePdfPages::count() const {
    return poppler_document_get_n_pages(document_->document);
}

std::optional<Size> SlidePdfPages::size(int index) const {
    if (index < 0 || index >= count()) return std::nullopt;
    PopplerPage* page = poppler_document_get_page(document_->document, index);
    if (!page) return std::nullopt;
    double width = 0, height = 0;
    poppler_page_get_size(page, &width, &height);
    g_object_unref(page);
    return Size{width, height};
}

std::optional<Bytes> SlidePdfPages::png(int index, double scale, double width, double height,
                                        std::optional<Color> background) const {
    if (!drawableSide(width) || !drawableSide(height) || !std::isfinite(scale) || !(scale > 0))
        return std::nullopt;
    if (index < 0 || index >= count()) return std::nullopt;
    PopplerPage* page = poppler_document_get_page(document_->document, index);
    if (!page) return std::nullopt;
    // The scale does not set the bitmap's size, so the caller must pass sides that match: a page
    // of 612 by 792 at scale 2 needs 1224 by 1584, and smaller sides cut it off.
    cairo_surface_t* surface = cairo_image_surface_create(
        CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height));
    std::optional<Bytes> out;
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
        cairo_t* cr = cairo_create(surface);
        // Without a background the new surface stays transparent wherever the page draws nothing.
        if (background) {
            cairo_set_source_rgb(cr, background->red, background->green, background->blue);
            cairo_paint(cr);
        }
        // poppler already puts the crop box's top-left corner at the origin.
        cairo_scale(cr, scale, scale);
        poppler_page_render(page, cr);
        // Read while the context still exists; a failed drawing leaves `out` empty instead of
        // encoding a partial page.
        const bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        Bytes encoded;
        if (drawn &&
            cairo_surface_write_to_png_stream(surface, appendPng, &encoded) == CAIRO_STATUS_SUCCESS)
            out = std::move(encoded);
    }
    cairo_surface_destroy(surface);
    g_object_unref(page);
    return out;
}

}  // namespace corvane::presentations
