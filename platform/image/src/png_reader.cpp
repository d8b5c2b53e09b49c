#include "png_reader.hpp"

#include <png.h>

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstring>
#include <utility>

namespace corvane::image::png {
namespace {

// Bytes of the row buffer past its last pixel, which an 8-byte read of the last two RGB pixels
// reaches.
constexpr std::size_t rowPadding = 2;

struct PngInput {
    ByteView data;
    std::size_t offset = 0;
};

void readPngInput(png_structp png, png_bytep out, png_size_t length) {
    auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
    if (length > input->data.size() - input->offset) png_error(png, "cut short");
    std::memcpy(out, input->data.data() + input->offset, length);
    input->offset += length;
}

[[noreturn]] void failPngRead(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
void ignorePngWarning(png_structp, png_const_charp) {}

// The reader and its information, released together.
class PngReadStruct {
  public:
    explicit PngReadStruct(PngInput& input) {
        png_ =
            png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, failPngRead, ignorePngWarning);
        if (png_ != nullptr) info_ = png_create_info_struct(png_);
        if (info_ != nullptr) png_set_read_fn(png_, &input, readPngInput);
    }
    ~PngReadStruct() {
        if (png_ != nullptr) png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
    }
    PngReadStruct(const PngReadStruct&) = delete;
    PngReadStruct& operator=(const PngReadStruct&) = delete;

    bool made() const { return info_ != nullptr; }
    png_structp png() const { return png_; }
    png_infop info() const { return info_; }

  private:
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

// What the rows look like once libpng has turned them into 8-bit RGB or RGBA.
struct RowLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool interlaced = false;
    int channels = 0;
    std::size_t rowBytes = 0;
};

// Reads up to the first picture data and asks for 8-bit RGB(A) rows: palettes and grey
// expanded, transparency as alpha, 16 bits cut to 8. The passes of an interlaced file come as
// they are stored (each a small picture of its own). False when libpng refuses the file.
bool readRowLayout(png_structp png, png_infop info, RowLayout* layout) {
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    png_read_info(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_read_update_info(png, info);
    layout->width = png_get_image_width(png, info);
    layout->height = png_get_image_height(png, info);
    layout->interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    layout->channels = png_get_channels(png, info);
    layout->rowBytes = png_get_rowbytes(png, info);
    return true;
}

// Sums of the file's pixels over the box of each pixel of the result: the alpha and each
// colour weighted by alpha, so that transparent pixels lend no colour. A file pixel (x, y)
// falls into the result pixel (x · width ÷ file width, y · height ÷ file height), rounded
// down.
class BoxAverage {
  public:
    BoxAverage(const RowLayout& file, std::uint32_t width, std::uint32_t height)
        : file_(file),
          width_(width),
          height_(height),
          columnCounts_(counts(file.width, width)),
          rowCounts_(counts(file.height, height)),
          sums_(std::size_t{width} * (file.interlaced ? height : 1) * 4, 0) {
        out_.width = static_cast<int>(width);
        out_.height = static_cast<int>(height);
        out_.channels = file.channels;
        out_.pixels.resize(std::size_t{width} * height * static_cast<std::size_t>(file.channels));
    }

    // One stored row: row `passRow` of pass `pass` (0 for a file that is not interlaced),
    // `columns` pixels.
    void add(const std::uint8_t* row, int pass, std::uint32_t passRow,
             std::uint32_t columns) noexcept {
        std::uint32_t y = passRow, firstColumn = 0, columnStep = 1;
        if (file_.interlaced) {
            y = PNG_ROW_FROM_PASS_ROW(passRow, pass);
            firstColumn = PNG_PASS_START_COL(pass);
            columnStep = 1u << PNG_PASS_COL_SHIFT(pass);
        }
        const std::uint32_t target = scaled(y, height_, file_.height);
        if (!file_.interlaced && target != pendingRow_) {
            finishRow(pendingRow_, sums_.data());
            pendingRow_ = target;
        }
        std::uint64_t* sums =
            sums_.data() + (file_.interlaced ? std::size_t{target} * width_ * 4 : 0);
        // The stored pixels fall into result columns in runs: each run is summed on its own and
        // added to its column's sums once.
        const std::size_t channels = static_cast<std::size_t>(file_.channels);
        std::uint32_t column = scaled(firstColumn, width_, file_.width);
        for (std::uint32_t i = 0; i < columns; ++column) {
            // The first stored pixel whose file column lies in the next result column.
            const std::uint64_t nextStart = boxStart(column + 1, file_.width, width_);
            const std::uint32_t end =
                nextStart <= firstColumn
                    ? i
                    : static_cast<std::uint32_t>(std::min<std::uint64_t>(
                          columns, (nextStart - firstColumn + columnStep - 1) / columnStep));
            if (end <= i) continue;
            const std::uint8_t* pixels = row + std::size_t{i} * channels;
            const std::size_t count = end - i;
            if (channels == 3)
                addOpaqueRun(pixels, count, sums + std::size_t{column} * 4);
            else
                addRun(pixels, count, sums + std::size_t{column} * 4);
            i = end;
        }
    }

    Raster finish() noexcept {
        if (file_.interlaced) {
            for (std::uint32_t row = 0; row < height_; ++row)
                finishRow(row, sums_.data() + std::size_t{row} * width_ * 4);
        } else {
            finishRow(pendingRow_, sums_.data());
        }
        return std::move(out_);
    }

  private:
    static std::uint32_t scaled(std::uint32_t at, std::uint32_t to, std::uint32_t from) {
        return static_cast<std::uint32_t>(std::uint64_t{at} * to / from);
    }
    // The first file position that falls into result position `box`.
    static std::uint64_t boxStart(std::uint32_t box, std::uint32_t from, std::uint32_t to) {
        return (std::uint64_t{box} * from + to - 1) / to;
    }
    static std::vector<std::uint32_t> counts(std::uint32_t from, std::uint32_t to) {
        std::vector<std::uint32_t> out(to);
        for (std::uint32_t box = 0; box < to; ++box)
            out[box] =
                static_cast<std::uint32_t>(boxStart(box + 1, from, to) - boxStart(box, from, to));
        return out;
    }

    // Adds `count` RGB pixels to `sum` as pixels of alpha 255. Two pixels are read as one
    // 8-byte word where the bytes' order allows: the row buffer holds rowPadding bytes past
    // its last pixel for the word's last two.
    static void addOpaqueRun(const std::uint8_t* pixel, std::size_t count,
                             std::uint64_t* sum) noexcept {
        std::uint64_t red = 0, green = 0, blue = 0;
        std::size_t n = 0;
        if constexpr (std::endian::native == std::endian::little) {
            for (; n + 2 <= count; n += 2, pixel += 6) {
                std::uint64_t word = 0;
                std::memcpy(&word, pixel, sizeof word);
                red += (word & 0xFF) + ((word >> 24) & 0xFF);
                green += ((word >> 8) & 0xFF) + ((word >> 32) & 0xFF);
                blue += ((word >> 16) & 0xFF) + ((word >> 40) & 0xFF);
            }
        }
        for (; n < count; ++n, pixel += 3) {
            red += pixel[0];
            green += pixel[1];
            blue += pixel[2];
        }
        sum[0] += 255 * std::uint64_t{count};
        sum[1] += 255 * red;
        sum[2] += 255 * green;
        sum[3] += 255 * blue;
    }

    // Adds `count` RGBA pixels to `sum`, each colour weighted by its alpha; two pixels are read
    // as one 8-byte word where the bytes' order allows.
    static void addRun(const std::uint8_t* pixel, std::size_t count, std::uint64_t* sum) noexcept {
        std::uint64_t alphas = 0, red = 0, green = 0, blue = 0;
        for (std::size_t n = 0; n < count;) {
            std::uint64_t word = 0;
            std::size_t read = 1;
            if constexpr (std::endian::native == std::endian::little) {
                if (n + 2 <= count) {
                    std::memcpy(&word, pixel, sizeof word);
                    read = 2;
                }
            }
            if (read == 1)
                word = std::uint64_t{pixel[0]} | std::uint64_t{pixel[1]} << 8 |
                       std::uint64_t{pixel[2]} << 16 | std::uint64_t{pixel[3]} << 24;
            for (std::size_t half = 0; half < read; ++half, word >>= 32) {
                const std::uint64_t alpha = (word >> 24) & 0xFF;
                alphas += alpha;
                red += (word & 0xFF) * alpha;
                green += ((word >> 8) & 0xFF) * alpha;
                blue += ((word >> 16) & 0xFF) * alpha;
            }
            n += read;
            pixel += 4 * read;
        }
        sum[0] += alphas;
        sum[1] += red;
        sum[2] += green;
        sum[3] += blue;
    }

    // Writes result row `row` from its sums and clears them.
    void finishRow(std::uint32_t row, std::uint64_t* sums) noexcept {
        const int channels = file_.channels;
        std::uint8_t* out = out_.pixels.data() + std::size_t{row} * width_ * channels;
        for (std::uint32_t column = 0; column < width_; ++column) {
            std::uint64_t* sum = sums + std::size_t{column} * 4;
            const std::uint64_t count = std::uint64_t{columnCounts_[column]} * rowCounts_[row];
            const std::uint64_t alpha = sum[0];
            for (int c = 0; c < 3; ++c)
                out[c] =
                    alpha == 0 ? 0 : static_cast<std::uint8_t>((sum[c + 1] + alpha / 2) / alpha);
            if (channels == 4)
                out[3] = count == 0 ? 0 : static_cast<std::uint8_t>((alpha + count / 2) / count);
            out += channels;
            std::fill(sum, sum + 4, 0);
        }
    }

    RowLayout file_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::vector<std::uint32_t> columnCounts_;
    std::vector<std::uint32_t> rowCounts_;
    std::vector<std::uint64_t> sums_;
    std::uint32_t pendingRow_ = 0;
    Raster out_;
};

// Reads every row of every pass into `box` (or drops them when there is none), then the chunks
// after them up to IEND. False when libpng refuses the file.
bool readRows(png_structp png, png_infop info, const RowLayout& layout, std::uint8_t* row,
              BoxAverage* box) {
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    const int passes = layout.interlaced ? PNG_INTERLACE_ADAM7_PASSES : 1;
    for (int pass = 0; pass < passes; ++pass) {
        std::uint32_t columns = layout.width, rows = layout.height;
        if (layout.interlaced) {
            columns = PNG_PASS_COLS(layout.width, pass);
            rows = PNG_PASS_ROWS(layout.height, pass);
            // libpng skips the passes that hold no pixel of a small picture.
            if (columns == 0 || rows == 0) continue;
        }
        for (std::uint32_t passRow = 0; passRow < rows; ++passRow) {
            png_read_row(png, row, nullptr);
            if (box != nullptr) box->add(row, pass, passRow, columns);
        }
    }
    png_read_end(png, info);
    return true;
}

// Whether every chunk up to IEND lies within the file. libpng allocates a text chunk's
// declared length before it reads the chunk, so a chunk that claims more bytes than the file
// holds is refused here, before libpng sees it.
bool chunksFitTheFile(ByteView data) {
    constexpr std::size_t signatureBytes = 8, chunkFrameBytes = 12;
    if (data.size() < signatureBytes) return false;
    for (std::size_t at = signatureBytes; data.size() - at >= chunkFrameBytes;) {
        const std::uint8_t* chunk = data.data() + at;
        const std::uint32_t length = (std::uint32_t{chunk[0]} << 24) |
                                     (std::uint32_t{chunk[1]} << 16) |
                                     (std::uint32_t{chunk[2]} << 8) | chunk[3];
        if (length > data.size() - at - chunkFrameBytes) return false;
        if (std::memcmp(chunk + 4, "IEND", 4) == 0) return true;
        at += chunkFrameBytes + length;
    }
    return false;
}

// Reads `data` through libpng, its rows averaged into a `width` × `height` raster, or only
// read when `size` is nothing. Nothing when libpng refuses the file.
std::optional<Raster> readRowsOf(ByteView data, std::optional<std::pair<int, int>> size) {
    if (!chunksFitTheFile(data)) return std::nullopt;
    PngInput input{data};
    PngReadStruct reader(input);
    if (!reader.made()) return std::nullopt;
    RowLayout layout;
    if (!readRowLayout(reader.png(), reader.info(), &layout)) return std::nullopt;
    if ((layout.channels != 3 && layout.channels != 4) ||
        layout.rowBytes != std::size_t{layout.width} * static_cast<std::size_t>(layout.channels))
        return std::nullopt;
    std::vector<std::uint8_t> row(layout.rowBytes + rowPadding);
    if (!size) {
        if (!readRows(reader.png(), reader.info(), layout, row.data(), nullptr))
            return std::nullopt;
        return Raster{};
    }
    const auto [width, height] = *size;
    if (width < 1 || height < 1 || static_cast<std::uint32_t>(width) > layout.width ||
        static_cast<std::uint32_t>(height) > layout.height)
        return std::nullopt;
    BoxAverage box(layout, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    if (!readRows(reader.png(), reader.info(), layout, row.data(), &box)) return std::nullopt;
    return box.finish();
}

}  // namespace

std::optional<Raster> readScaled(ByteView data, int width, int height) {
    return readRowsOf(data, std::pair{width, height});
}

bool readsWhole(ByteView data) {
    return readRowsOf(data, std::nullopt).has_value();
}

}  // namespace corvane::image::png
