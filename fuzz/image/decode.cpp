// Decodes arbitrary bytes as a picture, at its own size and at a small edge, as slides and the
// image preview do. A picture that decodes was named by its signature and header, stays within
// the pixel cap and its header's size (PNG, JPEG and GIF, whose loaders declare the header's
// size), and never comes out larger than asked for.
#include <corvane/platform/image.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace image = corvane::image;

namespace {

void checkDecoded(const image::Picture& picture, const image::PictureHeader& header,
                  std::optional<int> edge) {
    const auto fullWidth = static_cast<std::uint64_t>(picture.fullWidth());
    const auto fullHeight = static_cast<std::uint64_t>(picture.fullHeight());
    if (fullWidth * fullHeight > image::maximumPixels) std::abort();
    const bool headerSized = header.kind == image::PictureKind::png ||
                             header.kind == image::PictureKind::jpeg ||
                             header.kind == image::PictureKind::gif;
    // An EXIF orientation may turn the picture a quarter.
    const bool asDeclared = (fullWidth == header.width && fullHeight == header.height) ||
                            (fullWidth == header.height && fullHeight == header.width);
    if (headerSized && !asDeclared) std::abort();
    if (picture.width() < 1 || picture.height() < 1 || picture.width() > picture.fullWidth() ||
        picture.height() > picture.fullHeight())
        std::abort();
    if (edge && std::max(picture.width(), picture.height()) > *edge) std::abort();
    const image::PremultipliedImage pixels = image::premultipliedARGB32(picture);
    if (pixels.data.size() != static_cast<std::size_t>(pixels.stride) * pixels.height) std::abort();
}

}  // namespace

// libheif hands a corrupt AV1 frame to dav1d and loses the 40 bytes dav1d allocated for it
// (libheif 1.15, dav1d 1.0); the seed "av1-frame-lost-by-libheif.avif" shows it. That leak is
// theirs and is not reported, so that a leak here still stops the run.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdav1d.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const corvane::ByteView bytes(data, size);
    const std::optional<image::PictureHeader> header = image::readHeader(bytes);
    for (const std::optional<int> edge : {std::optional<int>(), std::optional<int>(16)}) {
        try {
            const image::Picture picture = image::decode(bytes, image::Orientation::upright, edge);
            if (!header) std::abort();
            checkDecoded(picture, *header, edge);
        } catch (const image::ImageError&) {
        }
    }
    return 0;
}
