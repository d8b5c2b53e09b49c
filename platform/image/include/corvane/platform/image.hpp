// Pictures read from files that other programs wrote: PNG, JPEG and GIF, and WebP and HEIF or
// AVIF where gdk-pixbuf has their loaders, each known by its signature and read only by its own
// decoder; refused on the size its header declares before any decoder runs; decoded at the size
// they are shown at where a smaller one is asked for (PNG row by row through libpng, the others
// through their gdk-pixbuf loader); turned upright by their EXIF orientation; scaled down to fit
// an edge; and encoded as JPEG (transparency laid over white).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/platform/bytes.hpp"

namespace corvane::image {

// Pictures larger than this many pixels are refused before they are decoded.
inline constexpr std::uint64_t maximumPixels = 64'000'000;
// Pictures whose decoder would hold more than this many bytes whatever size they are read at
// (PictureHeader::decoderBytes) are refused before they are decoded: with the picture at the
// size it is shown, a process that draws one stays within about 200 MB.
inline constexpr std::uint64_t maximumDecoderBytes = 128 * 1024 * 1024;

// A file that holds no picture this layer reads, one above maximumPixels (tooLarge) or
// maximumDecoderBytes (tooLargeToDecode), or one of a kind for which this computer has no
// decoder.
class ImageError : public std::runtime_error {
  public:
    enum class Reason { unreadable, tooLarge, tooLargeToDecode, kindNotReadable };
    explicit ImageError(Reason reason);
    ImageError(Reason reason, const std::string& sentence)
        : std::runtime_error(sentence), reason_(reason) {}
    Reason reason() const noexcept { return reason_; }

  private:
    Reason reason_;
};

enum class PictureKind { png, jpeg, gif, webp, heif };

// The kind a picture's signature names, the size its header declares and what its decoder
// holds whatever size it is read at.
struct PictureHeader {
    PictureKind kind = PictureKind::png;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // In bytes: every coefficient of a JPEG of several scans (progressive, or its components in
    // scans of their own), two bytes a sample; a GIF's logical screen at four bytes a pixel and
    // its first frame at one; a WebP or HEIF picture decoded whole (a HEIF grid or overlay on
    // its canvas). 0 for PNG and a JPEG of one scan, which are read a row at a time.
    std::uint64_t decoderBytes = 0;
    bool operator==(const PictureHeader&) const = default;
};
// Reads the signature and the header: the PNG IHDR chunk, the first JPEG start of frame and
// start of scan, the GIF logical screen and first frame, the WebP frame or canvas, the HEIF
// primary item's spatial extents (and for a grid or an overlay, the canvas its data declares).
// Nothing for data of another kind, a header that is cut or malformed, or a size of 0.
std::optional<PictureHeader> readHeader(ByteView data);

// A decoded picture (8-bit RGB or RGBA); copies share the pixels, which are never changed.
class Picture {
  public:
    int width() const;
    int height() const;
    bool hasAlpha() const;
    // The picture's own size, before it was decoded or scaled smaller (in the orientation in
    // which it was returned).
    int fullWidth() const { return fullWidth_; }
    int fullHeight() const { return fullHeight_; }

    struct Pixels;
    Picture(std::shared_ptr<Pixels> pixels, int fullWidth, int fullHeight)
        : pixels_(std::move(pixels)), fullWidth_(fullWidth), fullHeight_(fullHeight) {}
    const std::shared_ptr<Pixels>& pixels() const { return pixels_; }

  private:
    std::shared_ptr<Pixels> pixels_;
    int fullWidth_;
    int fullHeight_;
};

enum class Orientation { asStored, upright };

// Decodes the picture in `data`, turned upright when asked; throws ImageError. With
// `longestEdge`, the picture comes out no larger than needed for its longest edge to be that many
// pixels (its shape kept, never enlarged), and a decoder that can read it smaller (PNG, JPEG)
// never holds it at its full size.
Picture decode(ByteView data, Orientation orientation = Orientation::upright,
               std::optional<int> longestEdge = std::nullopt);
// The picture's own size, once `data` has been read through as decode(data,
// Orientation::asStored, 1) reads it, so that a file that fails part way is refused as decode
// refuses it; throws ImageError. A PNG's rows are read and dropped, not averaged.
struct PictureSize {
    int width = 0;
    int height = 0;
};
PictureSize readThrough(ByteView data);
// Reads and decodes the file at `path` (at most maxFileBytes); throws ImageError, or
// files::FileError when the file cannot be read.
inline constexpr std::size_t maxFileBytes = 256 * 1024 * 1024;
Picture decodeFile(const std::filesystem::path& path,
                   Orientation orientation = Orientation::upright,
                   std::optional<int> longestEdge = std::nullopt);

// The picture scaled so that neither edge is longer than `longestEdge`, keeping its shape; the
// picture itself when it fits already (it is never enlarged).
Picture scaledToFit(const Picture& picture, int longestEdge);

// The picture as a baseline JPEG of `quality` (1 to 100), transparency over white; nullopt when
// the encoder fails.
std::optional<Bytes> encodeJpeg(const Picture& picture, int quality);
// The picture as a PNG, transparency kept; nullopt when the encoder fails.
std::optional<Bytes> encodePng(const Picture& picture);

// Writes the picture as Cairo's ARGB32 (native-endian 32-bit words, premultiplied alpha) into
// rows of `stride` bytes at `data`, each at least 4 × width bytes.
void writePremultipliedARGB32(const Picture& picture, std::uint8_t* data, int stride);
// The same into a buffer of its own, rows of `stride` = 4 × width bytes.
struct PremultipliedImage {
    int width = 0;
    int height = 0;
    int stride = 0;
    std::vector<std::uint8_t> data;
};
PremultipliedImage premultipliedARGB32(const Picture& picture);

}  // namespace corvane::image
