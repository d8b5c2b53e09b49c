// One screen with the history above it: the row ring, cursor, viewport, scroll region, margins,
// tab stops, saved cursor, printing, resize with reflow, checkpoints and prompt groups.
//
// Coordinates: an absolute row indexes the ring (0 = oldest row kept); the screen starts at the
// absolute row yBase and the viewport at yDisp; the cursor row y counts from yBase. A cursor
// column equal to cols means that a wrap is pending.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/platform/plist.hpp"
#include "corvane/termloom/bidi.hpp"
#include "corvane/termloom/buffer_line.hpp"
#include "corvane/termloom/cell.hpp"
#include "corvane/termloom/checkpoint_archive.hpp"
#include "corvane/termloom/circular_line_list.hpp"
#include "corvane/termloom/semantic.hpp"
#include "corvane/termloom/unicode.hpp"

namespace corvane::termloom {

struct BufferCheckpoint;
struct BufferCheckpointCapture;

class Buffer {
  public:
    using Checkpoint = BufferCheckpoint;
    using PayloadResolver = std::function<std::optional<TinyAtom>()>;

    // Largest ring capacity; the count of rows is a 32-bit signed quantity.
    static constexpr std::int64_t maxCapacity = 2147483647;

    // `attributes` is the terminal's table shared by its buffers; a new one when null.
    Buffer(std::int64_t cols, std::int64_t rows, std::int64_t tabStopWidth,
           std::optional<std::int64_t> scrollback,
           BidiPresentationState bidiState = BidiPresentationState::defaultState(),
           std::shared_ptr<AttributeTable> attributes = nullptr);
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // ---- rows
    CircularBufferLineList& lines() { return *lines_; }
    const CircularBufferLineList& lines() const { return *lines_; }
    AttributeTable& attributes() { return *attributes_; }
    const AttributeTable& attributes() const { return *attributes_; }
    const std::shared_ptr<AttributeTable>& attributeTable() const { return attributes_; }
    const Attribute& attributeOf(const CharData& cell) const {
        return (*attributes_)[cell.attributeId];
    }

    BufferLinePtr getBlankLine(AttributeId attribute, bool isWrapped = false) const;
    // Moves the ring rows first ..= last by n places up (towards first) or down; the rows moved
    // out of the range come back at the other end as blank rows of `attribute`, each exactly as
    // getBlankLine(attribute) makes one. A row that only the ring holds is cleared in place; one
    // held elsewhere as well (a reader, a snapshot, the prompt start) is left to its holder as it
    // is and replaced by a new row.
    void shiftRows(std::int64_t first, std::int64_t last, std::int64_t n, bool up,
                   AttributeId attribute);
    void fillViewportRows(std::optional<Attribute> attribute = std::nullopt);
    CharData getNullCell(std::optional<Attribute> attribute = std::nullopt);
    CharData getChar(const Position& viewportPosition);
    CharData getCharAtBufferRelative(const Position& absolutePosition);

    // ---- printing
    // Writes one character at the cursor and advances it; `cell.attributeId` must come from
    // this buffer's table.
    void insertCharacter(CharData cell, const PayloadResolver& resolvePayload);
    // Writes a run of printable ASCII bytes of width 1; returns how many it wrote (0 in insert
    // mode). The payload and the attribute id are resolved once per run.
    std::int64_t insertAsciiRun(std::span<const std::uint8_t> bytes, const Attribute& attribute,
                                const PayloadResolver& resolvePayload);
    // The same with an attribute id of this buffer's table.
    std::int64_t insertAsciiRun(std::span<const std::uint8_t> bytes, AttributeId attribute,
                                const PayloadResolver& resolvePayload);
    // Writes a non-empty run of printable ASCII without a link when it ends at or before the
    // right edge of the cursor's row, as insertAsciiRun would; false, writing nothing, when the
    // run needs insertAsciiRun (insert mode, a wrap, a row shorter than the run).
    bool insertAsciiRunInRow(std::span<const std::uint8_t> bytes, AttributeId attribute);
    // A character of a printed run: its cell code and its width, 1 or 2.
    struct PrintedCharacter {
        std::int32_t code;
        std::int8_t width;
    };
    // Writes the characters one after the other exactly as insertCharacter would, all with
    // `attribute` and one payload resolved at the first written cell.
    void insertCharacters(std::span<const PrintedCharacter> characters, AttributeId attribute,
                          const PayloadResolver& resolvePayload);

    // ---- tab stops
    void setupTabStops(std::int64_t index = -1, std::int64_t tabStopWidth = 8);
    std::int64_t nextTabStop(bool marginMode, std::int64_t index = -1) const;
    std::int64_t previousTabStop(std::int64_t index = -1) const;

    // ---- resetting and history
    void clear();
    void softReset();
    void clearScrollback();
    void changeHistorySize(std::optional<std::int64_t> scrollback);

    // ---- images
    // Most images one row keeps; attaching one more drops the row's oldest.
    static constexpr std::size_t maxImagesPerLine = 256;
    void attachImage(std::shared_ptr<TerminalImage> image, std::int64_t absoluteRow);
    void clearImagesFromLine(std::int64_t absoluteRow);
    // Removes the row's images that pass `test`, keeping the others in their order; the row's
    // generation is raised once when any went. Returns how many were removed.
    std::size_t removeImagesFromLine(std::int64_t absoluteRow,
                                     const std::function<bool(TerminalImage&)>& test);
    void recalculateLinesWithImagesCount();
    bool hasAnyImages() const { return linesWithImagesCount_ > 0; }
    std::int64_t linesWithImagesCount() const { return linesWithImagesCount_; }

    // ---- resize with reflow
    void resize(std::int64_t newCols, std::int64_t newRows);

    // ---- checkpoints
    // Saves rows fromLine ..< count (fromLine clamped to 0 ... yBase). Throws
    // TerminalCheckpointError when a row cannot be saved.
    Checkpoint checkpointState(std::int64_t fromLine) const;
    // The same copied out for writing elsewhere, the rows' cells in one block.
    BufferCheckpointCapture captureCheckpoint(std::int64_t fromLine) const;
    // Checks everything first and builds the restored state aside; the buffer changes only when
    // the whole checkpoint is sound. Throws TerminalCheckpointError or json::DecodeError.
    void restoreCheckpoint(const Checkpoint& checkpoint);

    // ---- prompt groups
    void beginSemanticPromptGroup(std::int64_t originRow);
    bool canReuseSemanticGroup(std::int64_t row);
    void setSemanticMark(SemanticPromptKind kind, std::int64_t row, std::int64_t column);
    std::optional<std::int64_t> semanticPromptStartRow();
    std::optional<Position> activeSemanticPromptOrigin();
    std::optional<Position> semanticPromptRelativeOrigin(const Position& position);
    std::vector<SemanticPromptAnchor> semanticPromptMarks(std::int64_t row);
    std::optional<SemanticPromptKind> semanticRowKind(std::int64_t row);
    bool rowContinuesActiveGroupHard(std::int64_t row);
    std::optional<std::int64_t> findRow(std::int64_t near,
                                        const std::function<bool(const BufferLine&)>& test);
    struct RawOrigin {
        const BufferLine* line;
        SemanticPromptKind kind;
        std::int64_t column;
    };
    std::optional<RawOrigin> rawSemanticOrigin() const;

    // Payload codes used by the cells of the ring (for the owner's collection of link codes).
    std::vector<std::uint16_t> usedPayloadCodes();

    // ---- derived values and guarded setters
    std::int64_t totalLinesTrimmed() const { return linesTop; }
    bool isReflowEnabled() const { return hasScrollback; }
    // Whether the cursor stands just past the right margin because printing on the margin took
    // it there (its wrap is pending), not because it was moved there.
    bool waitsToWrapAtMargin() const {
        return marginMode && x_ == marginRight_ + 1 && marginWrapY_ == y_;
    }
    // The cursor waits to wrap at the right margin again (a saved one that waited comes back).
    void waitToWrapAtMargin() { marginWrapY_ = y_; }
    // Where printing from the cursor wraps: the right margin, unless the cursor stands right of
    // it (then the screen's edge).
    std::int64_t printEdge() const {
        return marginMode && (x_ <= marginRight_ || waitsToWrapAtMargin()) ? marginRight_
                                                                           : cols_ - 1;
    }
    std::int64_t x() const { return x_; }
    std::int64_t y() const { return y_; }
    std::int64_t yBase() const { return yBase_; }
    std::int64_t yDisp() const { return yDisp_; }
    std::int64_t cols() const { return cols_; }
    std::int64_t rows() const { return rows_; }
    std::int64_t scrollTop() const { return scrollTop_; }
    std::int64_t scrollBottom() const { return scrollBottom_; }
    std::int64_t marginLeft() const { return marginLeft_; }
    std::int64_t marginRight() const { return marginRight_; }
    // Moving the cursor ends a wait to wrap at the right margin; printing sets x_ and y_ itself.
    void setX(std::int64_t v) {
        if (v >= 0) x_ = v;
        marginWrapY_ = -1;
    }
    void setY(std::int64_t v) {
        if (v >= 0) y_ = v;
        marginWrapY_ = -1;
    }
    void setScrollTop(std::int64_t v) {
        if (v >= 0) scrollTop_ = v;
    }
    void setScrollBottom(std::int64_t v) {
        if (v >= 0) scrollBottom_ = v;
    }
    void setYBase(std::int64_t v) { yBase_ = v; }
    void setYDisp(std::int64_t v) { yDisp_ = v; }
    void setMarginLeft(std::int64_t v) { marginLeft_ = v; }
    void setMarginRight(std::int64_t v) { marginRight_ = v; }

    // ---- plain fields
    std::int64_t xDisp = 0;
    std::int64_t xBase = 0;
    std::int64_t linesTop = 0;
    std::vector<bool> tabStops;
    std::int64_t savedX = 0;
    std::int64_t savedY = 0;
    bool savedOriginMode = false;
    bool savedMarginMode = false;
    bool savedWraparound = false;
    bool savedReverseWraparound = false;
    Attribute savedAttr = Attribute::plain();
    std::optional<std::map<std::uint8_t, std::string>> savedCharset;
    // The buffer of a terminal that names itself tmux: printing without auto-wrap ends on the
    // last column, and from a pending wrap prints nothing, as a tmux pane does.
    bool tmuxPane = false;
    bool hasScrollback = false;
    std::optional<std::int64_t> scrollback;
    // The attribute that new and cleared cells get: the buffer's own, or the terminal's pen,
    // which the buffer follows from a `followPen` until its next `setCurAttr`. Following spares
    // the terminal a copy into both buffers at every colour change.
    const Attribute& curAttr() const { return *curAttr_; }
    void setCurAttr(const Attribute& attribute) {
        ownCurAttr_ = attribute;
        curAttr_ = &ownCurAttr_;
    }
    // `pen` must outlive the buffer or be replaced before it ends.
    void followPen(const Attribute& pen) { curAttr_ = &pen; }
    bool insertMode = false;
    bool marginMode = false;
    bool wraparound = false;
    SemanticContent semanticContent = SemanticContent::none();
    SemanticInputState semanticInput = SemanticInputState::idle;
    SemanticPromptClickMode semanticClickMode;
    bool semanticUsesSpecialCursorKeys = false;
    BufferLinePtr semanticPromptStartLine;
    std::int64_t semanticPromptStartRowCache = 0;
    std::int64_t semanticPromptRowScanCount = 0;
    std::uint64_t semanticGroupCounter = 0;
    std::uint64_t activeSemanticGroupID = 0;
    BidiPresentationState defaultBidiState;
    // Called when printing must scroll the region up by one row (argument: the new row is a
    // soft wrap). The owner sets it right after creation.
    std::function<void(bool isWrapped)> scroll;

  private:
    // The keyed fields of a checkpoint whose first saved row is `first`.
    TerminalCheckpointArchive checkpointFields(std::int64_t first) const;
    std::unique_ptr<CircularBufferLineList> makeRing(std::int64_t capacity);
    void setupLinesCallbacks(CircularBufferLineList& ring);
    std::int64_t capacityFor(std::int64_t rows, std::optional<std::int64_t> scrollback) const;
    void wrapToNextRow();
    // Without auto-wrap a cursor that printing took past a right margin inside the screen stays
    // on the margin; at the screen's edge it stands beyond it, as for a pending wrap, but in a
    // tmux pane, which keeps it on the last column.
    void holdAtMarginWithoutWrap(std::int64_t rightEdge) {
        if (x_ > rightEdge && !wraparound && (rightEdge < cols_ - 1 || tmuxPane)) x_ = rightEdge;
        // Printing on a right margin inside the screen leaves the cursor just past it, waiting to
        // wrap there.
        marginWrapY_ = x_ == rightEdge + 1 && rightEdge < cols_ - 1 ? y_ : -1;
    }

    // insertAsciiRun with the attribute id asked for once, when the first cell is written.
    template <class AttributeOfRun>
    std::int64_t placeAsciiRun(std::span<const std::uint8_t> bytes,
                               const AttributeOfRun& attributeOfRun,
                               const PayloadResolver& resolvePayload);
    void markUsedAttributes(AttributeTable::UsedIds& used) const;

    // resize helpers
    void reflowWider(std::int64_t oldCols, std::int64_t newCols, std::int64_t newRows);
    void reflowNarrower(std::int64_t oldCols, std::int64_t newCols, std::int64_t newRows);
    std::vector<std::int64_t> getLinesToRemove(std::int64_t oldCols, std::int64_t newCols,
                                               std::int64_t bufferAbsoluteY);
    struct InsertionSet {
        std::vector<BufferLinePtr> lines;
        std::int64_t start = 0;
    };
    void rearrange(const std::vector<InsertionSet>& toInsert, std::int64_t countToInsert);

    // prompt-group helpers
    std::optional<std::int64_t> findSemanticPromptRebindRow();
    bool rowHasGroupOpeningMark(std::int64_t row);
    std::optional<std::uint64_t> originMarkGroup(std::int64_t row,
                                                 std::optional<std::int64_t> activeOrigin);
    std::optional<std::uint64_t> joiningMarkGroup(std::int64_t row);
    bool inRing(std::int64_t row) const { return row >= 0 && row < lines_->count(); }

    std::shared_ptr<Buffer*> self_;
    std::shared_ptr<AttributeTable> attributes_;
    std::size_t attributeUserHandle_ = 0;
    std::unique_ptr<CircularBufferLineList> lines_;
    std::int64_t yDisp_ = 0;
    std::int64_t x_ = 0;
    std::int64_t y_ = 0;
    // The screen row where printing on the right margin left the cursor past it, while the cursor
    // has not moved since; -1 when it did not.
    std::int64_t marginWrapY_ = -1;
    std::int64_t yBase_ = 0;
    std::int64_t linesWithImagesCount_ = 0;
    std::int64_t scrollBottom_ = 0;
    std::int64_t scrollTop_ = 0;
    std::int64_t marginLeft_ = 0;
    std::int64_t marginRight_ = 0;
    std::int64_t cols_ = 0;
    std::int64_t rows_ = 0;
    Attribute ownCurAttr_ = Attribute::empty();
    const Attribute* curAttr_ = &ownCurAttr_;

    friend class BufferLine;
};

// The saved form of a buffer: the keyed fields in an archive, and the saved rows oldest first.
struct BufferCheckpoint {
    // Limits of a checkpoint that will be restored.
    static constexpr std::int64_t maxCols = 500;
    static constexpr std::int64_t maxRows = 300;
    static constexpr std::int64_t maxScrollback = 50000;
    static constexpr std::int64_t maxSavedRows = 50300;
    static constexpr std::int64_t maxSavedY = 50300;

    TerminalCheckpointArchive state;
    std::vector<BufferLineCheckpoint> lines;

    static constexpr auto jsonFields() {
        using S = BufferCheckpoint;
        return std::tuple{json::field("state", &S::state), json::field("lines", &S::lines)};
    }

    // Throws TerminalCheckpointError (or the decoder's error) for a checkpoint outside the limits.
    void validate() const;
};

// A buffer's checkpoint as captured: the keyed fields, and the saved rows oldest first, their
// cells packed (see PackedCellWriter) in blocks and their attributes in lists. Packed, the
// cells of ordinary text take about a byte each, an eighth of their saved form, while the
// capture waits for its encoding beside the terminal it was taken from.
struct BufferCheckpointCapture {
    struct Row {
        std::uint32_t cells = 0;
        // The row's attributes: `attributes` of them in `attributes` from `attributesStart`, a
        // list that rows with the same attributes share.
        std::uint32_t attributesStart = 0;
        std::uint16_t attributes = 0;
        // The row's packed cells start a block rather than follow the row before.
        bool startsBlock = false;
        bool wrapped = false;
        BidiPresentationState bidi;
        BufferLine::RenderLineMode mode = BufferLine::RenderLineMode::single;
    };
    // Packed cells are kept in blocks of this size (or one row's room, when larger), each row's
    // in one block.
    static constexpr std::size_t blockBytes = 256 * 1024;

    TerminalCheckpointArchive state;
    std::vector<std::unique_ptr<std::uint8_t[]>> blocks;
    std::size_t cellBytes = 0;  // the rows' cells as 8-byte records
    std::vector<Attribute> attributes;
    std::vector<Row> rows;

    // Writes the JSON that json::encode gives for the BufferCheckpoint, with repeated attribute
    // and bidi texts written once and spliced in, and the text reserved at the start.
    void write(json::Writer& writer) const;
    // The length of that JSON with the default options.
    std::size_t textBytes() const;
    // Hands that JSON with the default options to `sink` in pieces, in order.
    void write(const plist::Sink& sink) const;
};

}  // namespace corvane::termloom
