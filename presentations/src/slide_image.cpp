#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "corvane/platform/image.hpp"
#include "corvane/presentations/slide_view.hpp"

namespace corvane::presentations {
namespace {

// The longest side of a Cairo image surface.
constexpr int largestSurfaceSide = 32767;

}  // namespace

SlideImage::SlideImage(Bytes bytes) : bytes_(std::move(bytes)) {
    const image::PictureSize size = image::readThrough(bytes_);
    width_ = size.width;
    height_ = size.height;
}

cairo_surface_t* SlideImage::surface(int longestEdge) const {
    try {
        const image::Picture picture = image::decode(
            bytes_, image::Orientation::asStored, std::clamp(longestEdge, 1, largestSurfaceSide));
        cairo_surface_t* surface =
            cairo_image_surface_create(CAIRO_FORMAT_ARGB32, picture.width(), picture.height());
        if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(surface);
            return nullptr;
        }
        cairo_surface_flush(surface);
        image::writePremultipliedARGB32(picture, cairo_image_surface_get_data(surface),
                                        cairo_image_surface_get_stride(surface));
        cairo_surface_mark_dirty(surface);
        return surface;
    } catch (const image::ImageError&) {
        return nullptr;
    }
}

void SlideImage::paint(cairo_t* cr, Rect rect) const {
    if (width_ <= 0 || height_ <= 0 || !(rect.size.width > 0) || !(rect.size.height > 0)) return;
    double across = rect.size.width, down = rect.size.height;
    cairo_user_to_device_distance(cr, &across, &down);
    // Pages are zoomed by their readers: their pictures get twice the pixels they cover at the
    // page's own size.
    const double covered = std::max(std::abs(across), std::abs(down)) * (drawsPages(cr) ? 2 : 1);
    const double own = std::max(width_, height_);
    const int edge =
        static_cast<int>(std::ceil(std::isfinite(covered) ? std::min(covered, own) : own));
    cairo_surface_t* pixels = surface(edge);
    if (pixels == nullptr) return;
    const int w = cairo_image_surface_get_width(pixels), h = cairo_image_surface_get_height(pixels);
    cairo_save(cr);
    cairo_translate(cr, rect.origin.x, rect.origin.y);
    cairo_scale(cr, rect.size.width / w, rect.size.height / h);
    cairo_set_source_surface(cr, pixels, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    // Edge pixels are repeated outwards so that a stretched picture keeps sharp edges.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_paint(cr);
    cairo_restore(cr);
    // A PDF page keeps its own reference until the page is written out.
    cairo_surface_destroy(pixels);
}

}  // namespace corvane::presentations
