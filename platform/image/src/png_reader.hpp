// PNG pictures read row by row with libpng and averaged down to a smaller size as the rows
// arrive, so that a picture shown small never costs its full size in memory: only one row of
// the file's pixels and the rows of the result are held (every row of the result for an
// interlaced file, whose passes each cover the whole picture).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "corvane/platform/bytes.hpp"

namespace corvane::image::png {

// 8-bit RGB or RGBA rows, not premultiplied, `channels` bytes a pixel and no padding.
struct Raster {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::vector<std::uint8_t> pixels;
};

// The PNG in `data` (whose header declares width × height) averaged over boxes down to
// `width` × `height` (each at most the declared size), or nothing when libpng refuses the file
// or the file ends before its last chunk.
std::optional<Raster> readScaled(ByteView data, int width, int height);
// Whether readScaled reads the PNG in `data` at any size: its rows are read and dropped.
bool readsWhole(ByteView data);

}  // namespace corvane::image::png
