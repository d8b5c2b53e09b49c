/*
 * Keeps a terminal's rows in a ring and prints into them at the cursor, with tab stops, history
 * size and row images handled alongside. The print methods write to ring row yBase_ + y_ from
 * column x_, move on through wrapToNextRow at the right edge, and clear the wide characters they
 * would cut in half. A wrap at the bottom of the scroll region goes through the scroll hook, which
 * has to be set before printing gets that far. A new or cleared buffer starts with an empty ring,
 * so fillViewportRows comes before the first print. The ring's hooks and the image methods share
 * one count of rows with images, and a change on either side must keep it exact.
 */
#include "corvane/termloom/buffer.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "diagnostics.hpp"

namespace corvane::termloom {

namespace {

// The eight bytes of a cell after its code: attribute, payload, width and semantic code.
static_assert(offsetof(CharData, attributeId) == 4 && offsetof(CharData, payload) == 8 &&
              offsetof(CharData, width) == 10 && offsetof(CharData, semanticContentCode) == 11 &&
              sizeof(CharData) == 12);
// Packs the fields so that a little-endian store at offset 4 of a cell puts each at its own
// offset: attribute in bits 0-31, payload in 32-47, width in 48-55, semantic code in 56-63.
// Attribute 5 with width 1 and the rest 0 gives 0x0001000000000005.
std::uint64_t cellTail(AttributeId attribute, std::uint16_t payload, std::int8_t width,
                       std::uint8_t semanticCode) {
    // The width passes through uint8_t first; a negative one widened directly would set the
    // semantic code's bits as well.
    return std::uint64_t{attribute} | std::uint64_t{payload} << 32 |
           std::uint64_t{static_cast<std::uint8_t>(width)} << 48 |
           std::uint64_t{semanticCode} << 56;
}

// Stores the cell of `code` and `tail` from registers: a cell copied whole from memory would
// wait for the narrower stores that last changed it.
void storeCellWords(unsigned char* at, std::int32_t code, std::uint64_t tail) {
    std::memcpy(at, &code, sizeof code);
    std::memcpy(at + 4, &tail, sizeof tail);
}

// Stores cells of the ASCII codes source ..< sourceEnd at `out`; every cell's other eight bytes
// (attribute, payload, width, semantic code) are `shared`. A cell is its code and the shared
// bytes, so four cells are twelve 32-bit words: c0 A B c1 | A B c2 A | B c3 A B.
[[gnu::always_inline]] inline void storeAsciiCells(unsigned char* out, const std::uint8_t* source,
                                                   const std::uint8_t* sourceEnd,
                                                   std::uint64_t shared) {
#if defined(__SSE2__)
    // Eight cells a step: the codes widened to 32 bits, each word shuffled into its lanes and
    // merged with the shared words. A run that does not end on a step ends with the step of its
    // last eight cells, which stores some cells again with the same values.
    if (sourceEnd - source >= 8) {
        // The shared eight bytes as two words: a holds the attribute, b the payload, width and
        // semantic code.
        const auto a = static_cast<int>(static_cast<std::uint32_t>(shared));
        const auto b = static_cast<int>(static_cast<std::uint32_t>(shared >> 32));
        // _mm_set_epi32 takes the highest lane first, so these read right to left: shared0 lies in
        // memory as 0, a, b, 0. The zero lanes are where the codes go.
        const __m128i shared0 = _mm_set_epi32(0, b, a, 0);
        const __m128i shared1 = _mm_set_epi32(a, 0, b, a);
        const __m128i shared2 = _mm_set_epi32(b, a, 0, b);
        // Masks for the code lanes: the first and last word of block 0, the third of block 1, the
        // second of block 2. They have to match the zero lanes above, since the two parts are
        // joined with OR.
        const __m128i codes0 = _mm_set_epi32(-1, 0, 0, -1);
        const __m128i codes1 = _mm_set_epi32(0, -1, 0, 0);
        const __m128i codes2 = _mm_set_epi32(0, 0, -1, 0);
        const __m128i zero = _mm_setzero_si128();
        // Writes four cells, 48 bytes, as three unaligned blocks. Each shuffle copies the wanted
        // code into its lane, the mask drops the other copies, and the OR fills in the shared
        // words.
        const auto storeFour = [&](unsigned char* to, __m128i codes) {
            const auto word = [&](__m128i spread, __m128i mask, __m128i rest) {
                return _mm_or_si128(_mm_and_si128(spread, mask), rest);
            };
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(to),
                word(_mm_shuffle_epi32(codes, _MM_SHUFFLE(1, 0, 0, 0)), codes0, shared0));
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(to + 16),
                word(_mm_shuffle_epi32(codes, _MM_SHUFFLE(2, 2, 2, 2)), codes1, shared1));
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(to + 32),
                word(_mm_shuffle_epi32(codes, _MM_SHUFFLE(3, 3, 3, 3)), codes2, shared2));
        };
        const auto storeEight = [&](unsigned char* to, const std::uint8_t* from) {
            // Interleaving with zero widens the eight codes to 16 bits; the two unpacks below
            // widen each half to 32 bits, four codes for each storeFour.
            const __m128i halves =
                _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(from)), zero);
            storeFour(to, _mm_unpacklo_epi16(halves, zero));
            storeFour(to + 48, _mm_unpackhi_epi16(halves, zero));
        };
        const std::size_t count = static_cast<std::size_t>(sourceEnd - source);
        for (std::size_t i = 0; i + 8 <= count; i += 8)
            storeEight(out + i * 12, source + i);
        // With 13 cells the loop stores 0 to 7 and this step stores 5 to 12, so 5, 6 and 7 are
        // written twice. The test for at least 8 above keeps count - 8 from going below zero and
        // the step from writing before the run.
        if (count % 8 != 0) storeEight(out + (count - 8) * 12, sourceEnd - 8);
        return;
    }
#endif
    // Takes runs shorter than eight cells, and runs of every length where SSE2 is not there.
    for (; source + 2 <= sourceEnd; source += 2, out += 24) {
        // Two cells are three words: code, shared (low half); shared (high half), code; shared.
        const std::uint64_t first = source[0] | shared << 32;
        const std::uint64_t second = (shared >> 32) | std::uint64_t{source[1]} << 32;
        std::memcpy(out, &first, 8);
        std::memcpy(out + 8, &second, 8);
        std::memcpy(out + 16, &shared, 8);
    }
    // An odd count leaves one cell, stored by itself so that nothing is written past the run.
    if (source < sourceEnd) {
        const std::uint32_t code = *source;
        std::memcpy(out, &code, sizeof code);
        std::memcpy(out + 4, &shared, sizeof shared);
    }
}

}  // namespace

// Without scrollbackRows the ring holds just the screen rows. A given attribute table is shared
// with its other holders; without one the buffer makes its own. self_ is a shared cell holding
// this buffer's address, which rows and hooks refer to weakly.
Buffer::Buffer(std::int64_t cols, std::int64_t rows, std::int64_t tabStopWidth,
               std::optional<std::int64_t> scrollbackRows, BidiPresentationState bidiState,
               std::shared_ptr<AttributeTable> attributes)
    : hasScrollback(scrollbackRows.has_value()),
      scrollback(scrollbackRows),
      defaultBidiState(bidiState),
      self_(std::make_shared<Buffer*>(this)),
      attributes_(attributes ? std::move(attributes) : std::make_shared<AttributeTable>()),
      scrollBottom_(rows - 1),
      marginRight_(cols - 1),
      cols_(cols),
      rows_(rows) {
    scroll = [](bool) {
        diagnostics::programmingError("This should be set after creating a buffer");
        std::abort();
    };
    // The callback holds a bare this, so the destructor must take it out of the table, which can
    // outlive the buffer.
    attributeUserHandle_ =
        attributes_->addUser([this](AttributeTable::UsedIds& used) { markUsedAttributes(used); });
    // Made in the body because makeRing hands out weak references to self_, which must exist by
    // then.
    lines_ = makeRing(scrollback ? rows + *scrollback : rows);
    setupTabStops(-1, tabStopWidth);
}

// Unregisters first, so the table cannot call into a dying buffer. Clearing the shared address
// then lets whoever still holds self_ see that the buffer is gone.
Buffer::~Buffer() {
    attributes_->removeUser(attributeUserHandle_);
    *self_ = nullptr;
}

// 25 rows with 500 of history give 525, cut to maxCapacity. A buffer without scrollback ignores
// the history argument.
std::int64_t Buffer::capacityFor(std::int64_t rows, std::optional<std::int64_t> history) const {
    std::int64_t extra = hasScrollback ? history.value_or(0) : 0;
    return std::min<std::int64_t>(rows + extra, maxCapacity);
}

std::unique_ptr<CircularBufferLineList> Buffer::makeRing(std::int64_t capacity) {
    auto ring = std::make_unique<CircularBufferLineList>(capacity);
    // The blank-row hook goes through the weak reference, not this: with the buffer gone it still
    // returns a row, 80 columns wide, instead of reading a dead object.
    ring->makeEmpty = [self = std::weak_ptr<Buffer*>(self_)](std::int64_t) {
        auto owner = self.lock();
        Buffer* buffer = owner ? *owner : nullptr;
        if (!buffer) return std::make_shared<BufferLine>(80);
        return buffer->getBlankLine(plainAttributeId, false);
    };
    setupLinesCallbacks(*ring);
    return ring;
}

// The buffer owns the ring, so the hooks hold it unowned: they never run once it is gone.
void Buffer::setupLinesCallbacks(CircularBufferLineList& ring) {
    // These two hooks keep linesWithImagesCount_ right as rows leave and enter the ring, so code
    // that moves rows through them must not count again.
    ring.onLineRecycled = [this](bool hadImages) {
        if (hadImages) --linesWithImagesCount_;
    };
    ring.onLinePushed = [this](bool hasImages) {
        if (hasImages) ++linesWithImagesCount_;
    };
    // Rows moved inside the ring are attached again; they keep the owner they have.
    ring.onLineAttached = [self = std::weak_ptr<Buffer*>(self_)](BufferLine& line) {
        if (!line.isOwnedBy(self)) line.setOwningBuffer(self);
    };
}

// The row is as wide as the buffer is now and already has its owner set, so it can go straight
// into the ring.
BufferLinePtr Buffer::getBlankLine(AttributeId attribute, bool isWrapped) const {
    CharData cell;
    cell.attributeId = attribute;
    auto line = std::make_shared<BufferLine>(cols_, cell, isWrapped, defaultBidiState);
    line->setOwningBuffer(self_);
    return line;
}

// Moves rows first to last, both included, by n and blanks the rows that come free; a range
// outside the ring changes nothing. For rows 2 to 5 moved up by 1, rows 3 to 5 go to 2 to 4, and
// the old row 2 comes round to 5 and is blanked.
void Buffer::shiftRows(std::int64_t first, std::int64_t last, std::int64_t n, bool up,
                       AttributeId attribute) {
    CircularBufferLineList& lines = *lines_;
    if (first < 0 || last >= lines.count() || first > last) return;
    const std::int64_t size = last - first + 1;
    n = std::clamp<std::int64_t>(n, 0, size);
    // Moving down by n is the same rotation as moving up by size - n, so one call serves both
    // ways.
    lines.rotate(first, last, up ? n : size - n);
    const std::int64_t vacated = up ? last - n + 1 : first;
    for (std::int64_t row = vacated; row < vacated + n; ++row) {
        const BufferLinePtr& line = lines.peek(row);
        // The row leaves the ring's count of rows with images whether it is cleared or given up.
        if (line && line->hasImages()) --linesWithImagesCount_;
        // A count of 1 means that only the ring holds the row, so its storage is used again. A row
        // held elsewhere too is replaced, or its other holder would see it turn blank.
        if (line && line.use_count() == 1)
            line->resetToBlank(cols_, attribute, defaultBidiState);
        else
            lines.set(row, getBlankLine(attribute, false));
    }
}

// Does nothing once the ring has a row, so a repeated call cannot add a second screen.
void Buffer::fillViewportRows(std::optional<Attribute> attribute) {
    if (lines_->count() != 0) return;
    AttributeId id = attribute ? attributes_->intern(*attribute) : plainAttributeId;
    for (std::int64_t i = 0; i < rows_; ++i)
        lines_->push(getBlankLine(id, false));
}

// A space rather than an empty cell. The attribute is interned here because a cell carries only
// its id in this buffer's table; no argument means Attribute::empty().
CharData Buffer::getNullCell(std::optional<Attribute> attribute) {
    CharData cell;
    cell.code = 32;
    cell.attributeId = attributes_->intern(attribute.value_or(Attribute::empty()));
    return cell;
}

// The row counts from the top of the displayed part: with yDisp_ at 100, row 3 reads ring row 103.
CharData Buffer::getChar(const Position& position) {
    return getCharAtBufferRelative({position.col, yDisp_ + position.row});
}

// Takes a ring row as it is; a row or column out of range gives CharData::Null instead of failing.
CharData Buffer::getCharAtBufferRelative(const Position& position) {
    if (!inRing(position.row)) return CharData::Null;
    BufferLine& line = (*lines_)[position.row];
    if (position.col < 0 || position.col >= line.count()) return CharData::Null;
    return line[position.col];
}

// Run by the attribute table through the user that the constructor registered. An id left out here
// would look unused to the table while cells still carry it.
void Buffer::markUsedAttributes(AttributeTable::UsedIds& used) const {
    for (std::int64_t i = 0; i < lines_->maxLength(); ++i) {
        // Every slot, also beyond the count: lowering and raising the count exposes them again.
        if (const auto& line = lines_->peek(i)) line->markUsedAttributes(used);
    }
}

// ---- printing -------------------------------------------------------------------------------

void Buffer::wrapToNextRow() {
    // Goes to the left margin only in margin mode. Either branch can change which row lies under
    // the cursor, so callers must look up their row and right edge again afterwards.
    x_ = marginMode ? marginLeft_ : 0;
    if (y_ < scrollBottom_) {
        // Read before y_ moves: the continuation row takes the bidi state of the row it continues.
        BidiPresentationState bidi = (*lines_)[yBase_ + y_].bidiState();
        ++y_;
        BufferLine& next = (*lines_)[yBase_ + y_];
        next.setWrapped(true);
        next.setBidiState(bidi);
    } else {
        scroll(true);
    }
}

// Writes one character of cell.width columns at the cursor. The payload and semantic code of the
// cell passed in are overwritten here; its code, width and attribute are kept.
void Buffer::insertCharacter(CharData cell, const PayloadResolver& resolvePayload) {
    const std::uint8_t contentCode = semanticContent.code();
    std::int64_t rightEdge = printEdge();
    const int width = cell.width;

    // The cursor can rest one column past the edge, so the wrap waits for the next character. With
    // the edge at 79, a wide character at column 79 needs column 80 and wraps, while a narrow one
    // still fits.
    if (x_ + width - 1 > rightEdge) {
        if (wraparound) {
            wrapToNextRow();
            rightEdge = printEdge();
        } else {
            // With wrapping off, a wide character that does not fit is dropped, as is a narrow one
            // past the last column in a tmux pane. Other narrow ones overwrite the cell at the
            // edge.
            if (width == 2 || (tmuxPane && x_ >= cols_)) return;
            x_ = rightEdge;
        }
    }
    BufferLine& line = (*lines_)[yBase_ + y_];
    if (insertMode) {
        CharData fill = CharData::Null;
        fill.attributeId = attributes_->intern(curAttr());
        // The cells shift apart at the cursor, and the cell at the right margin drops off:
        // neither may leave one half of a wide character behind.
        line.clearWideHalvesAround(x_, x_);
        line.clearWideHalvesAround(rightEdge + 1, rightEdge + 1);
        line.insertCells(x_, width, rightEdge, fill);
        // The shift can push the second half of a wide character over the margin; the first half
        // left at the edge is then blanked.
        if (line[std::min(rightEdge, line.count() - 1)].width == 2) line.set(rightEdge, fill);
    }
    if (x_ >= cols_) x_ = cols_ - 1;
    if (line.count() > 0) {
        // Clears the partners of wide characters that this write cuts. The end is exclusive: a
        // wide character at column 10 covers 10 to 12.
        const std::int64_t first = std::min(x_, line.count() - 1);
        line.clearWideHalvesAround(first, std::min(first + width, line.count()));
    }

    // Asked only now, so a dropped character never calls the resolver. No resolver, or no atom
    // from it, leaves payload 0.
    std::optional<TinyAtom> atom = resolvePayload ? resolvePayload() : std::nullopt;
    cell.payload = atom ? atom->code : 0;
    cell.semanticContentCode = contentCode;
    line.set(x_, cell);
    ++x_;
    // The second column gets a spacer of code 0 and width 0, the mark that the wide-half checks
    // look for. It carries the same payload, so both halves belong together.
    if (width > 1) {
        CharData spacer;
        spacer.code = 0;
        spacer.width = 0;
        spacer.payload = cell.payload;
        spacer.semanticContentCode = contentCode;
        spacer.attributeId = attributes_->intern(curAttr());
        for (int i = 1; i < width && x_ < cols_; ++i) {
            line.set(x_, spacer);
            ++x_;
        }
    }
    holdAtMarginWithoutWrap(rightEdge);
}

// Has the effect of insertCharacter for each character, but writes as many as fit in the row in
// one pass. In insert mode each character shifts the row, so they go one by one.
void Buffer::insertCharacters(std::span<const PrintedCharacter> characters, AttributeId attribute,
                              const PayloadResolver& resolvePayload) {
    if (insertMode) {
        for (const PrintedCharacter& each : characters) {
            CharData cell;
            cell.code = each.code;
            cell.width = each.width;
            cell.attributeId = attribute;
            insertCharacter(cell, resolvePayload);
        }
        return;
    }
    const std::uint8_t contentCode = semanticContent.code();
    std::int64_t rightEdge = printEdge();
    CharData cell;
    cell.attributeId = attribute;
    cell.semanticContentCode = contentCode;
    CharData spacer;
    spacer.code = 0;
    spacer.width = 0;
    spacer.semanticContentCode = contentCode;
    bool resolved = false;
    bool spacerResolved = false;
    // The row under the cursor, looked up again only after a wrap.
    BufferLine* line = nullptr;
    // Runs the resolver at most once a call, and only when a character is really stored; the later
    // cells reuse its payload.
    const auto resolve = [&] {
        if (resolved) return;
        std::optional<TinyAtom> atom = resolvePayload ? resolvePayload() : std::nullopt;
        cell.payload = spacer.payload = atom ? atom->code : 0;
        resolved = true;
    };
    // The spacer's attribute comes from curAttr(), not from the attribute argument, and is
    // interned only when a wide character turns up.
    const auto resolveSpacer = [&] {
        if (spacerResolved) return;
        spacer.attributeId = attributes_->intern(curAttr());
        spacerResolved = true;
    };
    // Each pass drops a character, stores a span or stores a single one, so next moves on and the
    // loop ends.
    for (std::size_t next = 0; next < characters.size();) {
        const int width = characters[next].width;
        if (x_ + width - 1 > rightEdge) {
            if (wraparound) {
                wrapToNextRow();
                rightEdge = printEdge();
                line = nullptr;
            } else if (width == 2 || (tmuxPane && x_ >= cols_)) {
                ++next;
                continue;  // dropped
            } else {
                x_ = rightEdge;
            }
        }
        if (line == nullptr) line = &(*lines_)[yBase_ + y_];
        if (x_ >= cols_) x_ = cols_ - 1;
        // The characters from here that the row holds whole before the edge are one span,
        // written in one pass. Only its two ends can cut a wide character in two: the start is
        // checked before the first cell is written, the end by the width that the span's last
        // cell had before.
        const std::int64_t lastColumn = std::min(rightEdge, line->count() - 1);
        // Asks whether the first character fits whole. That guarantees that the span below takes
        // at least one; without it the continue could repeat for ever.
        if (x_ + characters[next].width - 1 <= lastColumn) {
            // Has to be read before the span is stored: afterwards the cell at x_ no longer shows
            // that it was the second half of a pair.
            const bool cutAtStart = line->isWidePairAt(x_ - 1);
            resolve();
            const std::uint64_t narrowTail = cellTail(attribute, cell.payload, 1, contentCode);
            const std::uint64_t wideTail = cellTail(attribute, cell.payload, 2, contentCode);
            // The pointer is to column 0 of the row, so the cells below are indexed by absolute
            // column, not from x_.
            CharData* cells = line->mutableCells(x_);
            auto* out = reinterpret_cast<unsigned char*>(cells);
            std::int64_t column = x_;
            std::int8_t lastWidthBefore = 0;
            for (; next < characters.size(); ++next) {
                const PrintedCharacter each = characters[next];
                // Leaves the character for the outer loop, which wraps, drops or stores it singly.
                // With lastColumn at 79, a wide one at column 79 stops here.
                if (column + each.width - 1 > lastColumn) break;
                // Read before the store overwrites it. If the last cell replaced was the first
                // half of a wide character, its spacer just after the span has lost its partner.
                lastWidthBefore = cells[column + each.width - 1].width;
                storeCellWords(out + column * 12, each.code,
                               each.width == 2 ? wideTail : narrowTail);
                ++column;
                if (each.width == 2) {
                    resolveSpacer();
                    storeCellWords(out + column * 12, 0,
                                   cellTail(spacer.attributeId, spacer.payload, 0, contentCode));
                    ++column;
                }
            }
            line->mutableCells(column);
            const bool cutAtEnd =
                lastWidthBefore == 2 && column < line->count() && cells[column].width == 0;
            // -1 stands for an end that cut nothing. The test is made once for the whole span,
            // since cells inside it are overwritten whole.
            if (cutAtStart || cutAtEnd) [[unlikely]]
                line->clearWideHalves(cutAtStart ? x_ - 1 : -1, cutAtEnd ? column : -1);
            x_ = column;
            // The span was stored straight into the cells rather than through set, so the row has
            // to be bumped here.
            line->bump();
            continue;
        }
        // A character that the row cannot hold whole is stored as a single write stores it.
        const PrintedCharacter& each = characters[next++];
        // Reached when the row is shorter than the print edge, or when a wide character meets a
        // print area one column wide and does not fit even after a wrap.
        if (line->count() > 0) {
            const std::int64_t first = std::min(x_, line->count() - 1);
            line->clearWideHalvesAround(first, std::min(first + width, line->count()));
        }
        resolve();
        cell.code = each.code;
        cell.width = each.width;
        line->set(x_, cell);
        ++x_;
        if (width > 1) resolveSpacer();
        for (int i = 1; i < width && x_ < cols_; ++i) {
            line->set(x_, spacer);
            ++x_;
        }
    }
    holdAtMarginWithoutWrap(rightEdge);
}

std::int64_t Buffer::insertAsciiRun(std::span<const std::uint8_t> bytes, const Attribute& attribute,
                                    const PayloadResolver& resolvePayload) {
    // Passes the interning as a callable, so an attribute enters the table only if a cell is about
    // to be stored.
    return placeAsciiRun(
        bytes, [&] { return attributes_->intern(attribute); }, resolvePayload);
}

std::int64_t Buffer::insertAsciiRun(std::span<const std::uint8_t> bytes, AttributeId attribute,
                                    const PayloadResolver& resolvePayload) {
    return placeAsciiRun(
        bytes, [attribute] { return attribute; }, resolvePayload);
}

// Flattened: the row lookup and the wide-half checks are a few loads each, less than a call.
[[gnu::flatten]] bool Buffer::insertAsciiRunInRow(std::span<const std::uint8_t> bytes,
                                                  AttributeId attribute) {
    // The quick path for a run that ends in the current row. It returns false before changing
    // anything in insert mode, for an empty run, or if the run does not fit, and the caller must
    // then place it another way. With the edge at 79 and the cursor at 70, ten bytes end at 80 and
    // fit; eleven do not.
    const std::int64_t end = x_ + static_cast<std::int64_t>(bytes.size());
    const std::int64_t rightEdge = printEdge();
    if (insertMode || bytes.empty() || end > rightEdge + 1) return false;
    BufferLine& line = (*lines_)[yBase_ + y_];
    if (end > line.count()) return false;
    line.clearWideHalvesAround(x_, end);
    const std::uint8_t code = semanticContent.kase() == SemanticContent::Case::none
                                  ? std::uint8_t{0}
                                  : semanticContent.code();
    // No payload resolver is involved here: the cells get payload 0 and width 1.
    storeAsciiCells(reinterpret_cast<unsigned char*>(line.mutableCells(end) + x_), bytes.data(),
                    bytes.data() + bytes.size(), cellTail(attribute, 0, 1, code));
    line.bump();
    x_ = end;
    holdAtMarginWithoutWrap(rightEdge);
    return true;
}

// Returns how many bytes were placed: 0 in insert mode, fewer than given when wrapping is off and
// the edge is reached. The caller has to deal with the rest.
template <class AttributeOfRun>
std::int64_t Buffer::placeAsciiRun(std::span<const std::uint8_t> bytes,
                                   const AttributeOfRun& attributeOfRun,
                                   const PayloadResolver& resolvePayload) {
    if (insertMode) return 0;
    std::int64_t rightEdge = printEdge();
    const auto total = static_cast<std::int64_t>(bytes.size());
    std::int64_t written = 0;
    // A cell is its code and eight bytes that the whole run shares.
    std::uint64_t shared = 0;
    bool resolved = false;

    while (written < total) {
        if (x_ > rightEdge) {
            if (!wraparound) break;
            wrapToNextRow();
            rightEdge = printEdge();
        }
        // In 80 columns without margins, 12 bytes from column 75 give n = 5 and leave x_ at 80;
        // the next pass wraps and writes the other 7 from column 0.
        std::int64_t n = std::min(total - written, rightEdge - x_ + 1);
        BufferLine& line = (*lines_)[yBase_ + y_];
        // The resolver and the attribute callable run once, ahead of the first stored cell, and
        // the rows that follow reuse the same shared bytes.
        if (!resolved) {
            std::optional<TinyAtom> atom = resolvePayload ? resolvePayload() : std::nullopt;
            shared = cellTail(attributeOfRun(), atom ? atom->code : 0, 1, semanticContent.code());
            resolved = true;
        }
        // Cells that would land beyond the row go to its last cell, as a single write would.
        std::int64_t fits = std::clamp<std::int64_t>(line.count() - x_, 0, n);
        if (line.count() > 0) {
            // Only the two ends of the written span can cut a wide character in two.
            const std::int64_t first = std::min(x_, line.count() - 1);
            line.clearWideHalvesAround(first, std::min(x_ + n, line.count()));
        }
        const std::uint8_t* source = bytes.data() + written;
        storeAsciiCells(reinterpret_cast<unsigned char*>(line.mutableCells(x_ + fits) + x_), source,
                        source + fits, shared);
        // Of the bytes that do not fit, only the last would stay visible in the row's last cell,
        // so only that one is stored. For a row of 70 cells, x_ = 68 and n = 5, two bytes fit, and
        // then the fifth replaces cell 69.
        if (fits < n && line.count() > 0) {
            diagnostics::programmingError(
                "BufferLine: You passed an index out of range, adjusting to prevent crash, but "
                "you should debug");
            storeAsciiCells(reinterpret_cast<unsigned char*>(line.mutableCells(line.count()) +
                                                             line.count() - 1),
                            source + n - 1, source + n, shared);
        }
        line.bump();
        x_ += n;
        written += n;
    }
    if (written > 0) holdAtMarginWithoutWrap(rightEdge);
    return written;
}

// ---- tab stops ------------------------------------------------------------------------------

void Buffer::setupTabStops(std::int64_t index, std::int64_t tabStopWidth) {
    // Index -1 starts the stops afresh; another index keeps those to its left and fills in from
    // there, as after widening. With width 8, widening from 80 to 100 columns and index 80, column
    // 80 has no stop yet, so filling restarts at the stop in 72 and adds 80, 88 and 96.
    std::int64_t start;
    if (index == -1) {
        tabStops.assign(static_cast<std::size_t>(cols_), false);
        start = 0;
    } else {
        if (static_cast<std::int64_t>(tabStops.size()) > cols_)
            tabStops.resize(static_cast<std::size_t>(cols_));
        if (static_cast<std::int64_t>(tabStops.size()) < cols_)
            tabStops.resize(static_cast<std::size_t>(cols_), false);
        start = index;
        std::int64_t k = std::min(cols_ - 1, index);
        if (k >= 0 && !tabStops[static_cast<std::size_t>(k)]) start = previousTabStop(k);
    }
    // A width of zero would never move the loop below on, so no stops are set.
    if (tabStopWidth <= 0) return;
    for (std::int64_t col = std::max<std::int64_t>(start, 0); col < cols_; col += tabStopWidth)
        tabStops[static_cast<std::size_t>(col)] = true;
}

// Looks to the right of the given column, or of the cursor for -1, and never returns more than the
// right margin or last column. With 80 columns and stops every 8, column 3 gives 8 and column 75
// gives 79.
std::int64_t Buffer::nextTabStop(bool useMargins, std::int64_t index) const {
    std::int64_t end = useMargins ? marginRight_ : cols_ - 1;
    std::int64_t col = (index == -1 ? x_ : index) + 1;
    while (col < end && !(col >= 0 && col < static_cast<std::int64_t>(tabStops.size()) &&
                          tabStops[static_cast<std::size_t>(col)]))
        ++col;
    return std::min(col, end);
}

// Looks strictly to the left, so a column that is itself a stop gives the one before it: with
// stops every 8, 10 gives 8 and 8 gives 0. Column 0 ends the search even without a stop there.
std::int64_t Buffer::previousTabStop(std::int64_t index) const {
    std::int64_t start = index == -1 ? x_ : index;
    if (start < 0) return start;
    std::int64_t col = std::min(start, static_cast<std::int64_t>(tabStops.size())) - 1;
    while (col > 0 && !tabStops[static_cast<std::size_t>(col)])
        --col;
    return std::clamp<std::int64_t>(col, 0, cols_ - 1);
}

// ---- resetting and history ------------------------------------------------------------------

void Buffer::clear() {
    // The saved cursor and the tab stops are left as they are.
    marginWrapY_ = -1;
    yDisp_ = 0;
    yBase_ = 0;
    xBase = 0;
    linesTop = 0;
    x_ = 0;
    y_ = 0;
    lines_ = makeRing(capacityFor(rows_, scrollback));
    // Set by hand because the old ring was replaced as a whole and the new one holds no rows.
    linesWithImagesCount_ = 0;
    scrollTop_ = 0;
    scrollBottom_ = rows_ - 1;
    marginLeft_ = 0;
    marginRight_ = cols_ - 1;
    semanticContent = SemanticContent::none();
    semanticInput = SemanticInputState::idle;
    semanticClickMode = SemanticPromptClickMode::none();
    semanticUsesSpecialCursorKeys = false;
    semanticPromptStartLine.reset();
    semanticGroupCounter = 0;
    activeSemanticGroupID = 0;
}

void Buffer::softReset() {
    // Resets the saved cursor state and the side margins only; the cursor, the rows and the top
    // and bottom of the scroll region stay.
    savedAttr = Attribute::plain();
    savedX = 0;
    savedY = 0;
    savedCharset.reset();
    marginLeft_ = 0;
    marginRight_ = cols_ - 1;
    savedOriginMode = false;
    savedMarginMode = false;
    savedWraparound = false;
    savedReverseWraparound = false;
}

void Buffer::clearScrollback() {
    // Drops the rows above the screen and shifts what pointed past them: with yBase_ at 300, a
    // savedY of 310 becomes 10, and one of 100 stops at 0.
    if (yBase_ <= 0) return;
    lines_->dropOldest(std::min(lines_->count(), yBase_));
    savedY = std::max<std::int64_t>(0, savedY - yBase_);
    yBase_ = 0;
    yDisp_ = 0;
}

// No value means no history, a ring of just the screen rows.
void Buffer::changeHistorySize(std::optional<std::int64_t> history) {
    scrollback = history;
    hasScrollback = history.has_value();
    std::int64_t capacity = history ? std::min<std::int64_t>(rows_ + *history, maxCapacity) : rows_;
    if (capacity == lines_->maxLength()) return;
    // Drops the oldest rows before the ring shrinks, so the newest stay, and moves the row indexes
    // with them. From 200 rows to a capacity of 125 the excess is 75, and yBase_ goes from 175 to
    // 100.
    if (capacity < lines_->maxLength() && lines_->count() > capacity) {
        std::int64_t excess = lines_->count() - capacity;
        lines_->dropOldest(excess);
        yBase_ = std::max<std::int64_t>(0, yBase_ - excess);
        yDisp_ = std::max<std::int64_t>(0, yDisp_ - excess);
        savedY = std::max<std::int64_t>(0, savedY - excess);
    }
    lines_->setMaxLength(capacity);
}

// ---- images ---------------------------------------------------------------------------------

void Buffer::attachImage(std::shared_ptr<TerminalImage> image, std::int64_t absoluteRow) {
    if (!inRing(absoluteRow)) return;
    BufferLine& line = (*lines_)[absoluteRow];
    // Read before the eviction and the attach: the count covers rows, not images, and rises only
    // when a row gets its first.
    bool hadImages = line.hasImages();
    // A program can pile slices onto one row without end: the oldest goes first.
    if (line.images_.size() >= maxImagesPerLine) line.images_.erase(line.images_.begin());
    line.attach(std::move(image));
    if (!hadImages) ++linesWithImagesCount_;
}

void Buffer::clearImagesFromLine(std::int64_t absoluteRow) {
    if (!inRing(absoluteRow)) return;
    BufferLine& line = (*lines_)[absoluteRow];
    if (!line.hasImages()) return;
    line.clearImages();
    --linesWithImagesCount_;
}

std::size_t Buffer::removeImagesFromLine(std::int64_t absoluteRow,
                                         const std::function<bool(TerminalImage&)>& test) {
    if (!inRing(absoluteRow)) return 0;
    const auto& slot = lines_->peek(absoluteRow);
    if (!slot || !slot->hasImages()) return 0;
    auto& images = slot->images_;
    // Keeps the remaining images in their order, which attachImage relies on to evict the oldest
    // first.
    const auto kept = std::stable_partition(images.begin(), images.end(),
                                            [&](const auto& image) { return !test(*image); });
    const auto removed = static_cast<std::size_t>(images.end() - kept);
    if (removed == 0) return 0;
    images.erase(kept, images.end());
    slot->bump();
    // The row leaves the count only when its last image went.
    if (images.empty()) --linesWithImagesCount_;
    return removed;
}

// Counts afresh from the rows in use, for when rows changed without the hooks that keep the
// running count.
void Buffer::recalculateLinesWithImagesCount() {
    std::int64_t count = 0;
    for (std::int64_t i = 0; i < lines_->count(); ++i) {
        if (const auto& line = lines_->peek(i); line && line->hasImages()) ++count;
    }
    linesWithImagesCount_ = count;
}

std::vector<std::uint16_t> Buffer::usedPayloadCodes() {
    // One flag for each 16-bit value, so a code is listed once, in the order first met. Payload 0
    // means none and is left out.
    std::vector<bool> seen(65536, false);
    std::vector<std::uint16_t> codes;
    // Goes over the slots beyond the count and the cells up to each row's capacity too, so a code
    // kept only in a hidden cell is still reported.
    for (std::int64_t i = 0; i < lines_->maxLength(); ++i) {
        const auto& line = lines_->peek(i);
        if (!line) continue;
        for (std::int64_t c = 0; c < line->capacity(); ++c) {
            std::uint16_t payload = line->data()[c].payload;
            if (payload != 0 && !seen[payload]) {
                seen[payload] = true;
                codes.push_back(payload);
            }
        }
    }
    return codes;
}

}  // namespace corvane::termloom
