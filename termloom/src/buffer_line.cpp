/*
 * Holds the cells of one terminal row and changes them in place: writing, shifting, clearing,
 * copying between rows, and saving to and restoring from checkpoints. Cells from blankFrom_ on are
 * known to equal blankCell_, so clear() can skip them; for that to hold, code that stores cells
 * reports the end of what it touched through wrote() or sets blankFrom_ itself. Changes to cells
 * or marks are followed by bump(). The storage may be longer than dataSize_, the row's visible
 * width. Semantic marks travel with the cells they stand on, so shifts, resizes and range copies
 * adjust both.
 */
#include "corvane/termloom/buffer_line.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "checkpoint_cells.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/checkpoint_archive.hpp"
#include "diagnostics.hpp"

namespace corvane::termloom {

namespace {
constexpr std::string_view outOfRangeMessage =
    "BufferLine: You passed an index out of range, adjusting to prevent crash, but you should "
    "debug";

// Moves cells within one array; the ranges may overlap.
void moveCells(CharData* cells, std::int64_t from, std::int64_t to, std::int64_t n) {
    // Covers a shift that leaves nothing to move; a negative count would turn into a huge size_t
    // in the memmove.
    if (n <= 0) return;
    std::memmove(static_cast<void*>(cells + to), cells + from,
                 static_cast<std::size_t>(n) * sizeof(CharData));
}
// Sets n cells to one value: four 12-byte cells are three 16-byte words, kept in registers and
// stored whole, sixteen cells a step while they last (clearing rows dominates scrolling).
static_assert(sizeof(CharData) == 12);
// Runs in three stages, so a count of 23 is one step of sixteen, one of four and three single
// cells. A zero or negative n enters no loop. The words repeat after 48 bytes, which is four
// cells, so each vector stage ends on a cell boundary and the next can take over at i.
void fillCells(CharData* cells, std::int64_t n, const CharData& value) {
    // The cell's three 32-bit words x y z, repeated: x y z x | y z x y | z x y z. Built in
    // registers: a copy through memory would stall on reading back narrower stores.
    using Word = std::uint32_t __attribute__((vector_size(16)));
    std::uint32_t x;
    std::uint32_t y;
    std::uint32_t z;
    std::memcpy(&x, reinterpret_cast<const unsigned char*>(&value), 4);
    std::memcpy(&y, reinterpret_cast<const unsigned char*>(&value) + 4, 4);
    std::memcpy(&z, reinterpret_cast<const unsigned char*>(&value) + 8, 4);
    const Word words[3] = {Word{x, y, z, x}, Word{y, z, x, y}, Word{z, x, y, z}};
    auto* out = reinterpret_cast<unsigned char*>(cells);
    const auto storeFour = [&](unsigned char* to) {
        std::memcpy(to, &words[0], 16);
        std::memcpy(to + 16, &words[1], 16);
        std::memcpy(to + 32, &words[2], 16);
    };
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16, out += 4 * sizeof words) {
        storeFour(out);
        storeFour(out + sizeof words);
        storeFour(out + 2 * sizeof words);
        storeFour(out + 3 * sizeof words);
    }
    for (; i + 4 <= n; i += 4, out += sizeof words)
        storeFour(out);
    for (; i < n; ++i)
        cells[i] = value;
}
}  // namespace

// A negative cols gives an empty row. blankCell_ and fillCharacter_ take the same value as the
// cells, so a later clear() compares against what the storage really holds.
BufferLine::BufferLine(std::int64_t cols, std::optional<CharData> fillData, bool isWrapped,
                       BidiPresentationState bidiState)
    : isWrapped_(isWrapped),
      bidiState_(bidiState),
      cells_(static_cast<std::size_t>(std::max<std::int64_t>(cols, 0)),
             fillData.value_or(CharData::Null)),
      dataSize_(std::max<std::int64_t>(cols, 0)),
      blankCell_(fillData.value_or(CharData::Null)),
      fillCharacter_(fillData.value_or(CharData::Null)) {}

// Copies just the visible cells, so spare storage in the source is not carried over. blankFrom_ is
// set to the full width because blankCell_ is not copied: nothing in the new row may be assumed
// blank until it has been cleared or filled. The images are shared pointers, so both rows refer to
// the same image objects.
BufferLine BufferLine::copyOf(const BufferLine& other) {
    BufferLine line;
    line.cells_.assign(other.cells_.begin(), other.cells_.begin() + other.dataSize_);
    line.dataSize_ = other.dataSize_;
    line.blankFrom_ = other.dataSize_;
    line.isWrapped_ = other.isWrapped_;
    line.bidiState_ = other.bidiState_;
    line.renderMode = other.renderMode;
    line.semanticMarks_ = other.semanticMarks_;
    line.semanticHardContinuationGroup = other.semanticHardContinuationGroup;
    line.images_ = other.images_;
    line.fillCharacter_ = other.fillCharacter_;
    return line;
}

// An index outside the row is reported and then moved to the nearest edge: in a row of 80, column
// 85 writes column 79 and column -3 writes column 0.
void BufferLine::storeCell(std::int64_t col, const CharData& cell) {
    if (col < 0 || col >= dataSize_) {
        diagnostics::programmingError(outOfRangeMessage);
        col = col < 0 ? 0 : dataSize_ - 1;
    }
    cells_[static_cast<std::size_t>(col)] = cell;
    wrote(col + 1);
}

bool BufferLine::hasAnyContent() const {
    for (std::int64_t i = 0; i < dataSize_; ++i) {
        if (!cells_[static_cast<std::size_t>(i)].isBlank()) return true;
    }
    return false;
}

// The length runs to the end of the last character, not to its first cell: a wide character at
// column 5 gives 5 + 2 = 7. A cell whose code is 0 counts as empty whatever its attribute, so a
// coloured but textless tail is trimmed away. A row without text gives 0.
std::int64_t BufferLine::getTrimmedLength() const {
    for (std::int64_t i = dataSize_ - 1; i >= 0; --i) {
        const CharData& cell = cells_[static_cast<std::size_t>(i)];
        if (cell.code != 0) return i + cell.width;
    }
    return 0;
}

std::vector<CharData> BufferLine::getData() const {
    return {cells_.begin(), cells_.begin() + dataSize_};
}

// Converts the half-open range from startCol to endCol to UTF-8; an endCol of -1 stands for the
// row's full width. A characterProvider replaces the cell's own character and may yield several
// code points for one cell.
std::string BufferLine::translateToString(bool trimRight, std::int64_t startCol,
                                          std::int64_t endCol, bool skipNullCellsFollowingWide,
                                          const CharacterProvider& characterProvider) const {
    if (endCol == -1) endCol = dataSize_;
    // The outer max keeps the end from falling before the start: with 10 cells of text and a
    // startCol of 20, the range becomes 20 to 20 and the result is empty.
    if (trimRight) endCol = std::max(startCol, std::min(getTrimmedLength(), endCol));
    endCol = std::min(endCol, dataSize_);
    std::string out;
    if (startCol < 0) startCol = 0;
    for (std::int64_t col = startCol; col < endCol; ++col) {
        const CharData& cell = cells_[static_cast<std::size_t>(col)];
        // The left half has already put out the whole character, so its right half would add a
        // stray one.
        if (skipNullCellsFollowingWide && isWideCharacterRightHalf(col)) continue;
        if (characterProvider) {
            for (char32_t c : characterProvider(cell))
                utf8::append(out, c);
        } else {
            utf8::append(out, cell.getCharacter());
        }
    }
    return out;
}

// Unlike translateToString(), this neither trims nor skips right halves, so each visible cell
// contributes its character.
std::string BufferLine::debugDescription() const {
    std::string out;
    for (std::int64_t i = 0; i < dataSize_; ++i)
        utf8::append(out, cells_[static_cast<std::size_t>(i)].getCharacter());
    return out;
}

// The weak pointer leads to a shared slot that holds the buffer's address. The result is null once
// that slot is gone, so callers must check it.
Buffer* BufferLine::owningBuffer() const {
    auto owner = owner_.lock();
    return owner ? *owner : nullptr;
}

void BufferLine::attach(std::shared_ptr<TerminalImage> image) {
    images_.push_back(std::move(image));
    bump();
}

// ---- cell operations ------------------------------------------------------------------------

void BufferLine::resize(std::int64_t cols, const CharData& fillData) {
    // An unchanged width returns before bump(), so such a call does not mark the row as changed.
    if (cols == dataSize_) return;
    cols = std::max<std::int64_t>(cols, 0);
    if (cols > dataSize_) {
        std::vector<CharData> grown(static_cast<std::size_t>(cols), fillData);
        std::copy(cells_.begin(), cells_.begin() + dataSize_, grown.begin());
        cells_ = std::move(grown);
        // The new tail holds fillData, so that becomes the blank value and the blank range starts
        // at the old width: going from 80 to 120 columns gives blankFrom_ 80. Cells before it no
        // longer count as blank, since they may hold the former blank value.
        blankFrom_ = dataSize_;
        blankCell_ = fillData;
    } else {
        cells_.resize(static_cast<std::size_t>(cols));
        cells_.shrink_to_fit();
        // The blank range may not start beyond the shortened storage, and marks on the cells cut
        // off move to the new last column.
        blankFrom_ = std::min(blankFrom_, cols);
        marksClampTo(cols);
    }
    dataSize_ = cols;
    bump();
}

// Fills the spare storage too, not just the visible cells; that is what allows blankFrom_ to drop
// to 0 with the new value as blankCell_.
void BufferLine::fill(const CharData& cell) {
    fillCells(cells_.data(), capacity(), cell);
    blankFrom_ = 0;
    blankCell_ = cell;
    bump();
}

// Does no clamping: atCol and atCol + len must lie within the storage.
void BufferLine::fill(const CharData& cell, std::int64_t atCol, std::int64_t len) {
    fillCells(cells_.data() + atCol, len, cell);
    wrote(atCol + len);
    bump();
}

// The end is cut to the row's width, but start is taken as given and must not be negative. An
// empty or reversed range writes no cells yet still counts as a change.
void BufferLine::replaceCells(std::int64_t start, std::int64_t end, const CharData& fillData) {
    std::int64_t bound = std::min(end, dataSize_);
    if (start < bound) {
        fillCells(cells_.data() + start, bound - start, fillData);
        wrote(bound);
    }
    bump();
}

// Shifts the cells from pos to the right margin rightwards and drops those pushed past it. With
// pos 2, n 3 and rightMargin 9, cells 2 to 6 move to 5 to 9 and cells 2 to 4 are filled. If n
// reaches the room left, the whole stretch is filled. Cells right of the margin stay put. The
// modulo brings pos into 0 to rightMargin, so rightMargin must not be -1.
void BufferLine::insertCells(std::int64_t pos, std::int64_t n, std::int64_t rightMargin,
                             const CharData& fillData) {
    std::int64_t p = pos % (rightMargin + 1);
    std::int64_t room = rightMargin + 1 - p;
    if (n < room) {
        moveCells(cells_.data(), p, p + n, rightMargin + 1 - n - p);
        fillCells(cells_.data() + p, n, fillData);
    } else {
        fillCells(cells_.data() + p, rightMargin + 1 - p, fillData);
    }
    wrote(rightMargin + 1);
    marksShift(p, n, rightMargin);
    bump();
}

// The mirror of insertCells(): with pos 2, n 3 and rightMargin 9, cells 5 to 9 move to 2 to 6 and
// cells 7 to 9 are filled. The gap opens at the margin rather than at pos, and the marks shift
// left by the same n.
void BufferLine::deleteCells(std::int64_t pos, std::int64_t n, std::int64_t rightMargin,
                             const CharData& fillData) {
    std::int64_t p = pos % (rightMargin + 1);
    std::int64_t room = rightMargin + 1 - p;
    if (n < room) {
        moveCells(cells_.data(), p + n, p, rightMargin + 1 - p - n);
        fillCells(cells_.data() + rightMargin + 1 - n, n, fillData);
    } else {
        fillCells(cells_.data() + p, rightMargin + 1 - p, fillData);
    }
    wrote(rightMargin + 1);
    marksShift(p, -n, rightMargin);
    bump();
}

// Empties the row in the given attribute and drops its images, but keeps marks, wrapping and
// render mode; clearForReuse() resets those as well.
void BufferLine::clear(AttributeId attribute) {
    CharData empty;
    empty.attributeId = attribute;
    // If the row was last blanked with the same value, just the part written since needs filling:
    // a blankFrom_ of 5 fills 16 cells, and 0 fills none. With another attribute the untouched
    // tail has the wrong value, so the whole storage is filled and blankCell_ changes with it.
    if (empty == blankCell_) {
        // Rounded up to whole steps of the fill: the cells after blankFrom_ hold `empty` already.
        const std::int64_t written = (blankFrom_ + 15) & ~std::int64_t{15};
        fillCells(cells_.data(), std::min(written, capacity()), empty);
    } else {
        fillCells(cells_.data(), capacity(), empty);
        blankCell_ = empty;
    }
    blankFrom_ = 0;
    if (!images_.empty()) images_.clear();
    ++recycleGeneration_;
    bump();
}

// Prepares a row object to serve as a different line. Marks, continuation group and the wrapped
// flag belong to the old text and would otherwise attach themselves to the new.
void BufferLine::clearForReuse(AttributeId attribute) {
    clear(attribute);
    if (!semanticMarks_.empty()) semanticMarks_.clear();
    semanticHardContinuationGroup.reset();
    isWrapped_ = false;
    renderMode = RenderLineMode::single;
}

// Gives the row a new width and empties it, reusing the storage when its size already matches. The
// width has to be settled before clearForReuse(), which fills according to the storage size and
// blankFrom_.
void BufferLine::resetToBlank(std::int64_t cols, AttributeId attribute,
                              const BidiPresentationState& bidiState) {
    cols = std::max<std::int64_t>(cols, 0);
    if (capacity() != cols) {
        cells_.resize(static_cast<std::size_t>(cols));
        cells_.shrink_to_fit();
        wrote(cols);  // cells gained by the resize are not blank yet
    }
    dataSize_ = cols;
    clearForReuse(attribute);
    // clear() has just made blankCell_ the empty cell in this attribute, so the fill character
    // follows it.
    fillCharacter_ = blankCell_;
    bidiState_ = bidiState;
}

// Takes over another row's text, marks and wrapping. Storage that is large enough is kept, so the
// row may end up with more cells than it shows; wrote() covers the copied part and the spare cells
// keep their former contents. Copying a row onto itself is a no-op.
void BufferLine::copyFrom(const BufferLine& line) {
    if (this == &line) return;
    if (capacity() < line.dataSize_) {
        cells_.assign(line.cells_.begin(), line.cells_.begin() + line.dataSize_);
    } else {
        std::copy(line.cells_.begin(), line.cells_.begin() + line.dataSize_, cells_.begin());
    }
    wrote(line.dataSize_);
    dataSize_ = line.dataSize_;
    isWrapped_ = line.isWrapped_;
    semanticMarks_ = line.semanticMarks_;
    semanticHardContinuationGroup = line.semanticHardContinuationGroup;
    bidiState_ = line.bidiState_;
    bump();
}

// Blanks up to two cells left over from a split wide character. A negative column means there is
// no such cell. The attribute is left alone, so the background colour stays.
void BufferLine::clearWideHalves(std::int64_t first, std::int64_t second) {
    for (std::int64_t col : {first, second}) {
        if (col < 0) continue;
        CharData& cell = cells_[static_cast<std::size_t>(col)];
        cell.code = 0;
        cell.width = 1;
        cell.payload = 0;
        wrote(col + 1);
    }
    bump();
}

void BufferLine::copyFrom(BufferLine& src, std::int64_t srcCol, std::int64_t dstCol,
                          std::int64_t len) {
    // Copying within one row may overlap and needs the memmove, while two rows have separate
    // storage. The caller must keep both ranges inside their rows, as nothing is clamped here.
    const bool sameRow = &src == this;
    const bool whole = srcCol == 0 && dstCol == 0 && len >= dataSize_;
    const auto rememberedGroup = src.semanticHardContinuationGroup;

    if (sameRow) {
        moveCells(cells_.data(), srcCol, dstCol, len);
    } else if (len > 0) {
        std::memcpy(static_cast<void*>(cells_.data() + dstCol), src.cells_.data() + srcCol,
                    static_cast<std::size_t>(len) * sizeof(CharData));
    }
    if (len > 0) wrote(dstCol + len);

    // Marks are moved, not copied: they leave the source range and reappear at the same offset in
    // the destination. They are collected first because the erasing below would lose them. With
    // srcCol 10 and dstCol 0, a mark at column 12 lands on column 2. If the source range has no
    // marks, those already at the destination stay.
    std::vector<SemanticMark> collected;
    for (const auto& mark : src.semanticMarks_) {
        if (mark.column >= srcCol && mark.column < srcCol + len) collected.push_back(mark);
    }
    if (!collected.empty()) {
        Buffer* buffer = owningBuffer();
        std::optional<Buffer::RawOrigin> origin;
        if (buffer) origin = buffer->rawSemanticOrigin();

        auto inRange = [](std::int64_t column, std::int64_t from, std::int64_t n) {
            return column >= from && column < from + n;
        };
        if (sameRow) {
            std::erase_if(semanticMarks_, [&](const SemanticMark& m) {
                return inRange(m.column, srcCol, len) || inRange(m.column, dstCol, len);
            });
        } else {
            auto& srcMarks = src.semanticMarks_;
            std::erase_if(srcMarks,
                          [&](const SemanticMark& m) { return inRange(m.column, srcCol, len); });
            std::erase_if(semanticMarks_,
                          [&](const SemanticMark& m) { return inRange(m.column, dstCol, len); });
        }

        // Tells whether a mark is the buffer's recorded prompt origin, by row, kind and column.
        // The origin was read before any mark was changed, so it still describes the old
        // positions.
        auto isOrigin = [&](const BufferLine* row, const SemanticMark& m) {
            return origin && origin->line == row && origin->kind == m.kind &&
                   origin->column == m.column;
        };
        bool originPlaced = false;
        for (const auto& mark : collected) {
            SemanticMark moved = mark;
            moved.column = mark.column - srcCol + dstCol;
            bool movedIsOrigin = isOrigin(&src, mark);
            auto existing =
                std::find_if(semanticMarks_.begin(), semanticMarks_.end(),
                             [&](const SemanticMark& m) { return m.kind == mark.kind; });
            // A row keeps one mark per kind. If one of this kind is left outside the overwritten
            // range, the arriving mark gives way, unless it is the prompt origin and the present
            // one is not.
            if (existing == semanticMarks_.end()) {
                semanticMarks_.push_back(moved);
                originPlaced = originPlaced || movedIsOrigin;
            } else if (movedIsOrigin && !isOrigin(this, *existing)) {
                *existing = moved;
                originPlaced = true;
            }
        }
        std::stable_sort(
            semanticMarks_.begin(), semanticMarks_.end(),
            [](const SemanticMark& a, const SemanticMark& b) { return a.column < b.column; });
        // The prompt origin now lives on this row, so the buffer's reference has to follow it.
        // That needs a shared pointer to this row; a row not held by one leaves the reference
        // unchanged.
        if (originPlaced && !sameRow && buffer) {
            if (auto self = weak_from_this().lock()) buffer->semanticPromptStartLine = self;
        }
    }
    // The continuation group belongs to a row as a whole, so it moves just when the copy covers
    // this row's full width from column 0. A partial copy leaves both groups as they were.
    if (whole) {
        semanticHardContinuationGroup = rememberedGroup;
        if (!sameRow) src.semanticHardContinuationGroup.reset();
    }
    bump();
}

// ---- marks ----------------------------------------------------------------------------------

void BufferLine::setSemanticMark(SemanticPromptKind kind, std::int64_t column,
                                 std::uint64_t group) {
    // Removing the old mark of this kind first keeps the rule of one mark per kind; the sort then
    // restores the order by column.
    std::erase_if(semanticMarks_, [&](const SemanticMark& m) { return m.kind == kind; });
    semanticMarks_.push_back({kind, column, group});
    std::stable_sort(
        semanticMarks_.begin(), semanticMarks_.end(),
        [](const SemanticMark& a, const SemanticMark& b) { return a.column < b.column; });
    bump();
}

void BufferLine::destroySemanticState() {
    semanticMarks_.clear();
    semanticHardContinuationGroup.reset();
    bump();
}

// Moves marks between from and the right margin along with their cells and holds them inside that
// stretch. Deleting 3 cells at column 2 takes a mark at 6 to 3, while a mark at 3, whose cell is
// gone, stops at 2. Marks may therefore come to share a column.
void BufferLine::marksShift(std::int64_t from, std::int64_t by, std::int64_t rightMargin) {
    if (by == 0 || semanticMarks_.empty()) return;
    for (auto& mark : semanticMarks_) {
        if (mark.column >= from && mark.column <= rightMargin)
            mark.column = std::min(rightMargin, std::max(from, mark.column + by));
    }
    bump();
}

// Pulls marks into 0 to width - 1, so one at column 100 moves to 79 in a row of 80. A row without
// columns can hold no mark, so they are all dropped.
void BufferLine::marksClampTo(std::int64_t width) {
    if (semanticMarks_.empty()) return;
    if (width <= 0) {
        semanticMarks_.clear();
    } else {
        for (auto& mark : semanticMarks_)
            mark.column = std::min(width - 1, std::max<std::int64_t>(0, mark.column));
    }
    bump();
}

// ---- checkpoints ----------------------------------------------------------------------------

void BufferLineCheckpoint::validate() const {
    // A cell record is 8 bytes, so the size must be a multiple of 8, and both counts have upper
    // limits. Records without attributes are refused because each one refers to an attribute by
    // index. The records themselves are checked in restoreCheckpoint().
    if (cells.size() % 8 != 0 || cells.size() > BufferLine::maxCheckpointCells * 8 ||
        attributes.size() > BufferLine::maxCheckpointAttributes ||
        (!cells.empty() && attributes.empty()))
        throw TerminalCheckpointError();
}

// The buffer is sized beforehand because writeCheckpointCells() writes through a bare pointer.
// Marks, images and cell payloads are not stored.
BufferLine::Checkpoint BufferLine::checkpointState(const AttributeTable& attributes) const {
    Checkpoint checkpoint;
    checkpoint.cells.resize(static_cast<std::size_t>(dataSize_) * 8);
    writeCheckpointCells(checkpoint.cells.data(), checkpoint.attributes, 0, attributes);
    checkpoint.wrapped = isWrapped_;
    checkpoint.bidi = bidiState_;
    checkpoint.mode = renderMode;
    return checkpoint;
}

// Calls visit with code, attribute index and width for each visible cell, adding attributes to
// used as they first appear. Indexes count from first, so used may already hold entries of other
// groups before that position.
template <class Visit>
void BufferLine::visitCheckpointCells(std::vector<Attribute>& used, std::size_t first,
                                      const AttributeTable& attributes, Visit visit) const {
    // Cells are grouped by attribute value, in order of first use: an attribute may hold
    // several ids. Neighbouring cells mostly share their id; a row mostly holds few attributes,
    // which a scan finds sooner than a hash, and a row of many gets an index by value.
    std::unordered_map<Attribute, std::uint16_t, AttributeHash> indexOf;
    constexpr std::size_t scannedAttributes = 16;
    const auto indexOfValue = [&](const Attribute& attribute) -> std::uint16_t {
        const std::size_t count = used.size() - first;
        // Up to 16 attributes are scanned. The first lookup with more than 16 present builds the
        // map from everything gathered so far, and later additions go into both the list and the
        // map.
        if (count <= scannedAttributes) {
            for (std::size_t i = 0; i < count; ++i)
                if (used[first + i] == attribute) return static_cast<std::uint16_t>(i);
        } else {
            if (indexOf.empty())
                for (std::size_t i = 0; i < count; ++i)
                    indexOf.emplace(used[first + i], static_cast<std::uint16_t>(i));
            if (auto found = indexOf.find(attribute); found != indexOf.end()) return found->second;
        }
        // The limit is the one validate() checks, so a checkpoint with too many attributes fails
        // while being written instead of when it is read back.
        if (count >= maxCheckpointAttributes) throw TerminalCheckpointError();
        const auto index = static_cast<std::uint16_t>(count);
        used.push_back(attribute);
        if (!indexOf.empty()) indexOf.emplace(attribute, index);
        return index;
    };
    std::optional<std::pair<AttributeId, std::uint16_t>> last;
    for (std::int64_t i = 0; i < dataSize_; ++i) {
        const CharData& cell = cells_[static_cast<std::size_t>(i)];
        // The attribute is looked up by value when the id differs from the previous cell's; a run
        // of equal ids reuses the index. The empty optional forces a lookup for the first cell.
        if (!last || last->first != cell.attributeId)
            last = std::pair{cell.attributeId, indexOfValue(attributes[cell.attributeId])};
        visit(static_cast<std::uint32_t>(cell.code), last->second,
              static_cast<std::uint8_t>(cell.width));
    }
}

// Writes 8 bytes per cell, lowest byte first: four for the code, two for the attribute index, one
// for the width and a zero. Code 0x1F600 becomes 00 F6 01 00, and index 300 becomes 2C 01. The
// caller provides room for the whole row; the returned pointer is just past the last record, so
// another row can follow.
std::uint8_t* BufferLine::writeCheckpointCells(std::uint8_t* record, std::vector<Attribute>& used,
                                               std::size_t first,
                                               const AttributeTable& attributes) const {
    visitCheckpointCells(used, first, attributes,
                         [&](std::uint32_t code, std::uint16_t index, std::uint8_t width) {
                             record[0] = static_cast<std::uint8_t>(code);
                             record[1] = static_cast<std::uint8_t>(code >> 8);
                             record[2] = static_cast<std::uint8_t>(code >> 16);
                             record[3] = static_cast<std::uint8_t>(code >> 24);
                             record[4] = static_cast<std::uint8_t>(index);
                             record[5] = static_cast<std::uint8_t>(index >> 8);
                             record[6] = width;
                             record[7] = 0;
                             record += 8;
                         });
    return record;
}

// Visits the same cells with the same attribute numbering as writeCheckpointCells(), but hands
// them to the packed writer and returns the end that finish() reports.
std::uint8_t* BufferLine::packCheckpointCells(std::uint8_t* to, std::vector<Attribute>& used,
                                              std::size_t first,
                                              const AttributeTable& attributes) const {
    PackedCellWriter packed(to);
    visitCheckpointCells(used, first, attributes,
                         [&](std::uint32_t code, std::uint16_t index, std::uint8_t width) {
                             packed.put(code, index, width);
                         });
    return packed.finish();
}

// Works in two passes over the records. The first throws on a width above 2, an attribute index
// outside the list or a negative code, so rejected input leaves the attribute table unchanged. The
// second builds the row.
BufferLine BufferLine::restoreCheckpoint(const Checkpoint& checkpoint, AttributeTable& attributes) {
    checkpoint.validate();
    std::size_t n = checkpoint.cells.size() / 8;
    // Check every record before interning anything.
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* r = checkpoint.cells.data() + i * 8;
        auto code =
            static_cast<std::int32_t>(std::uint32_t{r[0]} | std::uint32_t{r[1]} << 8 |
                                      std::uint32_t{r[2]} << 16 | std::uint32_t{r[3]} << 24);
        std::size_t index = std::size_t{r[4]} | std::size_t{r[5]} << 8;
        if (r[6] > 2 || index >= checkpoint.attributes.size() || code < 0)
            throw TerminalCheckpointError();
    }
    // Translates the checkpoint's own attribute indexes into ids of this table, which may number
    // the same attributes differently.
    std::vector<AttributeId> ids;
    ids.reserve(checkpoint.attributes.size());
    for (const auto& attribute : checkpoint.attributes)
        ids.push_back(attributes.intern(attribute));

    BufferLine line(static_cast<std::int64_t>(n), CharData::Null, checkpoint.wrapped,
                    checkpoint.bidi);
    line.renderMode = checkpoint.mode;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* r = checkpoint.cells.data() + i * 8;
        CharData& cell = line.cells_[i];
        cell.code =
            static_cast<std::int32_t>(std::uint32_t{r[0]} | std::uint32_t{r[1]} << 8 |
                                      std::uint32_t{r[2]} << 16 | std::uint32_t{r[3]} << 24);
        cell.width = static_cast<std::int8_t>(r[6]);
        cell.attributeId = ids[std::size_t{r[4]} | std::size_t{r[5]} << 8];
    }
    // The constructor made the row blank and the loop wrote the cells directly, so the written
    // part must be reported or a later clear() could skip it.
    line.wrote(static_cast<std::int64_t>(n));
    line.generation_ = 1;
    return line;
}

// Sets the entry of each attribute id this row refers to and enlarges the array for ids beyond its
// end. Existing entries are kept, so several rows can be gathered into one array.
void BufferLine::markUsedAttributes(AttributeTable::UsedIds& used) const {
    // Byte stores may alias anything: the mark array and its size live in locals.
    std::uint8_t* marks = used.data();
    std::size_t size = used.size();
    // Goes through the whole storage, including spare cells past dataSize_, because those still
    // carry ids.
    for (const CharData& cell : cells_) {
        if (cell.attributeId >= size) [[unlikely]] {
            // Growing may move the array, so the local pointer and size have to be read again.
            used.resize(cell.attributeId + 1, 0);
            marks = used.data();
            size = used.size();
        }
        marks[cell.attributeId] = 1;
    }
    if (fillCharacter_.attributeId >= used.size()) used.resize(fillCharacter_.attributeId + 1, 0);
    used[fillCharacter_.attributeId] = 1;
}

}  // namespace corvane::termloom
