// Transmission of Kitty images: the four media (direct data, a file, a temporary file, a
// shared-memory object), inflation, format checks and PNG decoding, and the image store with
// its byte account, the uses placements hold of its images, and least-recently-used eviction of
// the images nothing uses before those in use.
#include <fcntl.h>
#include <png.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "corvane/platform/utf8.hpp"
#include "corvane/termloom/kitty_placeholder.hpp"
#include "kitty_internal.hpp"

namespace corvane::termloom {

// ---- uses of stored images and the order of eviction

// Entries change order by moving their nodes, without allocating.
void KittyImageUses::addUse(std::uint32_t imageId) {
    // Only the first use moves an image between the two orders; later ones just raise the count. A
    // use may be counted for an id that isn't stored yet: it then has no tick, nothing moves, and
    // stored() later files the image straight under used_.
    if (++uses_[imageId] > 1) return;
    if (auto tick = ticks_.find(imageId); tick != ticks_.end())
        used_.insert(unused_.extract({tick->second, imageId}));
}

// Mirror of addUse(): a drop for an id without a count is ignored, and going from 2 uses to 1
// changes nothing else. When the last use goes, the count's entry is erased, and the image, if
// stored, returns to unused_ with its old tick, so it keeps its age among the images nothing uses.
void KittyImageUses::dropUse(std::uint32_t imageId) {
    auto use = uses_.find(imageId);
    if (use == uses_.end() || --use->second > 0) return;
    uses_.erase(use);
    if (auto tick = ticks_.find(imageId); tick != ticks_.end())
        unused_.insert(used_.extract({tick->second, imageId}));
}

// Serves both for a new image and for a fresh access to a known one. An id with a tick has exactly
// one entry, {tick, id}, in used_ or unused_ according to whether it is in use; the other methods
// depend on that to find the entry again.
void KittyImageUses::stored(std::uint32_t imageId, std::uint64_t tick) {
    Order& order = inUse(imageId) ? used_ : unused_;
    auto [known, added] = ticks_.try_emplace(imageId, tick);
    if (added) {
        order.emplace(tick, imageId);
        return;
    }
    // The entry is keyed by its old tick, so it has to be taken out under that tick before ticks_
    // takes the new one. Changing the tick inside the extracted node and inserting it again puts
    // the image at its new place in the order.
    auto node = order.extract({known->second, imageId});
    known->second = tick;
    node.value().first = tick;
    order.insert(std::move(node));
}

// Forgets the stored image but leaves its count of uses alone, since placements may outlive the
// picture. If the same id is stored again while they exist, stored() puts it among the used images
// at once.
void KittyImageUses::removed(std::uint32_t imageId) {
    auto tick = ticks_.find(imageId);
    if (tick == ticks_.end()) return;
    (inUse(imageId) ? used_ : unused_).erase({tick->second, imageId});
    ticks_.erase(tick);
}

// The counts in uses_ stay, for the same reason as in removed(): whoever holds a use will still
// drop it later.
void KittyImageUses::removeAllStored() {
    ticks_.clear();
    unused_.clear();
    used_.clear();
}

// Both orders are sorted by tick, so their first entry is the least recently accessed. An image in
// use is offered only when no unused one is left, even if the unused one was accessed later.
std::optional<std::uint32_t> KittyImageUses::nextEviction() const {
    if (!unused_.empty()) return unused_.begin()->second;
    if (!used_.empty()) return used_.begin()->second;
    return std::nullopt;
}

// Passes over the spared id, which lets the caller protect the image it has just stored. Only the
// unused order is searched, so an empty result means that images in use are next, not that the
// store is empty.
std::optional<std::uint32_t> KittyImageUses::nextUnusedEviction(std::uint32_t spared) const {
    for (const auto& [tick, id] : unused_)
        if (id != spared) return id;
    return std::nullopt;
}

// Goes through the used images twice, oldest first: once leaving out those in `shown`, then again
// taking them too. With a, b and c from oldest to newest and only a shown, the answer is b; when
// all three are shown, it is a.
std::optional<std::uint32_t> KittyImageUses::nextUsedEviction(
    std::uint32_t spared, const std::unordered_set<std::uint32_t>& shown) const {
    for (const auto& [tick, id] : used_)
        if (id != spared && !shown.contains(id)) return id;
    for (const auto& [tick, id] : used_)
        if (id != spared) return id;
    return std::nullopt;
}

// Returns a copy, oldest first, so a caller can remove images while it walks the list.
std::vector<std::uint32_t> KittyImageUses::unused() const {
    std::vector<std::uint32_t> ids;
    ids.reserve(unused_.size());
    for (const auto& [tick, id] : unused_)
        ids.push_back(id);
    return ids;
}

std::vector<std::uint32_t> KittyImageUses::evictionOrder() const {
    std::vector<std::uint32_t> ids = unused();
    for (const auto& [tick, id] : used_)
        ids.push_back(id);
    return ids;
}

// Holds one counted use for as long as the object lives. A null `uses` gives an object that counts
// nothing and has nothing to drop.
KittyImageUse::KittyImageUse(std::shared_ptr<KittyImageUses> uses, std::uint32_t imageId)
    : uses_(std::move(uses)), imageId_(imageId) {
    if (uses_) uses_->addUse(imageId_);
}

// Moving the shared pointer leaves `other` without one, so its destructor drops nothing and the
// single use passes over without the count changing.
KittyImageUse::KittyImageUse(KittyImageUse&& other) noexcept
    : uses_(std::move(other.uses_)), imageId_(other.imageId_) {}

// The use held so far is dropped before the other one is taken over. Without the self-check,
// release() would give up the very use that is being assigned.
KittyImageUse& KittyImageUse::operator=(KittyImageUse&& other) noexcept {
    if (this != &other) {
        release();
        uses_ = std::move(other.uses_);
        imageId_ = other.imageId_;
    }
    return *this;
}

KittyImageUse::~KittyImageUse() {
    release();
}

// Resetting the pointer makes a second call do nothing, so a use that was released by hand is not
// dropped again by the destructor.
void KittyImageUse::release() {
    if (uses_) uses_->dropUse(imageId_);
    uses_.reset();
}

// Each record stands for one use of its image. Looking up a key that already exists must not count
// again, because erasing the record drops the use only once.
KittyPlacementRecord& KittyPlacementRecords::operator[](const KittyPlacementKey& key) {
    auto [at, added] = records_.try_emplace(key);
    if (added) uses_->addUse(key.imageId);
    return at->second;
}

// The image id is copied first, since erasing the record invalidates `at`. The iterator returned
// lets a caller go on erasing during a walk.
KittyPlacementRecords::iterator KittyPlacementRecords::erase(const_iterator at) {
    const std::uint32_t imageId = at->first.imageId;
    auto next = records_.erase(at);
    uses_->dropUse(imageId);
    return next;
}

std::size_t KittyPlacementRecords::erase(const KittyPlacementKey& key) {
    const std::size_t erased = records_.erase(key);
    if (erased > 0) uses_->dropUse(key.imageId);
    return erased;
}

// Drops one use for each record, so an image with three placements here loses three. This has to
// come before the records go, because their keys are the only list of what to drop.
void KittyPlacementRecords::clear() {
    for (const auto& [key, record] : records_)
        uses_->dropUse(key.imageId);
    records_.clear();
}

}  // namespace corvane::termloom

namespace corvane::termloom::detail {

namespace {

constexpr std::int64_t maxData = KittyGraphicsState::maxDataBytes;
constexpr std::int64_t maxSide = KittyGraphicsState::maxImageSide;
// Steps of the inflater's output and of file reads.
constexpr std::size_t inflateStep = 65'536;
constexpr std::size_t readStep = 4'096;
// Longest resolved path taken.
constexpr std::size_t maxResolvedPath = 1'024;

bool sideInRange(std::int64_t side) {
    return side >= 1 && side <= maxSide;
}

// width × height × channels when both sides are in range.
std::optional<std::int64_t> pixelBytes(std::int64_t width, std::int64_t height, int channels) {
    // Both sides are checked before they are multiplied, so negative or huge values from a control
    // sequence never reach the product. A 10 × 10 image gives 300 bytes with 3 channels and 400
    // with 4.
    if (!sideInRange(width) || !sideInRange(height)) return std::nullopt;
    return width * height * channels;
}

// The option is forced into the range from 0 to the hard maximum. A negative setting therefore
// acts as 0, under which an image with any bytes is over the budget.
std::int64_t kittyBudget(const Terminal& terminal) {
    return std::clamp<std::int64_t>(terminal.options().kittyImageCacheLimitBytes, 0,
                                    KittyGraphicsState::maxBudgetBytes);
}

// Without a compression key the data passes through untouched, moved rather than copied. The only
// method known is 'z', for zlib; another letter fails instead of being taken as plain data.
std::optional<Bytes> decompressKittyData(Bytes data, std::optional<char> compression) {
    if (!compression) return data;
    if (*compression != 'z') return std::nullopt;
    return decompressZlib(data);
}

// ---- PNG through libpng, from memory

struct PngSource {
    ByteView data;
    std::size_t offset = 0;
};

// Called by libpng whenever it wants more input. The offset never passes the end, so the
// subtraction can't wrap. A request for more than what is left goes to png_error, which does not
// return here but jumps to the setjmp point of the decoding function.
void readPngBytes(png_structp png, png_bytep out, png_size_t length) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    if (length > source->data.size() - source->offset) png_error(png, "truncated");
    std::memcpy(out, source->data.data() + source->offset, length);
    source->offset += length;
}

// libpng requires that an error handler does not return, so this jumps back to the caller's
// setjmp. Each function that reads through a PngReader must therefore set its jump point before
// the first read. The message is dropped; the caller only reports failure.
void pngError(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
// Replaces libpng's default handler, which would print warnings to standard error.
void pngWarning(png_structp, png_const_charp) {}

// A libpng reader over `data`, released when it goes.
class PngReader {
  public:
    // libpng keeps the address of source_, so the reader must stay where it was built; that is why
    // it can't be copied. The view does not own its bytes, and the caller keeps them alive while
    // reading.
    explicit PngReader(ByteView data) : source_{data} {
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
        if (png_ != nullptr) info_ = png_create_info_struct(png_);
        if (png_ != nullptr && info_ != nullptr) png_set_read_fn(png_, &source_, readPngBytes);
    }
    ~PngReader() {
        if (png_ != nullptr)
            png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
    }
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;
    // To be checked before any use of png() or info(), as either structure may have failed to
    // allocate. The signature is compared directly in the data without moving the offset, so
    // libpng still reads those 8 bytes itself.
    bool ready() const {
        return png_ != nullptr && info_ != nullptr && source_.data.size() >= 8 &&
               png_sig_cmp(source_.data.data(), 0, 8) == 0;
    }
    png_structp png() { return png_; }
    png_infop info() { return info_; }

  private:
    PngSource source_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

// Sets the reader, its information read, to give rows of 8-bit straight RGBA, `width` pixels
// each; the passes the rows come in, 0 when they would not be that. Call it where a libpng
// error can jump to.
int readAsRgba(png_structp png, png_infop info, std::int64_t width) {
    // Every colour type and depth comes out as 8-bit RGBA with straight alpha.
    png_set_expand(png);
    // The transformations together bring each kind of image to four bytes a pixel: palettes and
    // low depths are expanded, 16-bit samples cut to 8, grey spread over three channels, and
    // opaque alpha added where there is none. They must be requested before png_read_update_info,
    // which works out the resulting row layout.
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // Callers size their row buffers as width × 4, so a different row size would make libpng write
    // past them. For a width of 10 the row must be 40 bytes.
    if (png_get_rowbytes(png, info) != static_cast<png_size_t>(width * 4)) return 0;
    return passes;
}

}  // namespace

// Inflates a zlib stream in steps, growing the output as it goes, because the final size isn't
// known in advance. The output is capped near maxData, so a small input that expands enormously
// fails early instead of filling memory. An unfinished stream gives no result, not a partial one.
std::optional<Bytes> decompressZlib(ByteView data) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return std::nullopt;
    Bytes out;
    stream.next_in = const_cast<Bytef*>(data.data());
    // Inputs are bounded far below 4 GiB by the callers.
    stream.avail_in = static_cast<uInt>(data.size());
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        if (out.size() >= static_cast<std::size_t>(maxData)) break;
        // The step may reach one byte beyond the limit, so that a stream that is too long shows
        // itself by its size in the check after the loop. The buffer never grows past maxData + 1
        // bytes.
        const std::size_t step =
            std::min(inflateStep, static_cast<std::size_t>(maxData) - out.size() + 1);
        const std::size_t before = out.size();
        out.resize(before + step);
        stream.next_out = out.data() + before;
        stream.avail_out = static_cast<uInt>(step);
        status = inflate(&stream, Z_NO_FLUSH);
        // inflate may fill only part of the step; cutting the buffer to what was written keeps
        // out.size() equal to the bytes produced, which both the next write position and the limit
        // rely on.
        out.resize(before + (step - stream.avail_out));
        if (status == Z_BUF_ERROR && stream.avail_in == 0) break;  // input ended early
        // Z_OK means there is more to do. Other codes, such as damaged data or a needed
        // dictionary, leave the loop with a status that the check below turns into a failure.
        if (status != Z_OK && status != Z_STREAM_END) break;
    }
    inflateEnd(&stream);
    if (status != Z_STREAM_END || out.size() > static_cast<std::size_t>(maxData))
        return std::nullopt;
    return out;
}

// Reads only the chunks ahead of the pixel data, so the size of a large image is learned without
// decoding it. Success doesn't prove that the pixels themselves are intact.
std::optional<std::pair<std::int64_t, std::int64_t>> kittyPngSize(ByteView data) {
    PngReader reader(data);
    if (!reader.ready()) return std::nullopt;
    if (setjmp(png_jmpbuf(reader.png())) != 0) return std::nullopt;
    png_read_info(reader.png(), reader.info());
    return std::pair<std::int64_t, std::int64_t>{png_get_image_width(reader.png(), reader.info()),
                                                 png_get_image_height(reader.png(), reader.info())};
}

}  // namespace corvane::termloom::detail

namespace corvane::termloom {

std::optional<KittyRgbaPayload> decodeKittyPng(ByteView data) {
    using detail::PngReader;
    using detail::sideInRange;
    PngReader reader(data);
    if (!reader.ready()) return std::nullopt;
    // The result and the row table are declared before setjmp, so a libpng error jumps back to a
    // point where both already exist and the early return destroys them normally.
    KittyRgbaPayload result;
    std::vector<png_bytep> rows;
    if (setjmp(png_jmpbuf(reader.png())) != 0) return std::nullopt;
    png_structp png = reader.png();
    png_infop info = reader.info();
    png_read_info(png, info);
    const std::int64_t width = png_get_image_width(png, info);
    const std::int64_t height = png_get_image_height(png, info);
    // The sides come from the image's own header and decide how much is allocated below, so they
    // are checked first.
    if (!sideInRange(width) || !sideInRange(height)) return std::nullopt;
    if (!detail::readAsRgba(png, info, width)) return std::nullopt;
    result.width = width;
    result.height = height;
    result.bytes.resize(static_cast<std::size_t>(width * height * 4));
    // libpng writes through these pointers straight into result.bytes, which must have its final
    // size before they are taken; a later resize could move the buffer and leave them dangling.
    rows.resize(static_cast<std::size_t>(height));
    for (std::int64_t y = 0; y < height; ++y)
        rows[static_cast<std::size_t>(y)] = result.bytes.data() + y * width * 4;
    png_read_image(png, rows.data());
    return result;
}

namespace {

// Shrinks an image, row by row from the top, to `width` × `height` by averaging the pixels each
// output pixel covers (weighted by their alpha, so that clear pixels lend no colour). Only the
// output and one row of sums are held.
class RgbaShrinker {
  public:
    RgbaShrinker(std::int64_t sourceWidth, std::int64_t sourceHeight, std::int64_t width,
                 std::int64_t height)
        : sourceWidth_(sourceWidth),
          sourceHeight_(sourceHeight),
          sums_(static_cast<std::size_t>(width * 4)),
          columnOf_(static_cast<std::size_t>(sourceWidth)),
          columnCounts_(static_cast<std::size_t>(width)) {
        out_.width = width;
        out_.height = height;
        out_.bytes.resize(static_cast<std::size_t>(width * height * 4));
        // Assigns each source column to an output column and counts how many fall on each. From 5
        // columns to 2, columns 0 to 2 go to output 0 and columns 3 and 4 to output 1, so the
        // counts are 3 and 2. As the output is no wider than the source, each output column gets
        // at least one.
        for (std::int64_t x = 0; x < sourceWidth; ++x) {
            columnOf_[static_cast<std::size_t>(x)] = x * width / sourceWidth;
            ++columnCounts_[static_cast<std::size_t>(x * width / sourceWidth)];
        }
    }
    // Takes the source rows in order, top to bottom, exactly sourceHeight of them. Colours are
    // added multiplied by their alpha and alpha is added plainly, which is what flush() needs to
    // form a weighted mean.
    void addRow(const std::uint8_t* rgba) {
        for (std::int64_t x = 0; x < sourceWidth_; ++x) {
            const std::uint8_t* pixel = rgba + x * 4;
            std::uint64_t* sum = sums_.data() + columnOf_[static_cast<std::size_t>(x)] * 4;
            sum[0] += std::uint64_t{pixel[0]} * pixel[3];
            sum[1] += std::uint64_t{pixel[1]} * pixel[3];
            sum[2] += std::uint64_t{pixel[2]} * pixel[3];
            sum[3] += pixel[3];
        }
        ++rowsInSums_;
        ++row_;
        // An output row is written once the next source row would belong to another one, or the
        // source ends. From 5 rows to 2, the third row belongs to output 0 and the fourth to
        // output 1, so output 0 is written after the third and output 1 after the fifth.
        const std::int64_t target = (row_ - 1) * out_.height / sourceHeight_;
        if (row_ == sourceHeight_ || row_ * out_.height / sourceHeight_ != target) flush(target);
    }
    // Gives the pixels away, so it is called once, after the last row has been added.
    KittyRgbaPayload take() { return std::move(out_); }

  private:
    // Colour is divided by the sum of alpha, but alpha by the number of pixels covered. An opaque
    // red pixel averaged with a clear one gives 255 × 255 / 255 = 255 for red and 255 / 2 = 127
    // for alpha: still pure red, half as strong.
    void flush(std::int64_t target) {
        std::uint8_t* out = out_.bytes.data() + target * out_.width * 4;
        for (std::int64_t x = 0; x < out_.width; ++x) {
            std::uint64_t* sum = sums_.data() + x * 4;
            const std::uint64_t count = std::max<std::uint64_t>(
                1, columnCounts_[static_cast<std::size_t>(x)] * rowsInSums_);
            // When all covered pixels are clear, the alpha sum is 0 and there is no colour to
            // weigh, so black is written instead of dividing by zero.
            for (int c = 0; c < 3; ++c)
                out[x * 4 + c] = sum[3] == 0 ? 0 : static_cast<std::uint8_t>(sum[c] / sum[3]);
            out[x * 4 + 3] = static_cast<std::uint8_t>(sum[3] / count);
            // The sums are cleared here and the row count below, as the same single row of sums
            // gathers the next output row.
            std::fill_n(sum, 4, 0);
        }
        rowsInSums_ = 0;
    }

    std::int64_t sourceWidth_, sourceHeight_;
    std::vector<std::uint64_t> sums_;
    std::vector<std::int64_t> columnOf_;
    std::vector<std::uint64_t> columnCounts_;
    std::uint64_t rowsInSums_ = 0;
    std::int64_t row_ = 0;
    KittyRgbaPayload out_;
};

}  // namespace

std::optional<std::pair<std::int64_t, std::int64_t>> kittyPngSides(ByteView data) {
    return detail::kittyPngSize(data);
}

// Only ever shrinks, keeping the proportions: an image that fits is returned as it is. The smaller
// of the two ratios decides, so 4000 × 1000 within 1000 × 1000 is scaled by 0.25 to 1000 × 250.
// Limits below 1 count as 1.
std::pair<std::int64_t, std::int64_t> kittySidesWithin(std::int64_t width, std::int64_t height,
                                                       std::int64_t maxWidth,
                                                       std::int64_t maxHeight) {
    maxWidth = std::max<std::int64_t>(1, maxWidth);
    maxHeight = std::max<std::int64_t>(1, maxHeight);
    if (width <= maxWidth && height <= maxHeight) return {width, height};
    const double scale = std::min(static_cast<double>(maxWidth) / static_cast<double>(width),
                                  static_cast<double>(maxHeight) / static_cast<double>(height));
    const auto side = [&](std::int64_t length, std::int64_t most) {
        // Rounding can reach 0 for a very thin image: 1000 × 1 within 100 × 100 has a scale of
        // 0.1, and its height rounds to 0. The clamp keeps it at 1 and also holds the result under
        // the limit.
        return std::clamp<std::int64_t>(std::llround(static_cast<double>(length) * scale), 1, most);
    };
    return {side(width, maxWidth), side(height, maxHeight)};
}

// An image that already fits comes back as a full copy. Otherwise its rows go through the
// shrinker, which expects image.bytes to hold width × height × 4 bytes without padding.
KittyRgbaPayload kittyRgbaWithin(const KittyRgbaPayload& image, std::int64_t maxWidth,
                                 std::int64_t maxHeight) {
    const auto [width, height] = kittySidesWithin(image.width, image.height, maxWidth, maxHeight);
    if (width == image.width && height == image.height) return image;
    RgbaShrinker shrinker(image.width, image.height, width, height);
    for (std::int64_t y = 0; y < image.height; ++y)
        shrinker.addRow(image.bytes.data() + y * image.width * 4);
    return shrinker.take();
}

// Decodes directly to a size within the given box, so that a large single-pass image that has to
// shrink never exists whole in memory. What is kept then is one source row, one row of sums and
// the output.
std::optional<KittyRgbaPayload> decodeKittyPngWithin(ByteView data, std::int64_t maxWidth,
                                                     std::int64_t maxHeight) {
    using detail::PngReader;
    PngReader reader(data);
    if (!reader.ready()) return std::nullopt;
    std::vector<std::uint8_t> rows;
    std::optional<RgbaShrinker> shrinker;
    if (setjmp(png_jmpbuf(reader.png())) != 0) return std::nullopt;
    png_structp png = reader.png();
    png_infop info = reader.info();
    png_read_info(png, info);
    const std::int64_t width = png_get_image_width(png, info);
    const std::int64_t height = png_get_image_height(png, info);
    if (width < 1 || height < 1) return std::nullopt;
    const auto [outWidth, outHeight] = kittySidesWithin(width, height, maxWidth, maxHeight);
    const int passes = detail::readAsRgba(png, info, width);
    if (passes == 0) return std::nullopt;
    const bool shrinks = outWidth != width || outHeight != height;
    // An interlaced image is whole only after its last pass: it is read whole, within a budget.
    // Another is read row by row, straight into the shrinker or into the result.
    if (passes > 1 || !shrinks) {
        // The budget is tested only for interlaced images. A single-pass image reaches this branch
        // only when it needs no shrinking, so its size is already bounded by the box the caller
        // asked for.
        if (width * height * 4 > kittyWholeDecodeBytes && passes > 1) return std::nullopt;
        rows.resize(static_cast<std::size_t>(width * height * 4));
        std::vector<png_bytep> pointers(static_cast<std::size_t>(height));
        for (std::int64_t y = 0; y < height; ++y)
            pointers[static_cast<std::size_t>(y)] = rows.data() + y * width * 4;
        png_read_image(png, pointers.data());
        KittyRgbaPayload whole{std::move(rows), width, height};
        if (!shrinks) return whole;
        return kittyRgbaWithin(whole, maxWidth, maxHeight);
    }
    // One row buffer is reused for all rows: the shrinker adds each row to its sums before the
    // next read overwrites it.
    rows.resize(static_cast<std::size_t>(width * 4));
    shrinker.emplace(width, height, outWidth, outHeight);
    for (std::int64_t y = 0; y < height; ++y) {
        png_read_row(png, rows.data(), nullptr);
        shrinker->addRow(rows.data());
    }
    return shrinker->take();
}

}  // namespace corvane::termloom

namespace corvane::termloom::detail {

// Last step of each medium: turns uncompressed bytes into a stored form according to the format
// key. Raw pixels must match the stated size exactly; missing bytes and surplus ones are both
// refused, so later code can index rows without checking.
std::optional<KittyGraphicsPayload> decodeKittyPayloadData(const KittyGraphicsControl& control,
                                                           Bytes rawData) {
    if (static_cast<std::int64_t>(rawData.size()) > maxData) return std::nullopt;
    switch (control.format) {
        case 24: {
            auto expected = pixelBytes(control.width, control.height, 3);
            if (!expected || static_cast<std::int64_t>(rawData.size()) != *expected)
                return std::nullopt;
            // Adds an opaque alpha byte after each three colour bytes. A 2 × 1 image arrives as 6
            // bytes and becomes 6 / 3 × 4 = 8.
            Bytes rgba(static_cast<std::size_t>(*expected / 3 * 4));
            for (std::size_t from = 0, to = 0; from < rawData.size(); from += 3, to += 4) {
                rgba[to] = rawData[from];
                rgba[to + 1] = rawData[from + 1];
                rgba[to + 2] = rawData[from + 2];
                rgba[to + 3] = 0xFF;
            }
            return KittyRgbaPayload{std::move(rgba), control.width, control.height};
        }
        case 32: {
            auto expected = pixelBytes(control.width, control.height, 4);
            if (!expected || static_cast<std::int64_t>(rawData.size()) != *expected)
                return std::nullopt;
            // The bytes already have the stored layout, so the buffer is moved in without a copy.
            return KittyRgbaPayload{std::move(rawData), control.width, control.height};
        }
        case 100: {
            // A PNG is kept in its encoded form after only its header has been checked, and the
            // width and height of the control are not consulted. Damage in the pixel data surfaces
            // later, when the image is decoded.
            auto size = kittyPngSize(rawData);
            if (!size || !sideInRange(size->first) || !sideInRange(size->second))
                return std::nullopt;
            return KittyPngPayload{std::move(rawData)};
        }
        default:
            return std::nullopt;
    }
}

// Inflation comes before the format check, because the expected sizes are those of the
// uncompressed pixels.
std::optional<KittyGraphicsPayload> decodeKittyPayloadBytes(const KittyGraphicsControl& control,
                                                            Bytes decoded) {
    auto inflated = decompressKittyData(std::move(decoded), control.compression);
    if (!inflated) return std::nullopt;
    return decodeKittyPayloadData(control, std::move(*inflated));
}

std::optional<KittyGraphicsPayload> decodeKittyPayload(const KittyGraphicsControl& control,
                                                       ByteView base64Payload) {
    if (base64Payload.empty()) return std::nullopt;
    auto decoded = decodeKittyBase64(base64Payload, static_cast<std::size_t>(maxData));
    if (!decoded) return std::nullopt;
    return decodeKittyPayloadBytes(control, std::move(*decoded));
}

namespace {

// What each loader returns: on success only the payload is set, on failure only the error. The
// error is a view of a string literal, so it stays valid after the loader has returned.
struct Loaded {
    std::optional<KittyGraphicsPayload> payload;
    std::optional<std::string_view> error;
};

// Follows links and resolves "..", so that the checks on prefixes see where the file really lies.
// It also fails for a path that doesn't exist.
std::optional<std::string> resolveKittyRealPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
    std::string result(resolved);
    if (result.size() > maxResolvedPath) return std::nullopt;
    return result;
}

std::string temporaryDirectory() {
    const char* tmpdir = std::getenv("TMPDIR");
    return tmpdir != nullptr && *tmpdir != '\0' ? std::string(tmpdir) : std::string("/tmp");
}

bool isKittyTempPath(const std::string& path) {
    if (path.starts_with("/tmp") || path.starts_with("/dev/shm")) return true;
    const std::string directory = temporaryDirectory();
    if (path.starts_with(directory)) return true;
    // The path being tested is already resolved, while TMPDIR may itself lead through a link.
    // Comparing with the resolved directory as well accepts files that the plain spelling would
    // miss.
    auto resolved = resolveKittyRealPath(directory);
    return resolved && path.starts_with(*resolved);
}

// Reads a file through a descriptor that cannot block or follow a last link, checked on the
// descriptor itself. A temporary file is removed afterwards, but only while the path still
// names the regular file of this user that was opened.
std::optional<Bytes> readKittyFileData(const std::string& path, std::int64_t offset,
                                       std::int64_t size, bool deleteAfterRead) {
    if (offset < 0 || size < 0) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat opened {};
    const bool statted = ::fstat(fd, &opened) == 0;
    // All exits after a successful open go through this, so the descriptor is closed and a
    // temporary file is removed even when it is refused or the read fails. The comparison of
    // device and inode uses lstat, which looks at the name itself and not at what a link points
    // to.
    auto finish = [&](std::optional<Bytes> result) {
        ::close(fd);
        if (deleteAfterRead && statted && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid()) {
            struct stat named {};
            if (::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
                named.st_ino == opened.st_ino)
                ::unlink(path.c_str());
        }
        return result;
    };
    if (!statted || !S_ISREG(opened.st_mode)) return finish(std::nullopt);
    const std::int64_t fileSize = opened.st_size;
    if (fileSize > maxData || fileSize < offset) return finish(std::nullopt);
    // A size of 0 asks for everything from the offset on, and a larger one is cut to what the file
    // has. For a file of 100 bytes and offset 40, size 0 and size 80 both give 60 bytes, and size
    // 10 gives 10.
    std::int64_t wanted = size >= 1 && size < maxData ? size : maxData;
    wanted = std::min(wanted, fileSize - offset);
    Bytes data;
    data.reserve(static_cast<std::size_t>(wanted));
    std::int64_t position = offset;
    while (static_cast<std::int64_t>(data.size()) < wanted) {
        const std::size_t piece =
            std::min<std::size_t>(readStep, static_cast<std::size_t>(wanted) - data.size());
        const std::size_t before = data.size();
        data.resize(before + piece);
        const ssize_t got = ::pread(fd, data.data() + before, piece, position);
        if (got < 0) {
            // An interrupted read delivered nothing, so the space added for it is taken back
            // before trying again at the same position.
            if (errno == EINTR) {
                data.resize(before);
                continue;
            }
            return finish(std::nullopt);
        }
        data.resize(before + static_cast<std::size_t>(got));
        // The file became shorter after its size was taken. What was read so far is returned, and
        // the later format check decides whether it is enough.
        if (got == 0) break;
        position += got;
    }
    return finish(std::move(data));
}

// A zero byte would end the name early once it is passed as a C string, so the system would open
// something other than the name that was sent.
bool isUsableName(ByteView bytes) {
    if (std::find(bytes.begin(), bytes.end(), 0) != bytes.end()) return false;
    return utf8::isValid(asText(bytes));
}

Loaded loadKittyFilePayload(const KittyGraphicsControl& control, ByteView base64Payload,
                            bool temporary) {
    auto decoded = decodeKittyBase64(base64Payload, static_cast<std::size_t>(maxData));
    if (!decoded || decoded->empty()) return {std::nullopt, "EINVAL: bad payload"};
    if (!isUsableName(*decoded)) return {std::nullopt, "EINVAL: bad path"};
    // From here on only the resolved path is used, for the checks and for opening, so a link in
    // the sent name can't pass them under one name and open another.
    auto resolved = resolveKittyRealPath(std::string(asText(*decoded)));
    if (!resolved) return {std::nullopt, "EINVAL: bad path"};
    const std::string& path = *resolved;
    if (path.starts_with("/proc/") || path.starts_with("/sys/") ||
        (path.starts_with("/dev/") && !path.starts_with("/dev/shm/")))
        return {std::nullopt, "EINVAL: bad path"};
    // The file will be deleted, so being in a temporary directory isn't enough: its path must also
    // contain the marker by which the Kitty protocol recognises such files.
    if (temporary &&
        (!isKittyTempPath(path) || path.find("tty-graphics-protocol") == std::string::npos))
        return {std::nullopt, "EINVAL: bad temp path"};
    // Removal of a temporary file happens inside this read, so the file is gone even if inflating
    // or checking its content fails afterwards.
    auto data = readKittyFileData(path, control.dataOffset, control.dataSize, temporary);
    if (!data) return {std::nullopt, "EINVAL: bad payload"};
    auto inflated = decompressKittyData(std::move(*data), control.compression);
    if (!inflated) return {std::nullopt, "EINVAL: bad payload"};
    auto payload = decodeKittyPayloadData(control, std::move(*inflated));
    if (!payload) return {std::nullopt, "EINVAL: bad payload"};
    return {std::move(payload), std::nullopt};
}

std::optional<std::int64_t> kittyExpectedDataSize(const KittyGraphicsControl& control) {
    if (control.format == 32) return pixelBytes(control.width, control.height, 4);
    if (control.format == 24) return pixelBytes(control.width, control.height, 3);
    return std::nullopt;
}

// Reads a shared-memory object by pread, not through a mapping, which would fault when its
// owner shrinks it meanwhile. The object is unlinked afterwards when it belongs to this user.
std::optional<Bytes> readKittySharedMemory(const std::string& name,
                                           std::optional<std::int64_t> expectedSize,
                                           std::int64_t offset, std::int64_t size) {
    if (offset < 0 || size < 0) return std::nullopt;
    const int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    struct stat opened {};
    const bool statted = ::fstat(fd, &opened) == 0;
    // As with temporary files, each exit after the open passes through here, so an object of this
    // user is unlinked even when its content is refused. A failed open leaves nothing to clean up.
    auto finish = [&](std::optional<Bytes> result) {
        ::close(fd);
        if (statted && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid())
            ::shm_unlink(name.c_str());
        return result;
    };
    if (!statted || !S_ISREG(opened.st_mode)) return finish(std::nullopt);
    const std::int64_t objectSize = opened.st_size;
    if (objectSize < 1 || objectSize > maxData) return finish(std::nullopt);
    std::int64_t end = objectSize;
    // An object may be larger than the pixels, for example when its size was rounded up to whole
    // pages. For 10 × 10 RGBA in an object of 4,096 bytes, reading ends at byte 400; an object
    // shorter than the pixels is refused.
    if (expectedSize) {
        if (objectSize < *expectedSize) return finish(std::nullopt);
        end = *expectedSize;
    }
    // A stated size counts from the offset and replaces the end found above. Both numbers come
    // from the control sequence, so the addition is checked for overflow.
    if (size != 0) {
        std::int64_t cut = 0;
        if (__builtin_add_overflow(offset, size, &cut)) return finish(std::nullopt);
        end = cut;
    }
    // Refuses an empty range as well as one past the object, so the difference used as the buffer
    // size below is always positive.
    if (offset >= end || end > objectSize) return finish(std::nullopt);
    Bytes data(static_cast<std::size_t>(end - offset));
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t got = ::pread(fd, data.data() + done, data.size() - done,
                                    offset + static_cast<std::int64_t>(done));
        if (got < 0 && errno == EINTR) continue;
        // An object that shrank meanwhile ends early: the image is incomplete.
        if (got <= 0) return finish(std::nullopt);
        done += static_cast<std::size_t>(got);
    }
    return finish(std::move(data));
}

Loaded loadKittySharedMemoryPayload(const KittyGraphicsControl& control, ByteView base64Payload) {
    constexpr std::string_view bad = "EINVAL: bad payload";
    auto decoded = decodeKittyBase64(base64Payload, static_cast<std::size_t>(maxData));
    if (!decoded || decoded->empty() || !isUsableName(*decoded)) return {std::nullopt, bad};
    auto expected = kittyExpectedDataSize(control);
    // For raw pixels a missing expected size means that the sides are out of range, so the
    // transmission fails before the object is opened. A PNG carries its own size and may go on
    // without one.
    if (control.format != 100 && !expected) return {std::nullopt, bad};
    auto data = readKittySharedMemory(std::string(asText(*decoded)), expected, control.dataOffset,
                                      control.dataSize);
    if (!data) return {std::nullopt, bad};
    auto inflated = decompressKittyData(std::move(*data), control.compression);
    if (!inflated) return {std::nullopt, bad};
    auto payload = decodeKittyPayloadData(control, std::move(*inflated));
    if (!payload) return {std::nullopt, bad};
    return {std::move(payload), std::nullopt};
}

// Chooses the loader by medium. The payload holds the image itself only for 'd'; for the others it
// is a path or an object's name, encoded in base64 like the data.
Loaded loadKittyPayload(const KittyGraphicsControl& control, ByteView base64Payload) {
    switch (control.transmission) {
        case 'd': {
            auto payload = decodeKittyPayload(control, base64Payload);
            if (!payload) return {std::nullopt, "EINVAL: bad payload"};
            return {std::move(payload), std::nullopt};
        }
        case 'f':
            return loadKittyFilePayload(control, base64Payload, false);
        case 't':
            return loadKittyFilePayload(control, base64Payload, true);
        case 's':
            return loadKittySharedMemoryPayload(control, base64Payload);
        default:
            return {std::nullopt, "ENOTSUP: unsupported transmission"};
    }
}

// Counts the bytes in the form they are held: a PNG by its encoded size, raw pixels by 4 bytes
// each. The store's budget is therefore about memory held, not about picture size.
std::int64_t payloadByteSize(const KittyGraphicsPayload& payload) {
    return std::visit([](const auto& p) { return static_cast<std::int64_t>(p.bytes.size()); },
                      payload);
}

// A stored image that something uses changed or went: placeholder cells may show it, and their
// cells do not change, so the screen is marked for redrawing as a whole.
void markImageChange(Terminal& terminal, std::uint32_t imageId) {
    if (terminal.kittyGraphicsState.uses->inUse(imageId)) terminal.updateFullScreen();
}

// Takes the image out of the store with its numbers; its payload is handed back.
std::optional<KittyGraphicsPayload> removeKittyImage(Terminal& terminal, std::uint32_t imageId) {
    auto& state = terminal.kittyGraphicsState;
    auto found = state.imagesById.find(imageId);
    if (found == state.imagesById.end()) return std::nullopt;
    state.totalImageBytes =
        std::max<std::int64_t>(0, state.totalImageBytes - found->second.byteSize);
    markImageChange(terminal, imageId);
    state.uses->removed(imageId);
    // Moved out before the entry is erased, so that a caller can still display an image that was
    // evicted the moment it was stored.
    KittyGraphicsPayload payload = std::move(found->second.payload);
    state.imagesById.erase(found);
    if (auto numbers = state.numbersByImage.find(imageId); numbers != state.numbersByImage.end()) {
        // A number may meanwhile name a newer image. It is erased only while it still points to
        // this one, or the newer image would lose its number.
        for (std::uint32_t number : numbers->second) {
            if (auto named = state.imageNumbers.find(number);
                named != state.imageNumbers.end() && named->second == imageId)
                state.imageNumbers.erase(named);
        }
        state.numbersByImage.erase(numbers);
    }
    return payload;
}

// Either limit alone is enough: too many bytes or too many images. Being exactly at a limit is
// still allowed.
bool overLimit(const KittyGraphicsState& state, std::int64_t budget) {
    return state.totalImageBytes > budget ||
           state.imagesById.size() > KittyGraphicsState::maxImages;
}

// The stored images that the screen shows: the placements on its rows, and the images its
// placeholder cells name.
std::unordered_set<std::uint32_t> kittyImagesOnScreen(Terminal& terminal) {
    std::unordered_set<std::uint32_t> shown;
    Buffer& buffer = terminal.buffer();
    auto& lines = buffer.lines();
    for (std::int64_t row = 0; row < terminal.rows(); ++row) {
        // Starts at yDisp, the first line displayed, so a view scrolled back protects the images
        // the user is looking at rather than those at the bottom.
        const std::int64_t index = buffer.yDisp() + row;
        if (index < 0 || index >= lines.count()) break;
        const BufferLine& line = lines[index];
        for (const auto& image : line.images())
            if (auto* placement = image->asKittyPlacement(); placement && placement->kittyImageId)
                shown.insert(*placement->kittyImageId);
        std::optional<KittyPlaceholderCell> previous;
        Attribute previousAttribute;
        for (std::int64_t col = 0; col < line.count(); ++col) {
            const CharData& cell = line[col];
            // The comparison of codes comes first because it is cheap and rules out ordinary
            // cells; only codes from firstCode on have their text looked up. A cell that is no
            // placeholder also ends the run, so the next one can't take over values from across
            // the gap.
            if (cell.code < GraphemeTable::firstCode ||
                terminal.character(cell.code).front() != KittyPlaceholder::character) {
                previous.reset();
                continue;
            }
            const Attribute& attribute = buffer.attributeOf(cell);
            // A placeholder may leave out parts that follow from its left neighbour, so the
            // decoder is given the previous cell and its attribute, but only while the run is
            // unbroken.
            previous =
                KittyPlaceholderDecoder::decode(terminal.character(cell.code), attribute, row, col,
                                                previous, previous ? &previousAttribute : nullptr);
            previousAttribute = attribute;
            if (previous) shown.insert(previous->imageId);
        }
    }
    return shown;
}

// Evicts the least recently used images, those nothing uses first and those the screen shows
// last, until the store is within its limits. The image just stored goes only when it alone is
// more than the budget: then its payload comes back.
std::optional<KittyGraphicsPayload> enforceKittyImageCacheLimit(Terminal& terminal,
                                                                std::uint32_t stored) {
    auto& state = terminal.kittyGraphicsState;
    const std::int64_t budget = kittyBudget(terminal);
    std::optional<KittyGraphicsPayload> evicted;
    if (!overLimit(state, budget)) return evicted;
    // An image that can't fit by itself is removed first. With a budget of 100, 60 bytes stored
    // and a new image of 150, only the new one goes; otherwise the others would be evicted for
    // nothing.
    if (auto image = state.imagesById.find(stored);
        image != state.imagesById.end() && image->second.byteSize > budget)
        evicted = removeKittyImage(terminal, stored);
    // Each pass removes one image from the store and from the order of eviction, so the next call
    // offers another id. The loop ends when the limits are met or only the spared image is left
    // among the unused.
    while (overLimit(state, budget)) {
        const std::optional<std::uint32_t> id = state.uses->nextUnusedEviction(stored);
        if (!id) break;
        removeKittyImage(terminal, *id);
    }
    // The screen is looked over only when images in use have to go.
    if (!overLimit(state, budget)) return evicted;
    const std::unordered_set<std::uint32_t> shown = kittyImagesOnScreen(terminal);
    while (overLimit(state, budget)) {
        const std::optional<std::uint32_t> id = state.uses->nextUsedEviction(stored, shown);
        if (!id) break;
        removeKittyImage(terminal, *id);
    }
    return evicted;
}

// Stores the image under `imageId`; when the limits evict it at once, its payload comes back.
std::optional<KittyGraphicsPayload> storeKittyImage(Terminal& terminal,
                                                    KittyGraphicsPayload payload,
                                                    std::uint32_t imageId,
                                                    std::optional<std::uint32_t> imageNumber) {
    auto& state = terminal.kittyGraphicsState;
    KittyGraphicsImage image{std::move(payload), 0, state.nextImageAccessTick++,
                             state.nextStoreSerial++};
    // Measured on the image, because `payload` has been moved into it and no longer holds the
    // bytes.
    image.byteSize = payloadByteSize(image.payload);
    // Replacing an image takes its old bytes off the account before the new ones are added. Its
    // entry in the order of eviction is kept and only gets the new tick from stored(), and its
    // uses and numbers go on naming the id.
    if (auto old = state.imagesById.find(imageId); old != state.imagesById.end()) {
        state.totalImageBytes =
            std::max<std::int64_t>(0, state.totalImageBytes - old->second.byteSize);
        // Placeholder cells of the id show the new picture.
        markImageChange(terminal, imageId);
        state.imagesById.erase(old);
    }
    state.totalImageBytes += image.byteSize;
    // The tick is read here, before the image is moved into the map.
    state.uses->stored(imageId, image.lastAccessTick);
    state.imagesById.emplace(imageId, std::move(image));
    if (imageNumber) {
        // A number names one image, the latest stored with it. When it passes to another id, it is
        // also taken off the earlier image's list, which keeps the two maps in agreement.
        auto [named, added] = state.imageNumbers.try_emplace(*imageNumber, imageId);
        if (!added && named->second != imageId) {
            if (auto earlier = state.numbersByImage.find(named->second);
                earlier != state.numbersByImage.end())
                std::erase(earlier->second, *imageNumber);
            named->second = imageId;
        }
        auto& numbers = state.numbersByImage[imageId];
        if (std::find(numbers.begin(), numbers.end(), *imageNumber) == numbers.end())
            numbers.push_back(*imageNumber);
    }
    return enforceKittyImageCacheLimit(terminal, imageId);
}

void handleKittyTransmitPayload(Terminal& terminal, const KittyGraphicsControl& control,
                                KittyGraphicsPayload payload, bool display) {
    auto& state = terminal.kittyGraphicsState;
    std::optional<std::uint32_t> imageId;
    std::optional<std::uint32_t> imageNumber;
    if (control.imageNumber) {
        imageNumber = control.imageNumber;
        // An image sent with a number gets the next free-running id. The counter skips 0 and goes
        // from 0xFFFFFFFF back to 1.
        imageId = state.nextImageId == 0 ? 1 : state.nextImageId;
        state.nextImageId = *imageId == 0xFFFF'FFFFu ? 1 : *imageId + 1;
    } else if (control.imageId) {
        imageId = control.imageId;
    }
    // With neither an id nor a number nothing could refer to the image later, so it is displayed
    // at most, never stored.
    if (!imageId) {
        if (display) displayKittyImage(terminal, payload, control, std::nullopt, std::nullopt);
        return;
    }
    if (!display) {
        storeKittyImage(terminal, std::move(payload), *imageId, imageNumber);
        sendKittyOk(terminal, control, imageId, imageNumber, control.placementId);
        return;
    }
    // "T" displays what it received even when the store evicts it at once: the evicted
    // payload comes back from the store rather than a copy being kept aside.
    const std::optional<KittyGraphicsPayload> evicted =
        storeKittyImage(terminal, std::move(payload), *imageId, imageNumber);
    // If nothing came back, the image is still in the store, since eviction spares the id just
    // stored, and at() finds it. The pointer then leads into the store and is valid only until
    // that entry is removed or replaced.
    const KittyGraphicsPayload* shown =
        evicted ? &*evicted : &state.imagesById.at(*imageId).payload;
    if (displayKittyImage(terminal, *shown, control, imageId, imageNumber))
        sendKittyOk(terminal, control, imageId, imageNumber, control.placementId);
}

}  // namespace

void handleKittyTransmit(Terminal& terminal, const KittyGraphicsControl& control,
                         ByteView base64Payload, bool display) {
    if (control.imageId && control.imageNumber) {
        sendKittyError(terminal, control, "EINVAL: i and I are mutually exclusive");
        return;
    }
    // Everything is loaded and checked before the store is touched, so a failed transmission
    // leaves an earlier image of the same id in place.
    auto loaded = loadKittyPayload(control, base64Payload);
    if (!loaded.payload) {
        sendKittyError(terminal, control, loaded.error.value_or("EINVAL: bad payload"));
        return;
    }
    handleKittyTransmitPayload(terminal, control, std::move(*loaded.payload), display);
}

// For data whose base64 was decoded beforehand; an empty optional stands for a failure there and
// is answered like other bad data. The medium is not looked at, so the bytes are taken as the
// image itself.
void handleDecodedKittyTransmit(Terminal& terminal, const KittyGraphicsControl& control,
                                std::optional<Bytes> decoded, bool display) {
    if (control.imageId && control.imageNumber) {
        sendKittyError(terminal, control, "EINVAL: i and I are mutually exclusive");
        return;
    }
    std::optional<KittyGraphicsPayload> payload;
    if (decoded) payload = decodeKittyPayloadBytes(control, std::move(*decoded));
    if (!payload) {
        sendKittyError(terminal, control, "EINVAL: bad payload");
        return;
    }
    handleKittyTransmitPayload(terminal, control, std::move(*payload), display);
}

// Marks the image as the most recently used, in its own record and in the order of eviction, which
// must carry the same tick. Null means the id isn't stored. The pointer must not be kept past a
// removal or replacement of the image.
const KittyGraphicsImage* updateKittyImageAccess(Terminal& terminal, std::uint32_t imageId) {
    auto& state = terminal.kittyGraphicsState;
    auto found = state.imagesById.find(imageId);
    if (found == state.imagesById.end()) return nullptr;
    found->second.lastAccessTick = state.nextImageAccessTick++;
    state.uses->stored(imageId, found->second.lastAccessTick);
    return &found->second;
}

void cleanupUnusedKittyImages(Terminal& terminal) {
    // The loop runs over the copy that unused() returns, since each removal changes the order
    // itself.
    for (std::uint32_t id : terminal.kittyGraphicsState.uses->unused())
        removeKittyImage(terminal, id);
}

}  // namespace corvane::termloom::detail
