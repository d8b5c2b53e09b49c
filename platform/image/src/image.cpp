/*
 * Decodes picture bytes into gdk-pixbuf pixel buffers, scales them, and writes them out as JPEG,
 * PNG or Cairo's ARGB32 words. Both decode and readThrough pass the data through decodableHeader
 * first, so the limits apply before a decoder starts; PNG data then goes to libpng and other kinds
 * to a gdk-pixbuf loader. Both paths end in pictureOf, which hands one GdkPixbuf reference to a
 * shared Picture::Pixels. A Picture also carries its source's full size, which scaling the pixels
 * down leaves unchanged.
 */
#include "corvane/platform/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "corvane/platform/files.hpp"
#include "png_reader.hpp"

namespace corvane::image {

// Takes over one reference to the pixbuf without adding its own, and drops it when the last
// Picture sharing it goes. Copying is deleted because a second owner would drop the same reference
// again.
struct Picture::Pixels {
    explicit Pixels(GdkPixbuf* owned) : pixbuf(owned) {}
    ~Pixels() { g_object_unref(pixbuf); }
    Pixels(const Pixels&) = delete;
    Pixels& operator=(const Pixels&) = delete;
    GdkPixbuf* pixbuf;
};

namespace {

// Bytes handed to a loader at a time.
constexpr std::size_t loaderChunkBytes = 64 * 1024;

// The caller gives up its reference to `owned` here and must not unref it afterwards.
Picture pictureOf(GdkPixbuf* owned, int fullWidth, int fullHeight) {
    return Picture(std::make_shared<Picture::Pixels>(owned), fullWidth, fullHeight);
}

GdkPixbuf* pixbufOf(const Picture& picture) {
    return picture.pixels()->pixbuf;
}

std::string sentenceOf(ImageError::Reason reason) {
    switch (reason) {
        case ImageError::Reason::tooLarge:
            return "The picture is larger than allowed.";
        case ImageError::Reason::tooLargeToDecode:
            return "The picture takes more memory to decode than allowed.";
        case ImageError::Reason::kindNotReadable:
            return "The picture is of a kind this computer cannot read.";
        case ImageError::Reason::unreadable:
            break;
    }
    return "The data holds no picture that can be read.";
}

// The factors are 64-bit, so two 32-bit header sizes multiply without wrapping. The limit is
// inclusive: 8000 × 8000 is exactly 64,000,000 and passes, 8000 × 8001 does not.
bool withinPixelLimit(std::uint64_t width, std::uint64_t height) {
    return width > 0 && height > 0 && width * height <= maximumPixels;
}

struct PixelSize {
    int width = 0;
    int height = 0;
};

// The size of a width × height picture whose longest edge is at most `edge`, its shape kept;
// the size itself when it fits already.
PixelSize fittedSize(int width, int height, int edge) {
    const int longest = std::max(width, height);
    if (longest <= edge) return {width, height};
    const double scale = static_cast<double>(edge) / longest;
    // With an edge of 1000, 4000 × 3000 becomes 1000 × 750. The lower bound keeps a thin picture
    // from vanishing: 5000 × 2 at an edge of 100 gives a height of 0.04, which rounds to 0 and is
    // raised to 1.
    return {std::clamp(static_cast<int>(std::lround(width * scale)), 1, edge),
            std::clamp(static_cast<int>(std::lround(height * scale)), 1, edge)};
}

// The gdk-pixbuf loader of each kind but PNG, which libpng reads.
const char* loaderName(PictureKind kind) {
    switch (kind) {
        case PictureKind::jpeg:
            return "jpeg";
        case PictureKind::gif:
            return "gif";
        case PictureKind::webp:
            return "webp";
        case PictureKind::heif:
            return "heif/avif";
        case PictureKind::png:
            break;
    }
    return "png";
}

// Called by GdkPixbuf when a pixbuf made in decodedPng is destroyed. The second argument is the
// vector itself, not its bytes, so deleting it frees both.
void releaseRaster(guchar*, gpointer pixels) {
    delete static_cast<std::vector<std::uint8_t>*>(pixels);
}

Picture decodedPng(ByteView data, const PictureHeader& header, std::optional<int> longestEdge) {
    // decodableHeader has already held width × height to maximumPixels with neither edge 0, so
    // each edge fits an int.
    const int width = static_cast<int>(header.width), height = static_cast<int>(header.height);
    const PixelSize target =
        longestEdge ? fittedSize(width, height, *longestEdge) : PixelSize{width, height};
    std::optional<png::Raster> raster = png::readScaled(data, target.width, target.height);
    if (!raster) throw ImageError(ImageError::Reason::unreadable);
    // gdk_pixbuf_new_from_data does not copy the pixels, so the vector moves to the heap to live
    // as long as the pixbuf.
    auto* pixels = new std::vector<std::uint8_t>(std::move(raster->pixels));
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        pixels->data(), GDK_COLORSPACE_RGB, raster->channels == 4, 8, raster->width, raster->height,
        raster->width * raster->channels, releaseRaster, pixels);
    // Without a pixbuf nothing will call releaseRaster, so the vector is freed here.
    if (pixbuf == nullptr) {
        delete pixels;
        throw ImageError(ImageError::Reason::unreadable);
    }
    return pictureOf(pixbuf, width, height);
}

// What the size-prepared handler saw and decided.
struct LoadCheck {
    // Must stay the first member: decodedByLoader sets it by position in `LoadCheck
    // check{longestEdge}`.
    std::optional<int> longestEdge;
    int width = 0;
    int height = 0;
    bool refused = false;
};

// Runs once the loader knows the picture's size, before it allocates pixels: a picture above
// the cap is given the size 0 by 0, which makes the loader stop with an error instead of
// decoding; one larger than asked for is decoded at the smaller size where the loader can.
void prepareLoadedSize(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    auto* check = static_cast<LoadCheck*>(data);
    // Recorded before any smaller size is set, so decodedByLoader can report the picture's full
    // size.
    check->width = width;
    check->height = height;
    // The header's size was checked earlier; this checks the size the loader itself found. A
    // negative edge is raised to 0, which the limit refuses, instead of turning into a huge
    // unsigned number.
    if (!withinPixelLimit(static_cast<std::uint64_t>(std::max(width, 0)),
                          static_cast<std::uint64_t>(std::max(height, 0)))) {
        check->refused = true;
        gdk_pixbuf_loader_set_size(loader, 0, 0);
        return;
    }
    if (!check->longestEdge) return;
    // Fitting before the EXIF turn is enough, since a quarter turn swaps the edges but leaves the
    // longest one as long.
    const PixelSize target = fittedSize(width, height, *check->longestEdge);
    if (target.width != width || target.height != height)
        gdk_pixbuf_loader_set_size(loader, target.width, target.height);
}

// Whether an EXIF orientation turns the picture a quarter, swapping its width and height.
bool turnsAQuarter(GdkPixbuf* pixbuf) {
    // gdk-pixbuf gives the EXIF value as text. Values 5 to 8 include a quarter turn, and the check
    // for the end of the string accepts "6" but not "60".
    const gchar* orientation = gdk_pixbuf_get_option(pixbuf, "orientation");
    return orientation != nullptr && orientation[0] >= '5' && orientation[0] <= '8' &&
           orientation[1] == '\0';
}

Picture decodedByLoader(ByteView data, PictureKind kind, Orientation orientation,
                        std::optional<int> longestEdge) {
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(loaderName(kind), &error);
    // A missing loader is reported through the null result, so the error is dropped and the
    // pointer is null again for the calls below.
    g_clear_error(&error);
    if (loader == nullptr) throw ImageError(ImageError::Reason::kindNotReadable);
    LoadCheck check{longestEdge};
    // The handler keeps a pointer to this local, so the loader must be finished with before the
    // function returns.
    g_signal_connect(loader, "size-prepared", G_CALLBACK(prepareLoadedSize), &check);
    bool written = true;
    // 150,000 bytes go in as 65,536, 65,536 and 18,928. The loop ends early on a failed write or
    // once the handler has refused the size.
    for (std::size_t offset = 0; written && !check.refused && offset < data.size();
         offset += loaderChunkBytes) {
        const std::size_t count = std::min(loaderChunkBytes, data.size() - offset);
        written = gdk_pixbuf_loader_write(loader, data.data() + offset, count, &error);
    }
    // A loader must be closed before its last reference is dropped. After a failed write `error`
    // is already set, and GLib does not allow a set error to be overwritten, so null is passed
    // instead.
    const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
    g_clear_error(&error);
    GdkPixbuf* loaded = gdk_pixbuf_loader_get_pixbuf(loader);
    const bool usable = written && closed && !check.refused && loaded != nullptr;
    GdkPixbuf* result = nullptr;
    bool turned = false;
    if (usable) {
        turned = orientation == Orientation::upright && turnsAQuarter(loaded);
        // The loader owns `loaded`, so both branches yield a reference of our own that outlives
        // the unref of the loader below.
        result = orientation == Orientation::upright ? gdk_pixbuf_apply_embedded_orientation(loaded)
                                                     : GDK_PIXBUF(g_object_ref(loaded));
    }
    g_object_unref(loader);
    // Pictures are promised to be 8-bit, and writePremultipliedARGB32 reads one byte per channel.
    if (result == nullptr || gdk_pixbuf_get_bits_per_sample(result) != 8) {
        if (result) g_object_unref(result);
        // A refused size also looks like a failed load, so the flag is what tells the two reasons
        // apart.
        throw ImageError(check.refused ? ImageError::Reason::tooLarge
                                       : ImageError::Reason::unreadable);
    }
    // A 4000 × 3000 file with orientation 6 comes out upright, so its full size is given as 3000 ×
    // 4000.
    return turned ? pictureOf(result, check.height, check.width)
                  : pictureOf(result, check.width, check.height);
}

// The header of `data`, within the limits a picture is decoded within; throws ImageError.
PictureHeader decodableHeader(ByteView data) {
    const std::optional<PictureHeader> header = readHeader(data);
    if (!header) throw ImageError(ImageError::Reason::unreadable);
    if (!withinPixelLimit(header->width, header->height))
        throw ImageError(ImageError::Reason::tooLarge);
    // A picture can pass the pixel limit and fail here: a progressive JPEG of 6000 × 4000 with
    // three full-size components needs at least 144,000,000 bytes, above the 134,217,728 allowed.
    if (header->decoderBytes > maximumDecoderBytes)
        throw ImageError(ImageError::Reason::tooLargeToDecode);
    return *header;
}

}  // namespace

ImageError::ImageError(Reason reason) : std::runtime_error(sentenceOf(reason)), reason_(reason) {}

int Picture::width() const {
    return gdk_pixbuf_get_width(pixels_->pixbuf);
}
int Picture::height() const {
    return gdk_pixbuf_get_height(pixels_->pixbuf);
}
bool Picture::hasAlpha() const {
    return gdk_pixbuf_get_has_alpha(pixels_->pixbuf);
}

Picture decode(ByteView data, Orientation orientation, std::optional<int> longestEdge) {
    const PictureHeader header = decodableHeader(data);
    // fittedSize clamps between 1 and the edge, which needs an edge of at least 1, so 0 or a
    // negative request counts as 1.
    if (longestEdge) longestEdge = std::max(*longestEdge, 1);
    // PNG carries no orientation that gdk-pixbuf or this reader applies.
    if (header.kind == PictureKind::png) return decodedPng(data, header, longestEdge);
    return decodedByLoader(data, header.kind, orientation, longestEdge);
}

PictureSize readThrough(ByteView data) {
    const PictureHeader header = decodableHeader(data);
    if (header.kind == PictureKind::png) {
        if (!png::readsWhole(data)) throw ImageError(ImageError::Reason::unreadable);
        return {static_cast<int>(header.width), static_cast<int>(header.height)};
    }
    // The pixels are thrown away, so the smallest edge is asked for; the answer comes from the
    // full size the handler recorded.
    const Picture picture = decodedByLoader(data, header.kind, Orientation::asStored, 1);
    return {picture.fullWidth(), picture.fullHeight()};
}

Picture decodeFile(const std::filesystem::path& path, Orientation orientation,
                   std::optional<int> longestEdge) {
    const Bytes data = files::readFileBounded(path, maxFileBytes);
    return decode(data, orientation, longestEdge);
}

Picture scaledToFit(const Picture& picture, int longestEdge) {
    const PixelSize size = fittedSize(picture.width(), picture.height(), longestEdge);
    // The returned copy shares its pixels with `picture`.
    if (size.width == picture.width() && size.height == picture.height()) return picture;
    GdkPixbuf* scaled =
        gdk_pixbuf_scale_simple(pixbufOf(picture), size.width, size.height, GDK_INTERP_BILINEAR);
    if (scaled == nullptr)
        throw ImageError(ImageError::Reason::unreadable, "The picture could not be scaled.");
    // The source's full size is passed on, not the size of the pixels just scaled.
    return pictureOf(scaled, picture.fullWidth(), picture.fullHeight());
}

std::optional<Bytes> encodeJpeg(const Picture& picture, int quality) {
    GdkPixbuf* source = pixbufOf(picture);
    GdkPixbuf* opaque = nullptr;
    // JPEG stores no transparency, so the picture is first laid over an opaque white canvas. At
    // scale 1 and offset 0 each pixel maps to itself, and the overall alpha of 255 leaves the
    // picture's own alpha to decide the blend.
    if (picture.hasAlpha()) {
        opaque = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, picture.width(), picture.height());
        if (opaque == nullptr) return std::nullopt;
        gdk_pixbuf_fill(opaque, 0xFFFFFFFFu);
        gdk_pixbuf_composite(source, opaque, 0, 0, picture.width(), picture.height(), 0, 0, 1, 1,
                             GDK_INTERP_NEAREST, 255);
        source = opaque;
    }
    // gdk-pixbuf takes save options as pairs of strings ended by a null; a quality of 0 becomes
    // "1" and 250 becomes "100".
    const std::string qualityText = std::to_string(std::clamp(quality, 1, 100));
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save_to_buffer(source, &buffer, &size, "jpeg", &error, "quality",
                                                 qualityText.c_str(), nullptr);
    g_clear_error(&error);
    // Released before the result is looked at, so success and failure both free the canvas; the
    // picture's own pixbuf is left to its owner.
    if (opaque) g_object_unref(opaque);
    if (!saved) return std::nullopt;
    // GLib allocated the buffer, so the bytes are copied out and the original goes back through
    // g_free.
    Bytes jpeg(reinterpret_cast<const std::uint8_t*>(buffer),
               reinterpret_cast<const std::uint8_t*>(buffer) + size);
    g_free(buffer);
    return jpeg;
}

std::optional<Bytes> encodePng(const Picture& picture) {
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    // The last null ends an empty option list. Nothing is flattened first, as PNG can store alpha.
    const bool saved =
        gdk_pixbuf_save_to_buffer(pixbufOf(picture), &buffer, &size, "png", &error, nullptr);
    g_clear_error(&error);
    if (!saved) return std::nullopt;
    Bytes png(reinterpret_cast<const std::uint8_t*>(buffer),
              reinterpret_cast<const std::uint8_t*>(buffer) + size);
    g_free(buffer);
    return png;
}

void writePremultipliedARGB32(const Picture& picture, std::uint8_t* data, int stride) {
    GdkPixbuf* pixbuf = pixbufOf(picture);
    const int width = picture.width(), height = picture.height();
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int rowstride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < height; ++y) {
        // Rows may be padded, so they are stepped by rowstride and not by width × channels; the
        // cast makes the offset a size_t product, which an int could overflow.
        const guchar* row = pixels + static_cast<std::size_t>(y) * rowstride;
        std::uint8_t* out = data + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            const guchar* pixel = row + static_cast<std::size_t>(x) * channels;
            const std::uint32_t alpha = channels == 4 ? pixel[3] : 255;
            // Adding 127 rounds to the nearest value: 200 at alpha 128 gives 25,727 / 255 = 100. A
            // value of 255 gives alpha itself, so no colour exceeds alpha, as premultiplied pixels
            // require.
            auto premultiplied = [alpha](std::uint32_t value) {
                return (value * alpha + 127) / 255;
            };
            // Built by shifts, so the layout holds in either byte order: red 200 alone at alpha
            // 128 gives 0x80640000.
            const std::uint32_t word = (alpha << 24) | (premultiplied(pixel[0]) << 16) |
                                       (premultiplied(pixel[1]) << 8) | premultiplied(pixel[2]);
            // `data` is a plain byte pointer that need not be aligned for 32-bit writes, hence the
            // copy.
            std::memcpy(out + static_cast<std::size_t>(x) * 4, &word, 4);
        }
    }
}

PremultipliedImage premultipliedARGB32(const Picture& picture) {
    PremultipliedImage out;
    out.width = picture.width();
    out.height = picture.height();
    out.stride = out.width * 4;
    out.data.resize(static_cast<std::size_t>(out.stride) * out.height);
    writePremultipliedARGB32(picture, out.data.data(), out.stride);
    return out;
}

}  // namespace corvane::image
