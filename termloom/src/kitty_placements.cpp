// Kitty placements: the put action and the display half of transmit-and-display, virtual
// placements for Unicode placeholders, origins relative to a parent placement and the chains
// they form, the cursor after a placement, the delete action with its modes, and the clearing
// of placements when the screen is erased, switched or reset.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "kitty_internal.hpp"

namespace corvane::termloom {

namespace {

using detail::KittyKeySet;
using detail::kittySlice;
using Position2 = std::pair<std::int64_t, std::int64_t>;  // (row, col)
using PositionMap = std::unordered_map<KittyPlacementKey, Position2, KittyPlacementKeyHash>;

// Shared by several limits: an origin that overflows, an origin row off the screen, and a full
// record table.
constexpr std::string_view outOfRange = "EINVAL: placement out of range";

// Placeholder cells show a virtual placement of the current screen, and no cell changes when
// the placement comes or goes: the screen is marked for redrawing as a whole.
void markVirtualPlacementChange(Terminal& terminal, const KittyPlacementRecord& record) {
    if (record.isVirtual && record.isAlternateBuffer == terminal.isCurrentBufferAlternate())
        terminal.updateFullScreen();
}

// A returned size has both sides at least 1. Callers rely on this when they divide by a side or
// subtract one from it.
std::optional<CellPixelSize> cellSize(Terminal& terminal) {
    auto delegate = terminal.delegate();
    if (!delegate) return std::nullopt;
    auto size = delegate->cellSizeInPixels(terminal);
    // A cell with a zero side is no cell size at all.
    if (!size || size->width <= 0 || size->height <= 0) return std::nullopt;
    return size;
}

// Offsets and sizes come from the control data and can be huge, and signed overflow is undefined.
// Each caller chooses its own fallback for none: an error, a line of -1, or INT64_MAX.
std::optional<std::int64_t> checkedAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
    return sum;
}

// Maps each placement that has slices in this buffer to the line index of its topmost slice and
// that slice's column. Lines are counted from the start of the buffer, not from the top of the
// screen.
PositionMap collectKittyPlacementPositions(Buffer& buffer) {
    PositionMap positions;
    if (!buffer.hasAnyImages()) return positions;
    auto& lines = buffer.lines();
    for (std::int64_t i = 0; i < lines.count(); ++i) {
        const auto& line = lines.peek(i);
        if (!line || !line->hasImages()) continue;
        for (const auto& image : line->images()) {
            auto* slice = kittySlice(*image);
            if (slice == nullptr) continue;
            if (auto key = slice->kittyKey()) positions.try_emplace(*key, i, image->col);
        }
    }
    return positions;
}

// Resolves placements along their parent chains without recursion; a pass shares its memo of
// results and of keys that cannot be resolved (a missing record, the other screen, a cycle).
class ChainResolver {
  public:
    // `followSlices`: a normal placement whose slices all left the buffer cannot be followed
    // (its record still names the row where it was last seen).
    ChainResolver(Terminal& terminal, const PositionMap& positions, bool followSlices)
        : records_(terminal.kittyGraphicsState.placementsByKey),
          positions_(positions),
          alternate_(terminal.isCurrentBufferAlternate()),
          followSlices_(followSlices) {}

    // Climbs from the key to a root, or to an ancestor already in the memo, collecting the records
    // on the way, and then walks back down adding each parent offset. With a root at row 10,
    // column 5 and a child offset of 2 rows and 3 columns, the child is at row 12, column 8.
    std::optional<Position2> resolve(KittyPlacementKey key) {
        std::vector<const KittyPlacementRecord*> path;
        std::optional<Position2> parent;
        KittyPlacementKey at = key;
        while (true) {
            // If the key itself is in the memo, the path is still empty, the second loop does
            // nothing and the stored position is returned.
            if (auto hit = resolved_.find(at); hit != resolved_.end()) {
                parent = hit->second;
                break;
            }
            // A key met again while it is still in visiting_ closes a cycle: with A under B and B
            // under A, the third step finds A there and the whole path fails.
            auto found = records_.find(at);
            if (failed_.contains(at) || found == records_.end() ||
                found->second.isAlternateBuffer != alternate_ || visiting_.contains(at))
                return fail(path);
            const KittyPlacementRecord& record = found->second;
            // Virtual placements are exempt because they have a record but no slices; their
            // position is the one in the record.
            if (followSlices_ && !record.isVirtual && !positions_.contains(at)) return fail(path);
            visiting_.insert(at);
            path.push_back(&record);
            // At a root the parent position stays empty. That is fine below, where it is read just
            // for records that have a parent, and those come after their parent has been resolved.
            if (!record.hasParent()) break;
            at = {*record.parentImageId, *record.parentPlacementId};
        }
        // The path was collected from child to root, so it is walked in reverse to have each
        // parent's position ready before its child needs it.
        for (auto step = path.rbegin(); step != path.rend(); ++step) {
            const KittyPlacementRecord& record = **step;
            Position2 position = start(record);
            if (record.hasParent()) {
                auto row = checkedAdd(parent->first, record.parentOffsetV);
                auto col = checkedAdd(parent->second, record.parentOffsetH);
                // This also puts ancestors finished earlier in this loop into failed_. Their
                // results still stand, because the lookup in resolved_ comes before the one in
                // failed_.
                if (!row || !col) return fail(path);
                position = {*row, *col};
            }
            // Each finished key leaves visiting_, as it does in fail(). A key left behind would
            // look like a cycle to the next call on the same resolver.
            const KittyPlacementKey stepKey{record.imageId, record.placementId};
            visiting_.erase(stepKey);
            resolved_[stepKey] = position;
            parent = position;
        }
        return parent;
    }

  private:
    // Slices move along with their lines, so their position is preferred to the record's, which is
    // used for virtual placements and for normal ones without a slice in the buffer.
    Position2 start(const KittyPlacementRecord& record) const {
        if (!record.isVirtual)
            if (auto found = positions_.find({record.imageId, record.placementId});
                found != positions_.end())
                return found->second;
        return {record.row, record.col};
    }
    // Everything on the path depends on the link that could not be resolved, so all of it is
    // marked and later lookups stop at once.
    std::optional<Position2> fail(const std::vector<const KittyPlacementRecord*>& path) {
        for (const auto* record : path) {
            visiting_.erase({record->imageId, record->placementId});
            failed_.insert({record->imageId, record->placementId});
        }
        return std::nullopt;
    }

    // The resolver keeps references, so records and positions must outlive it, and its memo is
    // good for one pass: positions that change later are not noticed.
    const KittyPlacementRecords& records_;
    const PositionMap& positions_;
    bool alternate_;
    bool followSlices_;
    PositionMap resolved_;
    KittyKeySet visiting_;
    KittyKeySet failed_;
};

// Has three states: all empty for a placement at the cursor, col and row set together with
// isRelative, or error set. The row is a buffer line, not a screen row. The error is a view, so
// its text must outlive the origin; string literals do.
struct Origin {
    std::optional<std::int64_t> col;
    std::optional<std::int64_t> row;
    bool isRelative = false;
    std::optional<std::string_view> error;
};

Origin originError(std::string_view message) {
    Origin origin;
    origin.error = message;
    return origin;
}

Origin resolveKittyPlacementOrigin(Terminal& terminal, const KittyGraphicsControl& control) {
    if (!control.parentImageId || !control.parentPlacementId) return {};
    const KittyPlacementKey parent{*control.parentImageId, *control.parentPlacementId};
    auto& records = terminal.kittyGraphicsState.placementsByKey;
    auto found = records.find(parent);
    if (found == records.end()) return originError("ENOPARENT: parent placement not found");
    if (found->second.isAlternateBuffer != terminal.isCurrentBufferAlternate())
        return originError("ENOPARENT: parent placement not in current buffer");
    const PositionMap positions = collectKittyPlacementPositions(terminal.buffer());
    // Passing false accepts a parent whose slices have all left the buffer and uses the position
    // in its record.
    ChainResolver resolver(terminal, positions, false);
    auto position = resolver.resolve(parent);
    // The parent's own record was found above, so failure here comes from further up: a missing
    // ancestor, one on the other screen, a cycle or an overflow.
    if (!position) return originError("ENOPARENT: parent placement not found");
    auto col = checkedAdd(position->second, control.offsetH);
    auto row = checkedAdd(position->first, control.offsetV);
    if (!col || !row) return originError(outOfRange);
    return {col, row, true, std::nullopt};
}

void moveKittyPlacementImages(Buffer& buffer, KittyPlacementKey key, std::int64_t deltaRow,
                              std::int64_t newTopRow, std::int64_t newLeftCol) {
    struct Taken {
        std::shared_ptr<TerminalImage> image;
        std::int64_t target;
    };
    std::vector<Taken> taken;
    auto& lines = buffer.lines();
    for (std::int64_t i = 0; i < lines.count(); ++i) {
        const auto& line = lines.peek(i);
        if (!line || !line->hasImages()) continue;
        // These copies of the shared pointers keep the images alive while the line drops its own.
        std::vector<std::shared_ptr<TerminalImage>> mine;
        for (const auto& image : line->images()) {
            auto* slice = kittySlice(*image);
            if (slice != nullptr && slice->kittyKey() == key) mine.push_back(image);
        }
        if (mine.empty()) continue;
        buffer.removeImagesFromLine(i, [&](TerminalImage& image) {
            auto* slice = kittySlice(image);
            return slice != nullptr && slice->kittyKey() == key;
        });
        for (auto& image : mine) {
            // An overflowing target becomes -1, which the second pass discards like any other line
            // outside the buffer.
            auto target = checkedAdd(i, deltaRow);
            taken.push_back({std::move(image), target.value_or(-1)});
        }
    }
    for (auto& [image, target] : taken) {
        // A slice that would land outside the buffer is dropped while the others stay, so a
        // placement can lose its upper or lower part here.
        if (target < 0 || target >= lines.count()) continue;
        auto* slice = image->asKittyPlacement();
        // kittyRow and kittyCol name the origin of the whole placement and are equal on its
        // slices, so they take the new top row and not this slice's own line. The delete modes
        // compare against them.
        image->col = newLeftCol;
        slice->kittyCol = newLeftCol;
        slice->kittyRow = newTopRow;
        buffer.attachImage(std::move(image), target);
    }
}

// ---- removal machinery

using SliceTest = std::function<bool(const KittyPlacementImage&)>;
using RecordTest = std::function<bool(const KittyPlacementRecord&)>;

// Removes matching slices on lines first to last, both inclusive and clipped to the buffer, so
// INT64_MAX means the last line. Records are untouched; the returned keys let callers bring them
// into step. A slice without a key is removed but cannot be reported.
KittyKeySet removeKittyPlacements(Terminal& terminal, Buffer& buffer, std::int64_t first,
                                  std::int64_t last, const SliceTest& test) {
    KittyKeySet removed;
    if (!buffer.hasAnyImages()) return removed;
    first = std::max<std::int64_t>(first, 0);
    last = std::min(last, buffer.lines().count() - 1);
    std::int64_t lowest = INT64_MAX;
    std::int64_t highest = -1;
    for (std::int64_t i = first; i <= last; ++i) {
        const auto& line = buffer.lines().peek(i);
        if (!line || !line->hasImages()) continue;
        // The predicate also collects keys, since the slices are gone once the call returns.
        // Several slices of one placement leave a single key.
        const std::size_t count = buffer.removeImagesFromLine(i, [&](TerminalImage& image) {
            auto* slice = kittySlice(image);
            if (slice == nullptr || !test(*slice)) return false;
            if (auto key = slice->kittyKey()) removed.insert(*key);
            return true;
        });
        if (count > 0) {
            lowest = std::min(lowest, i);
            highest = std::max(highest, i);
        }
    }
    if (&buffer == &terminal.buffer() && highest >= 0) {
        const std::int64_t top = lowest - buffer.yBase();
        const std::int64_t bottom = highest - buffer.yBase();
        if (bottom >= 0 && top < terminal.rows()) {
            terminal.updateRange(std::max<std::int64_t>(0, top), false);
            terminal.updateRange(std::min(bottom, terminal.rows() - 1), false);
        }
    }
    return removed;
}

KittyKeySet removeKittyPlacementsEverywhere(Terminal& terminal, const SliceTest& test) {
    KittyKeySet removed =
        removeKittyPlacements(terminal, terminal.normalBuffer(), 0, INT64_MAX, test);
    removed.merge(removeKittyPlacements(terminal, terminal.altBuffer(), 0, INT64_MAX, test));
    return removed;
}

// Drops records without looking for their slices, so callers have to remove those too. The redraw
// mark is set before the erase, while the record still exists.
KittyKeySet removePlacementRecords(Terminal& terminal, const RecordTest& test) {
    KittyKeySet removed;
    auto& records = terminal.kittyGraphicsState.placementsByKey;
    for (auto it = records.begin(); it != records.end();) {
        if (test(it->second)) {
            removed.insert(it->first);
            markVirtualPlacementChange(terminal, it->second);
            it = records.erase(it);
        } else {
            ++it;
        }
    }
    return removed;
}

// Returning early on an empty set saves a scan of all lines in both buffers.
KittyKeySet removeKittyPlacementsByKey(Terminal& terminal, const KittyKeySet& keys) {
    if (keys.empty()) return {};
    return removeKittyPlacementsEverywhere(terminal, [&](const KittyPlacementImage& slice) {
        auto key = slice.kittyKey();
        return key && keys.contains(*key);
    });
}

// The three steps of every delete: slices, records, then the slices of removed records that
// lay outside the scanned lines.
void removeMatching(Terminal& terminal, const std::vector<Buffer*>& buffers, bool allLines,
                    const SliceTest& sliceTest, const RecordTest& recordTest) {
    KittyKeySet slices;
    for (Buffer* buffer : buffers) {
        std::int64_t first = 0;
        std::int64_t last = INT64_MAX;
        if (!allLines) {
            first = buffer->yBase();
            last = buffer->yBase() + terminal.rows() - 1;
        }
        slices.merge(removeKittyPlacements(terminal, *buffer, first, last, sliceTest));
    }
    // Records get a test of their own because a virtual placement has no slice that the first step
    // could have matched.
    const KittyKeySet records = removePlacementRecords(terminal, recordTest);
    KittyKeySet leftovers;
    for (const auto& key : records)
        if (!slices.contains(key)) leftovers.insert(key);
    removeKittyPlacementsByKey(terminal, leftovers);
}

// The last column and line a rectangle covers, at least one cell.
std::int64_t lastOf(std::int64_t start, std::int64_t extent) {
    // An extent of 3 from column 5 ends at 7, and an extent of 0 ends at 5. Past the integer range
    // the end saturates, so the rectangle reaches to infinity instead of wrapping to a negative
    // end.
    return checkedAdd(start, std::max<std::int64_t>(1, extent) - 1).value_or(INT64_MAX);
}

// Both ends are inclusive. A virtual record made without columns or rows holds 0 there and so
// covers one cell in that direction.
bool covers(std::int64_t col, std::int64_t row, std::int64_t cols, std::int64_t rows,
            std::int64_t cellCol, std::int64_t cellRow) {
    return cellCol >= col && cellCol <= lastOf(col, cols) && cellRow >= row &&
           cellRow <= lastOf(row, rows);
}

}  // namespace

namespace detail {

// Takes the slices out of both buffers and then the record. The stored image data is not touched,
// so an image can be placed again right after its old placement is removed.
void removeKittyPlacement(Terminal& terminal, std::uint32_t imageId, std::uint32_t placementId) {
    KittyKeySet found =
        removeKittyPlacementsEverywhere(terminal, [&](const KittyPlacementImage& slice) {
            return slice.kittyImageId == imageId && slice.kittyPlacementId == placementId;
        });
    auto& records = terminal.kittyGraphicsState.placementsByKey;
    // The pair is added by hand so that the record goes even where no slice was found, as with a
    // virtual placement.
    found.insert({imageId, placementId});
    for (const auto& key : found) {
        if (auto record = records.find(key); record != records.end()) {
            markVirtualPlacementChange(terminal, record->second);
            records.erase(record);
        }
    }
}

// Looks the image up by number first and falls back to the id when the number is unknown or its
// image is gone. The reply names the id that was really used, and the number just when the lookup
// went through it.
void handleKittyPut(Terminal& terminal, const KittyGraphicsControl& control) {
    auto& state = terminal.kittyGraphicsState;
    const KittyGraphicsImage* image = nullptr;
    std::optional<std::uint32_t> imageId;
    std::optional<std::uint32_t> imageNumber;
    if (control.imageNumber) {
        if (auto mapped = state.imageNumbers.find(*control.imageNumber);
            mapped != state.imageNumbers.end()) {
            image = updateKittyImageAccess(terminal, mapped->second);
            if (image != nullptr) {
                imageId = mapped->second;
                imageNumber = control.imageNumber;
            }
        }
    }
    if (image == nullptr && control.imageId) {
        image = updateKittyImageAccess(terminal, *control.imageId);
        if (image != nullptr) imageId = control.imageId;
    }
    if (image == nullptr) {
        sendKittyError(terminal, control, "ENOENT: image not found");
        return;
    }
    // On failure displayKittyImage has already sent an error, so success is the one case still to
    // be answered here.
    if (displayKittyImage(terminal, image->payload, control, imageId, imageNumber))
        sendKittyOk(terminal, control, imageId, imageNumber, control.placementId);
}

namespace {

// Limits the offsets to the inside of one cell: with a cell 10 pixels wide, an offset of 12
// becomes 9 and a negative one 0. If the cell size is unknown, there is no upper limit.
std::pair<std::int64_t, std::int64_t> pixelOffsets(Terminal& terminal,
                                                   const KittyGraphicsControl& control) {
    if (control.pixelOffsetX <= 0 && control.pixelOffsetY <= 0) return {0, 0};
    std::int64_t x = std::max<std::int64_t>(0, control.pixelOffsetX);
    std::int64_t y = std::max<std::int64_t>(0, control.pixelOffsetY);
    if (auto cell = cellSize(terminal)) {
        x = std::min(x, cell->width - 1);
        y = std::min(y, cell->height - 1);
    }
    return {x, y};
}

// Whether recording `key` would take one record more than allowed.
bool placementsFull(Terminal& terminal, KittyPlacementKey key) {
    const auto& records = terminal.kittyGraphicsState.placementsByKey;
    // A key that is already recorded passes even at the limit, as storing it again adds no entry.
    return records.size() >= KittyGraphicsState::maxPlacements && !records.contains(key);
}

// Stores a record and draws nothing: no delegate call is made and the cursor stays put. The image
// appears through placeholder cells that name the same ids.
bool displayVirtual(Terminal& terminal, const KittyGraphicsControl& control,
                    std::optional<std::uint32_t> imageId) {
    // One parent id is enough to be refused here, whereas a normal placement needs both to become
    // relative.
    if (control.parentImageId || control.parentPlacementId) {
        sendKittyError(terminal, control, "EINVAL: virtual placement cannot refer to parent");
        return false;
    }
    // With no image id there is nothing placeholder cells could refer to, so no record is made,
    // but the request still counts as done.
    if (!imageId) return true;
    auto& state = terminal.kittyGraphicsState;
    std::uint32_t placementId = 0;
    if (control.placementId) {
        placementId = *control.placementId;
    } else {
        // Generated ids skip 0. A counter at 0, whether fresh or wrapped around, hands out 1 and
        // moves on to 2; a counter at 5 hands out 5 and moves on to 6.
        placementId = std::max<std::uint32_t>(1, state.nextPlacementId);
        state.nextPlacementId = state.nextPlacementId == 0 ? 2 : state.nextPlacementId + 1;
    }
    // Removal comes before the limit check so that replacing a placement frees its own slot and
    // works with a full table.
    removeKittyPlacement(terminal, *imageId, placementId);
    if (placementsFull(terminal, {*imageId, placementId})) {
        sendKittyError(terminal, control, outOfRange);
        return false;
    }
    Buffer& buffer = terminal.buffer();
    const auto [offsetX, offsetY] = pixelOffsets(terminal, control);
    KittyPlacementRecord record;
    record.imageId = *imageId;
    record.placementId = placementId;
    record.pixelOffsetX = offsetX;
    record.pixelOffsetY = offsetY;
    record.col = buffer.x();
    record.row = buffer.y() + buffer.yBase();
    record.cols = std::max<std::int64_t>(0, control.columns);
    record.rows = std::max<std::int64_t>(0, control.rows);
    record.zIndex = control.zIndex;
    record.isVirtual = true;
    record.isAlternateBuffer = terminal.isCurrentBufferAlternate();
    state.placementsByKey[{*imageId, placementId}] = record;
    markVirtualPlacementChange(terminal, record);
    return true;
}

// The placement's extent in cells for the cursor, or none when the engine leaves the cursor
// where the view put it.
std::optional<std::pair<std::int64_t, std::int64_t>> placementExtent(
    const KittyGraphicsControl& control, const KittyGraphicsPayload& payload,
    std::optional<CellPixelSize> cell, bool preserveAspectRatio, std::int64_t offsetX,
    std::int64_t offsetY) {
    // With both counts given, neither the cell size nor the image size is needed. This is the one
    // way to get an extent while the cell size is unknown.
    if (control.columns >= 1 && control.rows >= 1)
        return std::pair<std::int64_t, std::int64_t>{control.columns, control.rows};
    if (!cell) return std::nullopt;
    std::optional<std::pair<std::int64_t, std::int64_t>> size;
    if (const auto* rgba = std::get_if<KittyRgbaPayload>(&payload))
        size = std::pair{rgba->width, rgba->height};
    else
        size = detail::kittyPngSize(std::get<KittyPngPayload>(payload).bytes);
    if (!size || size->first <= 0 || size->second <= 0) return std::nullopt;
    const double imageWidth = static_cast<double>(size->first);
    const double imageHeight = static_cast<double>(size->second);
    double width = control.columns >= 1
                       ? static_cast<double>(control.columns) * static_cast<double>(cell->width)
                       : imageWidth;
    double height = control.rows >= 1
                        ? static_cast<double>(control.rows) * static_cast<double>(cell->height)
                        : imageHeight;
    // The side that was not requested follows the image's ratio. A 200 by 100 image in 10 columns
    // of 10 by 20 pixel cells is 100 wide and 50 high, giving 10 columns and 3 rows; with 2 rows
    // requested instead it is 40 high and 80 wide, giving 8 columns.
    if (preserveAspectRatio && control.columns > 0)
        height = width / (imageWidth / imageHeight);
    else if (preserveAspectRatio && control.rows >= 1)
        width = (imageWidth / imageHeight) * height;
    // The pixel offset is added before rounding up, since it can push the image into one more
    // cell: 100 pixels at offset 5 take 11 cells of 10. The negated comparison also catches NaN,
    // whose conversion to an integer is undefined.
    auto cells = [](double extent, std::int64_t offset, std::int64_t side) {
        const double count =
            std::ceil((extent + static_cast<double>(offset)) / static_cast<double>(side));
        // Sizes beyond any screen saturate; the cursor is clamped to the screen afterwards.
        if (!(count < 9.0e15)) return std::int64_t{9'000'000'000'000'000};
        return std::max<std::int64_t>(1, static_cast<std::int64_t>(count));
    };
    return std::pair{cells(width, offsetX, cell->width), cells(height, offsetY, cell->height)};
}

// Has three outcomes: a new payload, none with an error text, or none with the error left empty,
// which tells the caller to go on with its own payload.
std::optional<KittyGraphicsPayload> cropped(const KittyGraphicsPayload& payload,
                                            const KittyGraphicsControl& control,
                                            std::string_view& error) {
    std::optional<KittyRgbaPayload> decoded;
    const KittyRgbaPayload* source = std::get_if<KittyRgbaPayload>(&payload);
    // Cropping works on RGBA pixels, so a PNG is decoded first. The source pointer then refers to
    // the local decoded value, which has to live until the copy is done.
    if (source == nullptr) {
        decoded = decodeKittyPng(std::get<KittyPngPayload>(payload).bytes);
        if (!decoded) {
            error = "ENOTSUP: cannot crop png";
            return std::nullopt;
        }
        source = &*decoded;
    }
    const std::int64_t W = source->width;
    const std::int64_t H = source->height;
    // The start is clamped to the image and the size to what remains: in an image 100 wide, x 80
    // with width 50 leaves 20 pixels. A width or height of 0 or less means up to the edge.
    const std::int64_t x0 = std::max<std::int64_t>(0, std::min(W, control.cropX));
    const std::int64_t y0 = std::max<std::int64_t>(0, std::min(H, control.cropY));
    const std::int64_t width = control.cropWidth > 0 ? std::min(W - x0, control.cropWidth) : W - x0;
    const std::int64_t height =
        control.cropHeight > 0 ? std::min(H - y0, control.cropHeight) : H - y0;
    // The requested area is the whole image. A PNG decoded for the check is handed on as RGBA, so
    // that it need not be decoded again.
    if (control.cropX <= 0 && control.cropY <= 0 && width == W && height == H) {
        if (decoded) return KittyGraphicsPayload{std::move(*decoded)};
        return std::nullopt;  // nothing cut: the caller keeps its payload
    }
    // Reached, for example, when the crop starts at or beyond the right or bottom edge, which
    // leaves no pixels.
    if (width <= 0 || height <= 0) {
        error = "EINVAL: bad crop";
        return std::nullopt;
    }
    // Pixels take four bytes. After the clamping, x0 + width is at most W and y0 + height at most
    // H, so each row copy stays within its source row. For W 100, x0 3 and y0 2 the first byte
    // copied is (2 * 100 + 3) * 4 = 812.
    KittyRgbaPayload out{Bytes(static_cast<std::size_t>(width * height * 4)), width, height};
    for (std::int64_t row = 0; row < height; ++row)
        std::copy_n(source->bytes.begin() + ((y0 + row) * W + x0) * 4, width * 4,
                    out.bytes.begin() + row * width * 4);
    return KittyGraphicsPayload{std::move(out)};
}

}  // namespace

// Returns false after sending an error itself and true otherwise, leaving the success reply to the
// caller. Origin and crop are checked before anything changes, so their errors leave an earlier
// placement with the same ids in place.
bool displayKittyImage(Terminal& terminal, const KittyGraphicsPayload& payload,
                       const KittyGraphicsControl& control, std::optional<std::uint32_t> imageId,
                       std::optional<std::uint32_t> imageNumber) {
    if (control.unicodePlaceholder == 1) return displayVirtual(terminal, control, imageId);

    // Counts below 1 leave the size to the image. Larger ones are cut to INT32_MAX before the
    // cast, which would otherwise change their value.
    const ImageSizeRequest widthRequest =
        control.columns < 1 ? ImageSizeRequest::automatic()
                            : ImageSizeRequest::cells(static_cast<int>(
                                  std::min<std::int64_t>(control.columns, INT32_MAX)));
    const ImageSizeRequest heightRequest =
        control.rows < 1 ? ImageSizeRequest::automatic()
                         : ImageSizeRequest::cells(
                               static_cast<int>(std::min<std::int64_t>(control.rows, INT32_MAX)));
    // The image is stretched when both columns and rows are given; with one or neither, its ratio
    // is kept.
    const bool preserveAspectRatio = !(control.columns != 0 && control.rows != 0);
    const bool cropWanted = control.cropX != 0 || control.cropY != 0 || control.cropWidth != 0 ||
                            control.cropHeight != 0;

    const Origin origin = resolveKittyPlacementOrigin(terminal, control);
    if (origin.error) {
        sendKittyError(terminal, control, *origin.error);
        return false;
    }
    std::optional<KittyGraphicsPayload> cut;
    if (cropWanted) {
        std::string_view error;
        cut = cropped(payload, control, error);
        if (!cut && !error.empty()) {
            sendKittyError(terminal, control, error);
            return false;
        }
    }
    // Refers either to the local cut or to the caller's payload, so cut must stay alive for as
    // long as shown is used.
    const KittyGraphicsPayload& shown = cut ? *cut : payload;
    const auto [offsetX, offsetY] = pixelOffsets(terminal, control);

    const std::optional<std::uint32_t> contextId = imageId ? imageId : control.imageId;
    std::optional<KittyPlacementKey> key;
    if (contextId && control.placementId) key = KittyPlacementKey{*contextId, *control.placementId};
    KittyPlacementContext context{contextId,
                                  imageNumber ? imageNumber : control.imageNumber,
                                  control.placementId,
                                  control.parentImageId,
                                  control.parentPlacementId,
                                  control.offsetH,
                                  control.offsetV,
                                  control.zIndex,
                                  widthRequest,
                                  heightRequest,
                                  preserveAspectRatio,
                                  control.cursorPolicy,
                                  origin.isRelative,
                                  offsetX,
                                  offsetY};

    Buffer& buffer = terminal.buffer();
    // Saved before a relative origin moves the cursor, so that it can be put back after drawing.
    const std::int64_t savedX = buffer.x();
    const std::int64_t savedY = buffer.y();
    // Displaying with ids already in use replaces that placement. This has to precede the limit
    // check, or a replacement would be refused when the table is full.
    if (imageId && control.placementId)
        removeKittyPlacement(terminal, *imageId, *control.placementId);
    if (key && placementsFull(terminal, *key)) {
        sendKittyError(terminal, control, outOfRange);
        return false;
    }
    if (origin.isRelative) {
        const std::int64_t row = *origin.row - buffer.yBase();
        // The cursor goes to that row, so it must be one of the screen's rows.
        if (row < 0 || row >= std::min(buffer.lines().count(), terminal.rows())) {
            sendKittyError(terminal, control, outOfRange);
            return false;
        }
        buffer.setY(row);
        buffer.setX(std::max<std::int64_t>(0, std::min(terminal.cols() - 1, *origin.col)));
    }
    // Read after the move for a relative origin. The row is kept as a buffer line because yBase
    // may have changed by the time the cursor is placed.
    const std::int64_t originCol = buffer.x();
    const std::int64_t originLine = buffer.y() + buffer.yBase();

    // The delegate calls take no ids, parent, z-index or offsets, so these are left on the
    // terminal while the calls run. No return lies between this line and the reset, so the context
    // cannot stay set by accident.
    terminal.kittyPlacementContext = context;
    if (auto delegate = terminal.delegate()) {
        // RGBA data is passed with its pixel dimensions alone, and the requested size travels in
        // the context. PNG bytes are passed with the size request as arguments too.
        if (const auto* rgba = std::get_if<KittyRgbaPayload>(&shown)) {
            delegate->createImageFromBitmap(terminal, rgba->bytes, static_cast<int>(rgba->width),
                                            static_cast<int>(rgba->height));
        } else {
            delegate->createImage(terminal, std::get<KittyPngPayload>(shown).bytes, widthRequest,
                                  heightRequest, preserveAspectRatio);
        }
    }

    // The delegate was handed the terminal, so the current buffer is looked up again instead of
    // being assumed unchanged.
    Buffer& after = terminal.buffer();
    if (origin.isRelative || control.cursorPolicy == 1) {
        if (savedX >= 0) after.setX(savedX);
        if (savedY >= 0) after.setY(savedY);
    } else {
        const auto cell = cellSize(terminal);
        const auto extent =
            placementExtent(control, shown, cell, preserveAspectRatio, offsetX, offsetY);
        if (extent && cell) {
            const std::int64_t col = checkedAdd(originCol, extent->first).value_or(INT64_MAX);
            const std::int64_t line = checkedAdd(originLine, extent->second).value_or(INT64_MAX);
            const std::int64_t row = line - after.yBase();
            if (col >= 0) after.setX(col);
            if (row >= 0) after.setY(row);
            terminal.restrictCursor(true);
        } else if (extent) {
            // Here the columns and rows were given but the cell size is unknown. The cursor
            // returns to the origin and steps down by index commands, so that reaching the bottom
            // margin scrolls the text.
            after.setX(originCol);
            after.setY(originLine - after.yBase());
            // Every index below the bottom margin scrolls; more than a screen's worth of rows
            // leaves the screen as blank as a screen's worth does.
            const std::int64_t steps =
                std::min<std::int64_t>(extent->second, terminal.rows() * 2 + 1);
            for (std::int64_t i = 0; i < steps; ++i)
                terminal.cmdIndex();
            after.setX(std::min<std::int64_t>(
                checkedAdd(originCol, extent->first).value_or(INT64_MAX), terminal.cols()));
            terminal.restrictCursor(true);
        }
    }
    // Cleared so that an image created later by other means does not pick up the ids of this
    // placement.
    terminal.kittyPlacementContext.reset();
    return true;
}

// The letter selects what is removed, and its upper-case form also runs the cleanup of unused
// images. Without a mode, 'a' applies. Errors are answered, but a successful delete sends no reply
// from here.
void handleKittyDelete(Terminal& terminal, const KittyGraphicsControl& control) {
    const char mode = control.deleteMode.value_or('a');
    const bool upper = std::toupper(static_cast<unsigned char>(mode)) == mode;
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(mode)));
    Buffer& current = terminal.buffer();
    Buffer* normal = &terminal.normalBuffer();
    Buffer* alternate = &terminal.altBuffer();
    const std::int64_t yBase = current.yBase();
    auto fail = [&](std::string_view message) { sendKittyError(terminal, control, message); };

    // Covers both screens. With a placement id just that placement of the image is removed, and
    // without one all of them are.
    auto byImage = [&](std::uint32_t id) {
        const auto p = control.placementId;
        removeMatching(
            terminal, {normal, alternate}, true,
            [&](const KittyPlacementImage& s) {
                return s.kittyImageId == id && (!p || s.kittyPlacementId == p);
            },
            [&](const KittyPlacementRecord& r) {
                return r.imageId == id && (!p || r.placementId == *p);
            });
    };
    // The row is a buffer line. Slices are compared by the rectangle of their whole placement, so
    // a hit on one cell removes the slices on all its lines, including those in the scrollback;
    // that is why all lines are scanned.
    auto atCell = [&](std::int64_t col, std::int64_t row, std::optional<std::int64_t> z) {
        removeMatching(
            terminal, {&current}, true,
            [&](const KittyPlacementImage& s) {
                return covers(s.kittyCol, s.kittyRow, s.kittyCols, s.kittyRows, col, row) &&
                       (!z || s.kittyZIndex == *z);
            },
            [&](const KittyPlacementRecord& r) {
                return covers(r.col, r.row, r.cols, r.rows, col, row) && (!z || r.zIndex == *z);
            });
    };

    switch (lower) {
        case 'a': {
            const std::int64_t cols = terminal.cols();
            const std::int64_t bottom = yBase + terminal.rows() - 1;
            removeMatching(
                terminal, {&current}, false, [](const KittyPlacementImage&) { return true; },
                [&](const KittyPlacementRecord& r) {
                    return r.col <= cols - 1 && lastOf(r.col, r.cols) >= 0 &&
                           lastOf(r.row, r.rows) >= yBase && r.row <= bottom;
                });
            break;
        }
        case 'i':
            if (!control.imageId) return fail("EINVAL: missing image id");
            byImage(*control.imageId);
            break;
        case 'n': {
            if (!control.imageNumber) return fail("EINVAL: missing image number");
            auto& numbers = terminal.kittyGraphicsState.imageNumbers;
            // A number that maps to no image removes nothing and is no error, unlike a missing
            // number.
            if (auto found = numbers.find(*control.imageNumber); found != numbers.end())
                byImage(found->second);
            break;
        }
        case 'c':
            atCell(current.x(), current.y() + yBase, std::nullopt);
            break;
        case 'p':
        case 'q': {
            // The crop fields serve as a cell position here, counted from 1, so 0 means not given.
            if (control.cropX <= 0 || control.cropY <= 0)
                return fail("EINVAL: missing cell position");
            auto row = checkedAdd(control.cropY - 1, yBase);
            // Mode 'q' also requires the z-index to match, while 'p' takes every placement at the
            // cell.
            atCell(control.cropX - 1, row.value_or(INT64_MAX),
                   lower == 'q' ? std::optional(control.zIndex) : std::nullopt);
            break;
        }
        case 'x': {
            if (control.cropX <= 0) return fail("EINVAL: missing column");
            // The column counts from 1 in the request and from 0 here. Rows are not compared, so
            // placements in the scrollback that cross this column go as well.
            const std::int64_t col = control.cropX - 1;
            removeMatching(
                terminal, {&current}, true,
                [&](const KittyPlacementImage& s) {
                    return col >= s.kittyCol && col <= lastOf(s.kittyCol, s.kittyCols);
                },
                [&](const KittyPlacementRecord& r) {
                    return col >= r.col && col <= lastOf(r.col, r.cols);
                });
            break;
        }
        case 'y': {
            if (control.cropY <= 0) return fail("EINVAL: missing row");
            // The row is relative to the visible screen, so yBase is added, while the columns play
            // no part in the match.
            const std::int64_t row = checkedAdd(control.cropY - 1, yBase).value_or(INT64_MAX);
            removeMatching(
                terminal, {&current}, true,
                [&](const KittyPlacementImage& s) {
                    return row >= s.kittyRow && row <= lastOf(s.kittyRow, s.kittyRows);
                },
                [&](const KittyPlacementRecord& r) {
                    return row >= r.row && row <= lastOf(r.row, r.rows);
                });
            break;
        }
        case 'z': {
            const std::int64_t z = control.zIndex;
            removeMatching(
                terminal, {normal, alternate}, true,
                [&](const KittyPlacementImage& s) { return s.kittyZIndex == z; },
                [&](const KittyPlacementRecord& r) { return r.zIndex == z; });
            break;
        }
        case 'r': {
            if (control.cropX <= 0 || control.cropY <= 0) return fail("EINVAL: missing id range");
            // Ids are 32-bit: larger bounds are limited to the largest id.
            const std::int64_t limit = 0xFFFF'FFFF;
            // The bounds may come in either order: 9 and 4 select ids 4 to 9. If both exceed the
            // limit, the range shrinks to the largest id alone.
            const std::int64_t low = std::min({control.cropX, control.cropY, limit});
            const std::int64_t high = std::min(std::max(control.cropX, control.cropY), limit);
            removeMatching(
                terminal, {normal, alternate}, true,
                [&](const KittyPlacementImage& s) {
                    // A slice without an image id matches no range.
                    return s.kittyImageId && *s.kittyImageId >= low && *s.kittyImageId <= high;
                },
                [&](const KittyPlacementRecord& r) {
                    return r.imageId >= low && r.imageId <= high;
                });
            break;
        }
        default:
            fail("EINVAL: unsupported delete");
            if (upper) cleanupUnusedKittyImages(terminal);
            return;
    }
    // Runs after the removals, since these decide which images have lost their last placement.
    if (upper) cleanupUnusedKittyImages(terminal);
}

}  // namespace detail

void Terminal::clearAllKittyImages() {
    for (Buffer* buffer : {buffer_, altBuffer_.get()}) {
        if (!buffer->hasAnyImages()) continue;
        // Lines are cleared outright, without the kittySlice test that the selective removals use.
        for (std::int64_t i = 0; i < buffer->lines().count(); ++i)
            buffer->clearImagesFromLine(i);
    }
    // Images, lookups, use counts and records are emptied together with the byte total. A total
    // left standing would go on counting images that are gone.
    auto& state = kittyGraphicsState;
    state.imagesById.clear();
    state.imageNumbers.clear();
    state.uses->removeAllStored();
    state.numbersByImage.clear();
    state.placementsByKey.clear();
    state.totalImageBytes = 0;
    state.nextImageAccessTick = 1;
    updateRange(buffer_->scrollTop());
    updateRange(buffer_->scrollBottom());
}

// Slices are chosen by the buffer and records by the flag, so the two arguments have to describe
// the same screen. The image cleanup follows once both are gone.
void Terminal::clearKittyImages(Buffer& buffer, bool isAlternateBuffer) {
    removeMatching(
        *this, {&buffer}, true, [](const KittyPlacementImage&) { return true; },
        [&](const KittyPlacementRecord& r) { return r.isAlternateBuffer == isAlternateBuffer; });
    detail::cleanupUnusedKittyImages(*this);
}

// Runs in two rounds: records of normal placements first take over the position of their slices,
// and then relative placements are moved to where their parents now put them. Both loops change
// values but never add or erase a record, which keeps the iteration valid.
void Terminal::updateKittyRelativePlacementsForCurrentBuffer() {
    auto& records = kittyGraphicsState.placementsByKey;
    if (records.empty()) return;
    const bool alternate = isCurrentBufferAlternate();
    const PositionMap positions = collectKittyPlacementPositions(*buffer_);
    for (auto& [key, record] : records) {
        if (record.isAlternateBuffer != alternate || record.isVirtual) continue;
        // A placement with no slices left keeps the position where it was last seen.
        if (auto found = positions.find(key); found != positions.end()) {
            record.row = found->second.first;
            record.col = found->second.second;
        }
    }
    // Passing true makes a chain fail when a normal placement in it has no slices left, so
    // children of such a parent stay where they are.
    ChainResolver resolver(*this, positions, true);
    for (auto& [key, record] : records) {
        if (record.isAlternateBuffer != alternate || !record.hasParent()) continue;
        // The order of records does not matter. A child's position is computed from its root and
        // the offsets, not from its own slices, and roots are not moved here, so the positions
        // collected above stay good while slices move.
        auto resolved = resolver.resolve(key);
        if (!resolved) continue;
        Position2 present{record.row, record.col};
        if (auto found = positions.find(key); found != positions.end()) present = found->second;
        if (present != *resolved)
            moveKittyPlacementImages(*buffer_, key, resolved->first - present.first,
                                     resolved->first, resolved->second);
        // Keeps the record level with the slices, because the delete modes compare records against
        // cells too.
        record.row = resolved->first;
        record.col = resolved->second;
    }
}

}  // namespace corvane::termloom
