#include "corvane/platform/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "corvane/platform/files.hpp"

namespace corvane::image {

struct Picture::Pixels {
    explicit Pixels(GdkPixbuf* owned) : pixbuf(owned) {}
    ~Pixels() { g_object_unref(pixbuf); }
    Pixels(const Pixels&) = delete;
    Pixels& operator=(const Pixels&) = delete;
    GdkPixbuf* pixbuf;
};

namespace {

// Bytes handed to the loader at a time.
constexpr std::size_t loaderChunkBytes = 64 * 1024;

Picture pictureOf(GdkPixbuf* owned) {
    return Picture(std::make_shared<Picture::Pixels>(owned));
}

GdkPixbuf* pixbufOf(const Picture& picture) {
    return picture.pixels()->pixbuf;
}

// What the size-prepared handler decided.
struct LoadCheck {
    VectorDocuments vectors;
    bool refused = false;
};

// Runs once the loader knows the picture's size, before it allocates pixels: a picture above
// the cap, or an SVG document where those are refused, is given the size 0 by 0, which makes the
// loader stop with an error instead of decoding.
void checkPreparedSize(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    auto* check = static_cast<LoadCheck*>(data);
    const std::uint64_t pixels = static_cast<std::uint64_t>(std::max(width, 0)) *
                                 static_cast<std::uint64_t>(std::max(height, 0));
    bool refuse = pixels == 0 || pixels > maximumPixels;
    if (check->vectors == VectorDocuments::refused) {
        GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader);
        gchar* name = format ? gdk_pixbuf_format_get_name(format) : nullptr;
        if (name && std::string_view(name) == "svg") refuse = true;
        g_free(name);
    }
    if (refuse) {
        check->refused = true;
        gdk_pixbuf_loader_set_size(loader, 0, 0);
    }
}

}  // namespace

int Picture::width() const {
    return gdk_pixbuf_get_width(pixels_->pixbuf);
}
int Picture::height() const {
    return gdk_pixbuf_get_height(pixels_->pixbuf);
}
bool Picture::hasAlpha() const {
    return gdk_pixbuf_get_has_alpha(pixels_->pixbuf);
}

Picture decode(ByteView data, Orientation orientation, VectorDocuments vectors) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    LoadCheck check{vectors};
    g_signal_connect(loader, "size-prepared", G_CALLBACK(checkPreparedSize), &check);
    GError* error = nullptr;
    bool written = true;
    for (std::size_t offset = 0; written && !check.refused && offset < data.size();
         offset += loaderChunkBytes) {
        const std::size_t count = std::min(loaderChunkBytes, data.size() - offset);
        written = gdk_pixbuf_loader_write(loader, data.data() + offset, count, &error);
    }
    const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
    g_clear_error(&error);
    GdkPixbuf* loaded = gdk_pixbuf_loader_get_pixbuf(loader);
    const bool usable = written && closed && !check.refused && loaded != nullptr;
    GdkPixbuf* result = nullptr;
    if (usable) {
        result = orientation == Orientation::upright ? gdk_pixbuf_apply_embedded_orientation(loaded)
                                                     : GDK_PIXBUF(g_object_ref(loaded));
    }
    g_object_unref(loader);
    if (result == nullptr || gdk_pixbuf_get_bits_per_sample(result) != 8) {
        if (result) g_object_unref(result);
        throw ImageError(check.refused ? "The picture is larger than allowed."
                                       : "The data holds no picture that can be read.");
    }
    return pictureOf(result);
}

Picture decodeFile(const std::filesystem::path& path, Orientation orientation) {
    const Bytes data = files::readFileBounded(path, maxFileBytes);
    return decode(data, orientation);
}

Picture scaledToFit(const Picture& picture, int longestEdge) {
    const int width = picture.width();
    const int height = picture.height();
    const int longest = std::max(width, height);
    if (longest <= longestEdge) return picture;
    const double scale = static_cast<double>(longestEdge) / longest;
    const int scaledWidth =
        std::clamp(static_cast<int>(std::lround(width * scale)), 1, longestEdge);
    const int scaledHeight =
        std::clamp(static_cast<int>(std::lround(height * scale)), 1, longestEdge);
    GdkPixbuf* scaled =
        gdk_pixbuf_scale_simple(pixbufOf(picture), scaledWidth, scaledHeight, GDK_INTERP_BILINEAR);
    if (scaled == nullptr) throw ImageError("The picture could not be scaled.");
    return pictureOf(scaled);
}

std::optional<Bytes> encodeJpeg(const Picture& picture, int quality) {
    GdkPixbuf* source = pixbufOf(picture);
    GdkPixbuf* opaque = nullptr;
    if (picture.hasAlpha()) {
        opaque = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, picture.width(), picture.height());
        if (opaque == nullptr) return std::nullopt;
        gdk_pixbuf_fill(opaque, 0xFFFFFFFFu);
        gdk_pixbuf_composite(source, opaque, 0, 0, picture.width(), picture.height(), 0, 0, 1, 1,
                             GDK_INTERP_NEAREST, 255);
        source = opaque;
    }
    const std::string qualityText = std::to_string(std::clamp(quality, 1, 100));
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save_to_buffer(source, &buffer, &size, "jpeg", &error, "quality",
                                                 qualityText.c_str(), nullptr);
    g_clear_error(&error);
    if (opaque) g_object_unref(opaque);
    if (!saved) return std::nullopt;
    Bytes jpeg(reinterpret_cast<const std::uint8_t*>(buffer),
               reinterpret_cast<const std::uint8_t*>(buffer) + size);
    g_free(buffer);
    return jpeg;
}

PremultipliedImage premultipliedARGB32(const Picture& picture) {
    GdkPixbuf* pixbuf = pixbufOf(picture);
    PremultipliedImage out;
    out.width = picture.width();
    out.height = picture.height();
    out.stride = out.width * 4;
    out.data.resize(static_cast<std::size_t>(out.stride) * out.height);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int rowstride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < out.height; ++y) {
        const guchar* row = pixels + static_cast<std::size_t>(y) * rowstride;
        for (int x = 0; x < out.width; ++x) {
            const guchar* pixel = row + static_cast<std::size_t>(x) * channels;
            const std::uint32_t alpha = channels == 4 ? pixel[3] : 255;
            auto premultiplied = [alpha](std::uint32_t value) {
                return (value * alpha + 127) / 255;
            };
            const std::uint32_t word = (alpha << 24) | (premultiplied(pixel[0]) << 16) |
                                       (premultiplied(pixel[1]) << 8) | premultiplied(pixel[2]);
            std::memcpy(out.data.data() + static_cast<std::size_t>(y) * out.stride + x * 4, &word,
                        4);
        }
    }
    return out;
}

}  // namespace corvane::image
