// One row of a screen or of its scrollback: a run of cells with the row's wrap flag, bidi
// state, line size, prompt marks, images and change counters; and its saved form.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/termloom/bidi.hpp"
#include "corvane/termloom/cell.hpp"
#include "corvane/termloom/semantic.hpp"

namespace corvane::termloom {

class Buffer;

class KittyPlacementImage;

// An image anchored on a row; rows only keep and drop them. `col` is the column of its left
// edge; the pixel size is the drawn strip's.
class TerminalImage {
  public:
    virtual ~TerminalImage() = default;
    // The image as a slice of a Kitty placement, or none.
    virtual KittyPlacementImage* asKittyPlacement() { return nullptr; }

    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    std::int64_t col = 0;
};

// An image with an optional display size in cells, as a front end hands it over.
struct ImageCell {
    explicit ImageCell(std::shared_ptr<TerminalImage> image) : image(std::move(image)) {}
    std::shared_ptr<TerminalImage> image;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
};

// Saved form of a row: cells (8 bytes each: code, attribute index, width, 0; little-endian),
// the row's distinct attributes in order of first use, the wrap flag, bidi state and line size.
struct BufferLineCheckpoint;

class BufferLine : public std::enable_shared_from_this<BufferLine> {
  public:
    enum class RenderLineMode : std::uint8_t { single, doubleWidth, doubledTop, doubledDown };
    using Checkpoint = BufferLineCheckpoint;

    // Limits of a saved row.
    static constexpr std::size_t maxCheckpointCells = 500;
    static constexpr std::size_t maxCheckpointAttributes = 500;

    explicit BufferLine(std::int64_t cols, std::optional<CharData> fillData = std::nullopt,
                        bool isWrapped = false,
                        BidiPresentationState bidiState = BidiPresentationState::defaultState());
    // A copy of another row's content and state, without owner and with both counters 0.
    static BufferLine copyOf(const BufferLine& other);

    // ---- reading
    std::int64_t count() const { return dataSize_; }
    std::int64_t capacity() const { return static_cast<std::int64_t>(cells_.size()); }
    // A column at or beyond the row's width reads the last cell; an empty row reads Null.
    const CharData& operator[](std::int64_t col) const {
        if (dataSize_ == 0) return CharData::Null;
        if (col < 0) col = 0;
        return cells_[static_cast<std::size_t>(std::min(col, dataSize_ - 1))];
    }
    // Stores a cell; a column beyond the row is clamped to the last cell and reported.
    void set(std::int64_t col, const CharData& cell) {
        if (dataSize_ == 0) return;
        if (col >= 0 && col < dataSize_) [[likely]] {
            cells_[static_cast<std::size_t>(col)] = cell;
            wrote(col + 1);
        } else {
            storeCell(col, cell);
        }
        bump();
    }
    const CharData* data() const { return cells_.data(); }
    // Direct access for bulk writers of the cells before `end` (the print path); the caller
    // bumps the generation.
    CharData* mutableCells(std::int64_t end) {
        wrote(end);
        return cells_.data();
    }
    // Direct access for writers of any cell; the caller bumps the generation.
    CharData* mutableData() { return mutableCells(capacity()); }

    int getWidth(std::int64_t col) const { return (*this)[col].width; }
    // True on the empty cell that is the right half of the wide character before it.
    bool isWideCharacterRightHalf(std::int64_t col) const {
        return col > 0 && col < dataSize_ && cells_[static_cast<std::size_t>(col)].code == 0 &&
               cells_[static_cast<std::size_t>(col - 1)].width == 2;
    }
    bool hasContent(std::int64_t col) const { return !(*this)[col].isBlank(); }
    bool hasAnyContent() const;
    std::int64_t getTrimmedLength() const;
    std::vector<CharData> getData() const;

    // Text of the cells startCol ..< endCol (endCol -1: to the row's end). Without a provider
    // each cell gives getCharacter() (an empty cell gives U+0000). Returned as UTF-8.
    using CharacterProvider = std::function<std::u32string(const CharData&)>;
    std::string translateToString(bool trimRight = false, std::int64_t startCol = 0,
                                  std::int64_t endCol = -1, bool skipNullCellsFollowingWide = false,
                                  const CharacterProvider& characterProvider = {}) const;
    std::string debugDescription() const;

    // ---- row state
    bool isWrapped() const { return isWrapped_; }
    void setWrapped(bool value) {
        isWrapped_ = value;
        bump();
    }
    const BidiPresentationState& bidiState() const { return bidiState_; }
    void setBidiState(const BidiPresentationState& value) {
        bidiState_ = value;
        bump();
    }
    RenderLineMode renderMode = RenderLineMode::single;
    const std::vector<SemanticMark>& semanticMarks() const { return semanticMarks_; }
    std::optional<std::uint64_t> semanticHardContinuationGroup;
    const CharData& fillCharacter() const { return fillCharacter_; }

    std::uint64_t generation() const { return generation_; }
    void bump() { ++generation_; }
    std::uint64_t recycleGeneration() const { return recycleGeneration_; }

    // The buffer whose ring holds the row; absent once that buffer is gone.
    Buffer* owningBuffer() const;
    void setOwningBuffer(std::weak_ptr<Buffer*> owner) { owner_ = std::move(owner); }
    // Whether `owner` names the owner already set, compared without touching its counts.
    bool isOwnedBy(const std::weak_ptr<Buffer*>& owner) const {
        return !owner_.owner_before(owner) && !owner.owner_before(owner_);
    }

    // ---- images
    const std::vector<std::shared_ptr<TerminalImage>>& images() const { return images_; }
    bool hasImages() const { return !images_.empty(); }
    void attach(std::shared_ptr<TerminalImage> image);
    void clearImages() {
        images_.clear();
        bump();
    }

    // ---- cell operations (columns inside the row; each advances the generation once)
    void resize(std::int64_t cols, const CharData& fillData);
    void fill(const CharData& cell);
    void fill(const CharData& cell, std::int64_t atCol, std::int64_t len);
    void replaceCells(std::int64_t start, std::int64_t end, const CharData& fillData);
    void insertCells(std::int64_t pos, std::int64_t n, std::int64_t rightMargin,
                     const CharData& fillData);
    void deleteCells(std::int64_t pos, std::int64_t n, std::int64_t rightMargin,
                     const CharData& fillData);
    // Empties every cell (keeping `attribute`), drops the images and advances the recycle count.
    void clear(AttributeId attribute);
    // clear(), and the semantic state, the wrap flag and a double size dropped too: the row as
    // new.
    void clearForReuse(AttributeId attribute);
    // clearForReuse(), and the rest of what a row made new with `cols` cells of `attribute`
    // has: that width, that fill character and `bidiState`. Only the owner stays and the
    // counters go on, so one who kept the bare row and its recycle count sees that it was
    // reused.
    void resetToBlank(std::int64_t cols, AttributeId attribute,
                      const BidiPresentationState& bidiState);
    void copyFrom(const BufferLine& line);
    void copyFrom(BufferLine& src, std::int64_t srcCol, std::int64_t dstCol, std::int64_t len);
    // Prepares the cells start ..< end for being overwritten (or, when the range is empty, for
    // cells inserted at start): a wide character that either boundary cuts in two loses its
    // halves outside the range, which become empty cells (code 0, width 1, no link) keeping
    // their attribute and semantic code. Columns outside the row are ignored; the generation
    // advances only when a cell changes.
    void clearWideHalvesAround(std::int64_t start, std::int64_t end) {
        const bool cutAtStart = isWidePairAt(start - 1);
        const bool cutAtEnd = isWidePairAt(end - 1);
        if (cutAtStart || cutAtEnd) [[unlikely]]
            clearWideHalves(cutAtStart ? start - 1 : -1, cutAtEnd ? end : -1);
    }
    // Whether the cell at `lead` is a wide character: a width-2 cell followed by its width-0
    // spacer.
    bool isWidePairAt(std::int64_t lead) const {
        return lead >= 0 && lead + 1 < dataSize_ &&
               cells_[static_cast<std::size_t>(lead)].width == 2 &&
               cells_[static_cast<std::size_t>(lead + 1)].width == 0;
    }
    // Empties the cells `first` and `second` that are not -1, as clearWideHalvesAround empties
    // the halves it finds cut; for a writer that checks the boundaries while it writes.
    void clearWideHalves(std::int64_t first, std::int64_t second);

    // ---- marks
    void setSemanticMark(SemanticPromptKind kind, std::int64_t column, std::uint64_t group);
    void destroySemanticState();
    void marksShift(std::int64_t from, std::int64_t by, std::int64_t rightMargin);
    void marksClampTo(std::int64_t width);

    // ---- saving; attributes are resolved through the table that the row's ids refer to
    // Throws TerminalCheckpointError when the row holds more than 500 distinct attributes.
    Checkpoint checkpointState(const AttributeTable& attributes) const;
    // The cells of checkpointState() written at `to` (8 bytes each, count() of them), its
    // attributes appended to `used`, their indexes counted from `first`; returns the end.
    std::uint8_t* writeCheckpointCells(std::uint8_t* to, std::vector<Attribute>& used,
                                       std::size_t first, const AttributeTable& attributes) const;
    // The same cells packed at `to` as a capture holds them (at most 8 bytes each, see
    // PackedCellWriter); returns the end.
    std::uint8_t* packCheckpointCells(std::uint8_t* to, std::vector<Attribute>& used,
                                      std::size_t first, const AttributeTable& attributes) const;
    // Throws TerminalCheckpointError for a malformed checkpoint; interns into `attributes`.
    static BufferLine restoreCheckpoint(const Checkpoint& checkpoint, AttributeTable& attributes);

    // Ids of the attributes the row's cells use, marked in `used` (grown as needed).
    void markUsedAttributes(AttributeTable::UsedIds& used) const;

  private:
    BufferLine() = default;
    // Calls visit(code, attribute index, width) for each cell of the saved row, in order.
    template <class Visit>
    void visitCheckpointCells(std::vector<Attribute>& used, std::size_t first,
                              const AttributeTable& attributes, Visit visit) const;
    void storeCell(std::int64_t col, const CharData& cell);
    // Records that cells before `end` may have changed.
    void wrote(std::int64_t end) { blankFrom_ = std::max(blankFrom_, end); }

    bool isWrapped_ = false;
    BidiPresentationState bidiState_;
    std::vector<SemanticMark> semanticMarks_;
    std::weak_ptr<Buffer*> owner_;
    std::uint64_t recycleGeneration_ = 0;
    std::vector<CharData> cells_;  // capacity: its size
    std::int64_t dataSize_ = 0;
    // Every cell from blankFrom_ to the end of cells_ is blankCell_, as the last fill of the
    // whole row left it: clearing the row again with the same cell rewrites only the cells
    // before. Every write raises blankFrom_ past the cells it wrote.
    std::int64_t blankFrom_ = 0;
    CharData blankCell_;
    CharData fillCharacter_;
    std::vector<std::shared_ptr<TerminalImage>> images_;
    std::uint64_t generation_ = 0;

    friend class Buffer;
};

using BufferLinePtr = std::shared_ptr<BufferLine>;

struct BufferLineCheckpoint {
    Bytes cells;
    std::vector<Attribute> attributes;
    bool wrapped = false;
    BidiPresentationState bidi;
    BufferLine::RenderLineMode mode = BufferLine::RenderLineMode::single;

    // Throws TerminalCheckpointError unless the cells are a multiple of 8 bytes and at most
    // 4,000, there are at most 500 attributes and at least one when there are cells.
    void validate() const;
    bool operator==(const BufferLineCheckpoint&) const = default;
};

}  // namespace corvane::termloom
