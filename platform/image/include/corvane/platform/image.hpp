// Pictures read from files that other programs wrote: one decode through gdk-pixbuf, capped in
// size before any pixel is allocated, turned upright by its EXIF orientation, scaled down to fit
// an edge, and encoded as JPEG (transparency laid over white).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "corvane/platform/bytes.hpp"

namespace corvane::image {

// Pictures larger than this many pixels are refused before they are decoded.
inline constexpr std::uint64_t maximumPixels = 64'000'000;

// A file that holds no picture this layer reads, or one above maximumPixels.
class ImageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A decoded picture (8-bit RGB or RGBA); copies share the pixels, which are never changed.
class Picture {
  public:
    int width() const;
    int height() const;
    bool hasAlpha() const;

    struct Pixels;
    explicit Picture(std::shared_ptr<Pixels> pixels) : pixels_(std::move(pixels)) {}
    const std::shared_ptr<Pixels>& pixels() const { return pixels_; }

  private:
    std::shared_ptr<Pixels> pixels_;
};

enum class Orientation { asStored, upright };
// Whether an SVG document may be decoded: it can name other files and costs what it likes.
enum class VectorDocuments { refused, allowed };

// Decodes the picture in `data`, turned upright when asked; throws ImageError.
Picture decode(ByteView data, Orientation orientation = Orientation::upright,
               VectorDocuments vectors = VectorDocuments::refused);
// Reads and decodes the file at `path` (at most maxFileBytes); throws ImageError, or
// files::FileError when the file cannot be read.
inline constexpr std::size_t maxFileBytes = 256 * 1024 * 1024;
Picture decodeFile(const std::filesystem::path& path,
                   Orientation orientation = Orientation::upright);

// The picture scaled so that neither edge is longer than `longestEdge`, keeping its shape; the
// picture itself when it fits already (it is never enlarged).
Picture scaledToFit(const Picture& picture, int longestEdge);

// The picture as a baseline JPEG of `quality` (1 to 100), transparency over white; nullopt when
// the encoder fails.
std::optional<Bytes> encodeJpeg(const Picture& picture, int quality);

// The picture as Cairo's ARGB32: native-endian 32-bit words, premultiplied alpha, rows of
// `stride` bytes.
struct PremultipliedImage {
    int width = 0;
    int height = 0;
    int stride = 0;
    std::vector<std::uint8_t> data;
};
PremultipliedImage premultipliedARGB32(const Picture& picture);

}  // namespace corvane::image
