// Printing and the basic line controls: decoding printable runs into cells, a cell for every
// scalar with a width of its own, joining the scalars without one (combining characters, joiners,
// variation selectors) onto the cell before them, and line feed, backspace, carriage return, tab
// and index.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "corvane/termloom/terminal.hpp"
#include "corvane/termloom/variation_bases.hpp"
#include "diagnostics.hpp"
#include "scalar_block_table.hpp"
#include "unicode_tables.hpp"
#include "width_table.hpp"

namespace corvane::termloom {

namespace {

std::size_t scalarUtf8Length(char32_t s) {
    return s < 0x80 ? 1 : s < 0x800 ? 2 : s < 0x10000 ? 3 : 4;
}

std::size_t utf8Length(std::u32string_view text) {
    std::size_t bytes = 0;
    for (char32_t s : text)
        bytes += scalarUtf8Length(s);
    return bytes;
}

// The bytes a cell of a tmux pane holds: it drops what would make a character longer.
constexpr std::size_t tmuxCellBytes = 21;

bool isRegionalIndicator(char32_t s) {
    return s >= 0x1F1E6 && s <= 0x1F1FF;
}

bool isSkinToneModifier(char32_t s) {
    return s >= 0x1F3FB && s <= 0x1F3FF;
}

bool inPrintRanges(char32_t s, const unicode_tables::ScalarRange* ranges, std::size_t count) {
    const auto* end = ranges + count;
    const auto* found = std::upper_bound(
        ranges, end, s, [](char32_t v, const unicode_tables::ScalarRange& r) { return v < r.lo; });
    return found != ranges && s <= (found - 1)->hi;
}

std::optional<unicode_tables::CategoryClass> categoryOf(char32_t s) {
    const auto* begin = unicode_tables::categoryRanges;
    const auto* end = begin + unicode_tables::categoryRangeCount;
    const auto* found = std::upper_bound(
        begin, end, s, [](char32_t v, const unicode_tables::CategoryRange& r) { return v < r.lo; });
    if (found == begin || s > (found - 1)->hi) return std::nullopt;
    return (found - 1)->category;
}

// The type of the range of `ranges` that holds `s`, if any.
template <class Range>
std::optional<decltype(Range::type)> typeInRanges(char32_t s, const Range* ranges,
                                                  std::size_t count) {
    const auto* end = ranges + count;
    const auto* found =
        std::upper_bound(ranges, end, s, [](char32_t v, const Range& r) { return v < r.lo; });
    if (found == ranges || s > (found - 1)->hi) return std::nullopt;
    return (found - 1)->type;
}

std::optional<unicode_tables::HangulType> hangulTypeOf(char32_t s) {
    if (s < 0x1100) return std::nullopt;
    return typeInRanges(s, unicode_tables::hangulRanges, unicode_tables::hangulRangeCount);
}

// No scalar below the first combining mark has a grapheme or conjunct class.
constexpr char32_t firstClassifiedScalar = 0x300;

// From a two-step table of the class plus one (0: none), built once from the ranges.
std::optional<unicode_tables::GraphemeClass> graphemeClassOf(char32_t s) {
    using Table = ScalarBlockTable<std::uint8_t>;
    if (s < firstClassifiedScalar || s >= Table::scalarCount) return std::nullopt;
    static const Table table = [] {
        std::vector<std::uint8_t> all(Table::scalarCount, 0);
        for (std::size_t i = 0; i < unicode_tables::graphemeRangeCount; ++i) {
            const auto& range = unicode_tables::graphemeRanges[i];
            std::fill(all.begin() + range.lo, all.begin() + range.hi + 1,
                      static_cast<std::uint8_t>(static_cast<std::uint8_t>(range.type) + 1));
        }
        return Table(all);
    }();
    const std::uint8_t value = table[s];
    if (value == 0) return std::nullopt;
    return static_cast<unicode_tables::GraphemeClass>(value - 1);
}

std::optional<unicode_tables::ConjunctClass> conjunctClassOf(char32_t s) {
    if (s < firstClassifiedScalar) return std::nullopt;
    return typeInRanges(s, unicode_tables::conjunctRanges, unicode_tables::conjunctRangeCount);
}

// Whether consonant `next` continues an Indic conjunct: `base` ends in a consonant followed by
// linkers and extending scalars, at least one of them a linker.
bool continuesConjunct(std::u32string_view base, char32_t next) {
    using unicode_tables::ConjunctClass;
    if (conjunctClassOf(next) != ConjunctClass::consonant) return false;
    bool linked = false;
    for (std::size_t i = base.size(); i-- > 0;) {
        const auto type = conjunctClassOf(base[i]);
        if (!type) return false;
        if (*type == ConjunctClass::consonant) return linked;
        if (*type == ConjunctClass::linker) linked = true;
    }
    return false;
}

// Whether `base` ends in an odd number of regional indicators, the first of a pair.
bool endsInUnpairedRegionalIndicator(std::u32string_view base) {
    std::size_t count = 0;
    for (std::size_t i = base.size(); i-- > 0 && isRegionalIndicator(base[i]);)
        ++count;
    return count % 2 == 1;
}

// Whether jamo or syllable `next` continues the Hangul syllable that ends in `last`: a leading
// consonant takes any jamo or syllable but a trailing one, a vowel (or a syllable without a
// final) takes a vowel or a trailing consonant, and a trailing consonant takes another.
bool continuesHangulSyllable(char32_t last, char32_t next) {
    using unicode_tables::HangulType;
    const auto before = hangulTypeOf(last);
    const auto after = hangulTypeOf(next);
    if (!before || !after) return false;
    switch (*before) {
        case HangulType::L:
            return *after != HangulType::T;
        case HangulType::V:
        case HangulType::LV:
            return *after == HangulType::V || *after == HangulType::T;
        case HangulType::T:
        case HangulType::LVT:
            return *after == HangulType::T;
    }
    return false;
}

bool isMark(char32_t s) {
    return categoryOf(s) == unicode_tables::CategoryClass::mark;
}

// Scalars that attach to the character before them without a width of their own.
bool isJoinerLike(char32_t s, int width) {
    return width == 0 || s == 0x200D || (s >= 0xFE00 && s <= 0xFE0F) ||
           (s >= 0x180B && s <= 0x180D) || s == 0x180F || (s >= 0xE0100 && s <= 0xE01EF) ||
           isSkinToneModifier(s);
}

bool isPictograph(char32_t s) {
    return s >= 0x80 && inPrintRanges(s, unicode_tables::extendedPictographicRanges,
                                      unicode_tables::extendedPictographicRangeCount);
}

// Whether `base`, which ends in a zero-width joiner, is a pictograph, then extending scalars
// (marks, selectors, skin-tone modifiers, tags), then that joiner: only then does a pictograph
// after the joiner continue the character.
bool joinerFollowsPictograph(std::u32string_view base) {
    for (std::size_t i = base.size() - 1; i-- > 0;) {
        const char32_t c = base[i];
        const bool extending = c != 0x200D && (isJoinerLike(c, 1) || isMark(c) ||
                                               (c >= 0xE0020 && c <= 0xE007F) || c == 0x200C);
        if (!extending) return isPictograph(c);
    }
    return false;
}

// Whether `base` followed by `s` stays one user-perceived character, by the cluster rules the
// joins rely on: extending scalars (marks, joiners, selectors, emoji tags) and spacing marks
// extend; a prepended scalar takes what follows; jamo join into a syllable; a consonant joins
// an Indic conjunct after a linker; after a zero-width joiner a pictograph continues the
// sequence; two regional indicators pair.
bool staysOneCluster(std::u32string_view base, char32_t s) {
    using unicode_tables::GraphemeClass;
    if (base.empty()) return false;
    if (s == 0x200D || s == 0x200C) return true;
    if (continuesHangulSyllable(base.back(), s)) return true;
    const auto type = graphemeClassOf(s);
    if (type == GraphemeClass::extend || type == GraphemeClass::spacingMark) return true;
    // Format characters other than these are controls, which break a cluster on either side.
    if (categoryOf(s) == unicode_tables::CategoryClass::format && type != GraphemeClass::prepend)
        return false;
    if (graphemeClassOf(base.back()) == GraphemeClass::prepend) return true;
    if (continuesConjunct(base, s)) return true;
    if (isJoinerLike(s, 1) || isMark(s)) return true;
    if (base.back() == 0x200D) return isPictograph(s) && joinerFollowsPictograph(base);
    if (isRegionalIndicator(s)) return endsInUnpairedRegionalIndicator(base);
    return false;
}

// The column width of a scalar and whether it extends any character before it (a mark, a
// selector, a joiner: what staysOneCluster takes after anything), from one lookup.
struct PrintProperties {
    int width;
    bool extendsAny;
};

// One byte a scalar: the width plus one in the low two bits, whether it extends any character in
// the next.
class PrintPropertyTable {
  public:
    using Table = ScalarBlockTable<std::uint8_t>;
    explicit PrintPropertyTable(const std::vector<std::uint8_t>& all) : table_(all) {}
    PrintProperties operator[](char32_t s) const {
        if (s >= Table::scalarCount) return {UnicodeUtil::columnWidth(s), false};
        const std::uint8_t value = table_[s];
        return {(value & 3) - 1, (value & extendsAnyBit) != 0};
    }
    static constexpr std::uint8_t extendsAnyBit = 4;

  private:
    Table table_;
};

const PrintPropertyTable& printPropertyTable() {
    using Table = PrintPropertyTable::Table;
    static const PrintPropertyTable table = [] {
        using unicode_tables::GraphemeClass;
        // The width plus one, filled range by range as the width table is; only the few
        // scalars of the extending ranges are visited one by one.
        std::vector<std::uint8_t> all(Table::scalarCount, 2);
        for (std::size_t i = 0; i < width_table::rangeCount; ++i) {
            const width_table::Range& range = width_table::ranges[i];
            std::fill(all.begin() + range.lo, all.begin() + range.hi + 1,
                      static_cast<std::uint8_t>(range.width + 1));
        }
        const auto extend = [&](char32_t lo, char32_t hi) {
            for (char32_t s = std::max<char32_t>(lo, firstClassifiedScalar); s <= hi; ++s)
                all[s] |= PrintPropertyTable::extendsAnyBit;
        };
        for (std::size_t i = 0; i < unicode_tables::graphemeRangeCount; ++i) {
            const auto& range = unicode_tables::graphemeRanges[i];
            if (range.type == GraphemeClass::extend || range.type == GraphemeClass::spacingMark)
                extend(range.lo, range.hi);
        }
        extend(0x200C, 0x200D);
        return PrintPropertyTable(all);
    }();
    return table;
}

// Whether every byte is printable ASCII (0x20 to 0x7E), eight bytes a step.
bool isPrintableAscii(ByteView run) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    std::size_t i = 0;
    for (; i + 8 <= run.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, run.data() + i, sizeof word);
        // A high bit for some byte below 0x20, or from 0x7F up (0x7F plus one reaches 0x80).
        const std::uint64_t below = (word - ones * 0x20) & ~word;
        const std::uint64_t above = word | (word + ones);
        if ((below | above) & highs) return false;
    }
    const std::size_t rest = run.size() - i;
    if (rest == 0) return true;
    // The last bytes in one word: the last eight overlapping those checked, or for a short run
    // its bytes (some twice) filled up with a letter.
    std::uint64_t word = ones * 'a';
    const std::uint8_t* tail = run.data() + i;
    if (run.size() >= 8) {
        std::memcpy(&word, run.data() + run.size() - 8, sizeof word);
    } else if (rest >= 4) {
        std::uint32_t first;
        std::uint32_t last;
        std::memcpy(&first, tail, sizeof first);
        std::memcpy(&last, tail + rest - 4, sizeof last);
        word = first | std::uint64_t{last} << 32;
    } else {
        word = (word & ~0xFFFFFFull) | tail[0] | std::uint64_t{tail[rest / 2]} << 8 |
               std::uint64_t{tail[rest - 1]} << 16;
    }
    const std::uint64_t below = (word - ones * 0x20) & ~word;
    const std::uint64_t above = word | (word + ones);
    return ((below | above) & highs) == 0;
}

}  // namespace

std::vector<std::size_t> UnicodeUtil::characterEnds(std::u32string_view scalars) {
    std::vector<std::size_t> ends;
    std::size_t begin = 0;
    for (std::size_t index = 1; index < scalars.size(); ++index) {
        if (staysOneCluster(scalars.substr(begin, index - begin), scalars[index])) continue;
        ends.push_back(index);
        begin = index;
    }
    if (!scalars.empty()) ends.push_back(scalars.size());
    return ends;
}

// Inlined into handlePrint's short path.
[[gnu::always_inline]] inline AttributeId Terminal::penAttributeId() {
    AttributeTable& table = buffer_->attributes();
    if (penCollections_ != table.collections()) {
        penId_ = table.intern(curAttr_);
        penCollections_ = table.collections();  // interning may have collected
    } else {
        // A scroll while the cells are written interns the erase attribute, which may collect
        // before any row holds the pen's id.
        table.keepAsRecent(penId_);
    }
    return penId_;
}

void Terminal::handlePrintStateReset() {
    printDecoder_.reset();
}

void Terminal::handlePrint(ByteView run, bool printableAscii) {
    Buffer& buffer = *buffer_;
    if (!charset && printDecoder_.pending().empty() && !tmuxJoinerPending_ &&
        (printableAscii || isPrintableAscii(run))) {
        // Most runs between colour changes end before the row's edge: one store and one mark.
        if (!activeHyperlink_) {
            const std::int64_t row = buffer.y();
            if (buffer.insertAsciiRunInRow(run, penAttributeId())) {
                updateRange(row);
                return;
            }
        }
        const std::int64_t rowBefore = buffer.y();
        const std::int64_t displayBefore = buffer.yDisp();
        updateRange(rowBefore);
        const AttributeId pen = penAttributeId();
        const std::int64_t placed =
            activeHyperlink_
                ? buffer.insertAsciiRun(run, pen, [this] { return resolveActiveHyperlink(); })
                : buffer.insertAsciiRun(run, pen, Buffer::PayloadResolver());
        if (placed == static_cast<std::int64_t>(run.size())) {
            // Marking the same row at the same display offset again would change nothing.
            if (buffer_->y() != rowBefore || buffer_->yDisp() != displayBefore)
                updateRange(buffer_->y());
            return;
        }
        // Nothing is placed in insert mode; without auto-wrap the rest lands in the last
        // column, which the character path does the same way from the first byte.
    }
    updateRange(buffer_->y());
    if (!charset && wraparound && !buffer.insertMode)
        printNonAsciiRun(run);
    else
        printDecoder_.decode(run, [this](char32_t scalar) { printScalar(scalar); });
    updateRange(buffer_->y());
}

void Terminal::printNonAsciiRun(ByteView run) {
    // With auto-wrap on, a character the batch holds lands right before the cursor, so it is
    // the cell the next scalar without a width would join. A scalar with a width stands in a
    // cell of its own, so every such scalar goes to the batch.
    constexpr std::size_t batchSize = 256;
    std::array<Buffer::PrintedCharacter, batchSize> batch;
    std::size_t batched = 0;
    const auto flush = [&]() __attribute__((noinline)) {
        if (batched == 0) return;
        buffer_->insertCharacters(std::span(batch.data(), batched), penAttributeId(),
                                  [this] { return resolveActiveHyperlink(); });
        batched = 0;
    };
    // The scalars of the last character batched, onto which a zero-width scalar joins in the
    // batch as joinOnto would join it onto the cell. Variation selectors, which a character
    // takes only when it has both presentations, and what a tmux pane keeps apart (a joiner, a
    // cell at its byte bound) keep the per-character path.
    constexpr std::size_t maxJoinedInBatch = 16;
    std::array<char32_t, maxJoinedInBatch> lastScalars;
    std::size_t lastScalarCount = 0;
    const bool tmuxPane = namesItselfTmux();
    // Inlined like `place`: a combining mark after every letter is common text.
    const auto joinsLastBatched = [&](char32_t s, bool extendsAny) __attribute__((always_inline)) {
        if (batched == 0 || lastScalarCount == maxJoinedInBatch || s == 0xFE0E || s == 0xFE0F ||
            (tmuxPane && (s == 0x200D || tmuxJoinerPending_)))
            return false;
        const std::u32string_view base(lastScalars.data(), lastScalarCount);
        if (tmuxPane && utf8Length(base) + scalarUtf8Length(s) > tmuxCellBytes) return false;
        if (!extendsAny && !staysOneCluster(base, s)) return false;
        Buffer::PrintedCharacter& last = batch[batched - 1];
        const auto joinedCode = graphemes_.joinedCode(last.code, base, s);
        if (!joinedCode) return false;
        last.code = *joinedCode;
        lastScalars[lastScalarCount++] = s;
        return true;
    };
    const PrintPropertyTable& properties = printPropertyTable();
    // Inlined into the decoder's loop: a call per scalar would cost more than the common case.
    const auto place = [&](char32_t s) __attribute__((always_inline)) {
        if (s >= 0x20 && s < 0x7F) {
            // Printable ASCII has width 1 and joins nothing.
            batch[batched++] = {static_cast<std::int32_t>(s), 1};
            lastScalars[0] = s;
            lastScalarCount = 1;
            if (batched == batchSize) flush();
            return;
        }
        const auto [width, extendsAny] = properties[s];
        if ((width == 1 || width == 2) && !tmuxJoinerPending_) {
            std::optional<std::int32_t> cellCode = static_cast<std::int32_t>(s);
            if (s >= 0x10000) cellCode = graphemes_.code(std::u32string_view(&s, 1));
            if (cellCode) {
                batch[batched++] = {*cellCode, static_cast<std::int8_t>(width)};
                lastScalars[0] = s;
                lastScalarCount = 1;
                if (batched == batchSize) flush();
                return;
            }
        }
        if (width == 0 && joinsLastBatched(s, extendsAny)) return;
        flush();
        lastScalarCount = 0;
        printScalar(s);
    };
    printDecoder_.decode(run, place);
    flush();
}

void Terminal::printScalar(char32_t s) {
    if (s <= 0x7E && charset) {
        if (auto found = charset->find(static_cast<std::uint8_t>(s)); found != charset->end()) {
            std::size_t index = 0;
            auto translated = utf8::decodeNext(found->second, index);
            if (translated) {
                if (tmuxJoinerPending_) {
                    // tmux joins a line-drawing character to the joiner before it too.
                    tmuxJoinerPending_ = false;
                    joinAfterTmuxJoiner(*translated);
                } else if (auto cellCode = code(std::u32string(1, *translated))) {
                    insertCell(*cellCode, 1);
                }
                return;
            }
        }
    }
    const int width = UnicodeUtil::columnWidth(s);
    if (width < 0) return;
    // A tmux pane joins the character after a zero-width joiner to the cell before the joiner,
    // whatever its width; printable ASCII that it writes in runs (auto-wrap on, insert mode
    // off) does not end the wait.
    if (tmuxJoinerPending_ && (s > 0x7E || !wraparound || buffer_->insertMode)) {
        tmuxJoinerPending_ = false;
        joinAfterTmuxJoiner(s);
        return;
    }
    if (width == 0) {
        if (s == 0x200D && namesItselfTmux()) {
            tmuxJoinerPending_ = true;
            return;
        }
        // A scalar without a width of its own belongs to the character before it; without one
        // it is dropped.
        if (auto target = combiningTarget(*buffer_)) joinOnto(target->first, target->second, s);
        return;
    }
    // Every scalar with a width takes a cell of its own, so that a sequence takes the sum of
    // its scalars' widths, as the programs and tmux count it.
    if (auto cellCode = code(std::u32string(1, s))) insertCell(*cellCode, width);
}

void Terminal::joinAfterTmuxJoiner(char32_t s) {
    const auto target = combiningTarget(*buffer_);
    // With no cell before the cursor, tmux drops both.
    if (!target) return;
    joinOnto(target->first, target->second, 0x200D);
    joinOnto(target->first, target->second, s);
}

void Terminal::insertCell(std::int32_t cellCode, int width) {
    CharData cell;
    cell.code = cellCode;
    cell.width = static_cast<std::int8_t>(width);
    cell.attributeId = penAttributeId();
    buffer_->insertCharacter(cell, [this] { return resolveActiveHyperlink(); });
}

// Joins `s` onto the cell at (row, col), keeping its width; false when the result would not be
// one character, or cannot be stored, so that `s` is dropped.
bool Terminal::joinOnto(std::int64_t row, std::int64_t col, char32_t s) {
    Buffer& buffer = *buffer_;
    BufferLine& line = buffer.lines()[row];
    if (line.count() == 0) return false;
    col = std::min(col, line.count() - 1);
    CharData cell = line[col];
    // A cluster already at its byte bound refuses every longer join; knowing that up front
    // keeps a flood of marks onto one cell as cheap as plain text.
    const bool tmuxPane = namesItselfTmux();
    const std::size_t bound = tmuxPane ? tmuxCellBytes : GraphemeTable::maxClusterBytes;
    if (cell.code == boundCluster_.code && boundCluster_.bytes + scalarUtf8Length(s) > bound)
        return false;
    const std::u32string base = character(cell.code);
    if (!staysOneCluster(base, s)) return false;
    // A variation selector after a character without two presentations selects nothing; a
    // tmux pane keeps it all the same.
    if ((s == 0xFE0E || s == 0xFE0F) && !tmuxPane && !VariationBases::contains(base.back()))
        return false;
    const std::size_t baseBytes = utf8Length(base);
    const std::optional<std::int32_t> joinedCode = baseBytes + scalarUtf8Length(s) > bound
                                                       ? std::nullopt
                                                       : graphemes_.joinedCode(cell.code, base, s);
    if (!joinedCode) {
        if (baseBytes + scalarUtf8Length(s) > bound) boundCluster_ = {cell.code, baseBytes};
        return false;
    }
    cell.code = *joinedCode;
    line.set(col, cell);
    updateRange(row - buffer.yDisp());
    return true;
}

std::optional<std::pair<std::int64_t, std::int64_t>> Terminal::combiningTarget(Buffer& buffer) {
    if (buffer.x() == 0) return std::nullopt;
    const std::int64_t row = buffer.yBase() + buffer.y();
    if (row >= buffer.lines().count()) return std::nullopt;
    const BufferLine& line = buffer.lines()[row];
    std::int64_t col = std::min(buffer.x(), line.count()) - 1;
    while (col > 0 && line[col].width == 0)
        --col;
    if (col < 0) return std::nullopt;
    const CharData& cell = line[col];
    if (cell.width <= 0 || cell.code == 0) return std::nullopt;
    return std::pair{row, col};
}

void Terminal::restrictCursor(bool clampToLastColumn) {
    Buffer& buffer = *buffer_;
    // A cursor waiting to wrap at the right margin stands on it, as one waiting at the screen's
    // edge stands on the last column.
    if (clampToLastColumn && buffer.waitsToWrapAtMargin()) buffer.setX(buffer.marginRight());
    buffer.setX(std::clamp<std::int64_t>(buffer.x(), 0, clampToLastColumn ? cols_ - 1 : cols_));
    if (originMode)
        buffer.setY(std::clamp(buffer.y(), buffer.scrollTop(), buffer.scrollBottom()));
    else
        buffer.setY(std::clamp<std::int64_t>(buffer.y(), 0, rows_ - 1));
    markRow(buffer.y());
}

void Terminal::scroll(bool isWrapped) {
    Buffer& buffer = *buffer_;
    auto& lines = buffer.lines();
    const std::int64_t top = buffer.yBase() + buffer.scrollTop();
    const std::int64_t bottom = buffer.yBase() + buffer.scrollBottom();
    const BidiPresentationState bidi = isWrapped && bottom >= 0 && bottom < lines.count()
                                           ? lines[bottom].bidiState()
                                           : currentBidiState;
    const CharData erase = eraseCell();
    auto newLine = [&] {
        auto row = buffer.getBlankLine(erase.attributeId, isWrapped);
        row->setBidiState(bidi);
        return row;
    };
    const bool narrowMargins =
        marginMode && (buffer.marginLeft() > 0 || buffer.marginRight() < cols_ - 1);
    if (narrowMargins) {
        // Only the columns between the margins move; nothing enters the scrollback.
        if (bottom >= lines.count()) return;
        const std::int64_t left = buffer.marginLeft();
        const std::int64_t width = buffer.marginRight() - left + 1;
        for (std::int64_t row = top; row < bottom; ++row) {
            BufferLine& to = lines[row];
            BufferLine& from = lines[row + 1];
            const std::int64_t len = std::min({width, to.count() - left, from.count() - left});
            if (len > 0) to.copyFrom(from, left, left, len);
            to.setWrapped(false);
            to.setBidiState(from.bidiState());
            buffer.clearImagesFromLine(row);
            to.renderMode = BufferLine::RenderLineMode::single;
        }
        BufferLine& last = lines[bottom];
        last.replaceCells(left, std::min(left + width, last.count()), erase);
        last.setWrapped(false);
        last.setBidiState(currentBidiState);
        buffer.clearImagesFromLine(bottom);
        last.renderMode = BufferLine::RenderLineMode::single;
        selectionsInvalidateForColumnRestrictedScroll(top, bottom, left, buffer.marginRight());
    } else if (buffer.scrollTop() > 0) {
        if (bottom >= lines.count()) {
            diagnostics::warning(
                fmt::format("scroll: bottomRow {} >= lines.count {}, state: yBase={} "
                            "scrollTop={} scrollBottom={} isAlternate={}",
                            bottom, lines.count(), buffer.yBase(), buffer.scrollTop(),
                            buffer.scrollBottom(), isCurrentBufferAlternate()));
            return;
        }
        // The region's top row is given up and comes back as its new bottom row.
        buffer.shiftRows(top, bottom, 1, true, erase.attributeId);
        BufferLine& entered = lines[bottom];
        entered.setWrapped(isWrapped);
        entered.setBidiState(bidi);
        selectionsAdjustForInPlaceScroll(top, bottom, 1);
    } else {
        auto trimmed = [&] {
            if (buffer.hasScrollback) ++buffer.linesTop;
            if (!selections_.empty()) selectionsAdjustForInPlaceScroll(0, lines.count() - 1, 1);
            if (userScrolling) buffer.setYDisp(std::max<std::int64_t>(buffer.yDisp() - 1, 0));
        };
        auto grew = [&] {
            buffer.setYBase(buffer.yBase() + 1);
            if (!userScrolling) buffer.setYDisp(buffer.yDisp() + 1);
        };
        const bool full = lines.count() == lines.maxLength();
        if (bottom + 1 == lines.count()) {
            if (full) {
                lines.recycle(erase.attributeId);
                BufferLine& reused = lines[lines.count() - 1];
                reused.setWrapped(isWrapped);
                reused.setBidiState(bidi);
                trimmed();
            } else {
                lines.push(newLine());
                grew();
            }
        } else {
            // The region ends above the last row: its top row enters the scrollback and the
            // rows below the region keep their places.
            lines.splice(bottom + 1, 0, {newLine()}, [](std::int64_t) {});
            if (full)
                trimmed();
            else
                grew();
        }
    }
    if (!userScrolling) buffer.setYDisp(buffer.yBase());
    updateRange(buffer.scrollTop(), true);
    updateRange(buffer.scrollBottom(), true);
    if (!(buffer.scrollTop() == 0 && buffer.scrollBottom() == rows_ - 1 && buffer.hasScrollback)) {
        markRow(buffer.scrollTop());
        markRow(buffer.scrollBottom());
    }
    if (buffer.hasAnyImages()) updateKittyRelativePlacementsForCurrentBuffer();
    notifyDelegate([&](TerminalDelegate& d) { d.scrolled(*this, buffer.yDisp()); });
}

void Terminal::cmdLineFeedBasic() {
    Buffer& buffer = *buffer_;
    // A cursor waiting to wrap, at the screen's edge or at the right margin, stands on the
    // column before.
    const bool waiting = buffer.x() >= cols_ || buffer.waitsToWrapAtMargin();
    bool moved = false;
    if (buffer.y() == buffer.scrollBottom()) {
        if (!marginMode ||
            (buffer.x() >= buffer.marginLeft() && buffer.x() <= buffer.marginRight())) {
            scroll(false);
            moved = true;
        }
    } else if (buffer.y() < rows_ - 1) {
        buffer.setY(buffer.y() + 1);
        BufferLine& line = buffer.lines()[buffer.yBase() + buffer.y()];
        if (!line.isWrapped()) line.setBidiState(currentBidiState);
        moved = true;
    }
    if (waiting) buffer.setX(buffer.x() - 1);
    // A line feed inside an open command line (a shell echoing Enter in a multi-line command)
    // joins the new row to the prompt group across the hard break.
    if (moved && buffer.activeSemanticGroupID != 0 &&
        (buffer.semanticInput == SemanticInputState::prompt ||
         buffer.semanticInput == SemanticInputState::armed)) {
        BufferLine& line = buffer.lines()[buffer.yBase() + buffer.y()];
        if (line.semanticHardContinuationGroup != buffer.activeSemanticGroupID) {
            line.semanticHardContinuationGroup = buffer.activeSemanticGroupID;
            line.bump();
        }
    }
    notifyDelegate([&](TerminalDelegate& d) { d.linefeed(*this); });
    if (lineFeedMode) {
        if (originMode && marginMode) {
            if (buffer.marginLeft() >= 0) buffer.setX(buffer.marginLeft());
        } else {
            buffer.setX(0);
        }
    }
}

void Terminal::cmdIndex() {
    Buffer& buffer = *buffer_;
    restrictCursor(true);
    if (buffer.y() == buffer.scrollBottom()) {
        // Outside the left and right margins the region does not scroll.
        if (!marginMode ||
            (buffer.x() >= buffer.marginLeft() && buffer.x() <= buffer.marginRight()))
            scroll(false);
    } else if (buffer.y() < rows_ - 1) {
        // Below the region too the cursor only moves down, as a line feed does.
        buffer.setY(buffer.y() + 1);
    }
}

bool Terminal::reverseWraps() const {
    return reverseWraparound && wraparound;
}

void Terminal::moveBackWrapping(std::int64_t count) {
    Buffer& buffer = *buffer_;
    const std::int64_t x = buffer.x();
    const std::int64_t y = buffer.y();
    // A cursor left of the left margin is not held by it.
    const std::int64_t left = marginMode && x >= buffer.marginLeft() ? buffer.marginLeft() : 0;
    const std::int64_t right = marginMode ? buffer.marginRight() : cols_ - 1;
    if (x - count >= left) {
        buffer.setX(x - count);
        return;
    }
    // From the left edge of the region's top row, or of the screen's top row, the cursor goes
    // to the end of the region's or the screen's bottom row and no further.
    if (x == left && (y == buffer.scrollTop() || y == 0)) {
        buffer.setY(y == buffer.scrollTop() ? buffer.scrollBottom() : rows_ - 1);
        buffer.setX(right);
        return;
    }
    // Otherwise the rows of the screen are one line of text between the margins, and the
    // cursor moves back along it, from the top row on to the bottom row.
    const std::int64_t width = right - left + 1;
    const std::int64_t length = rows_ * width;
    std::int64_t offset = (y * width + x - left - count) % length;
    if (offset < 0) offset += length;
    buffer.setY(offset / width);
    buffer.setX(left + offset % width);
}

void Terminal::cmdBackspace() {
    Buffer& buffer = *buffer_;
    // A tmux pane moves back from a pending wrap onto the last column, where the last character
    // stands.
    if (buffer.x() >= cols_ && namesItselfTmux()) {
        buffer.setX(cols_ - 1);
        return;
    }
    restrictCursor(!reverseWraps());
    const std::int64_t left = marginMode ? buffer.marginLeft() : 0;
    if (!reverseWraps()) {
        if (buffer.x() > left || (buffer.x() < left && buffer.x() > 0)) buffer.setX(buffer.x() - 1);
        return;
    }
    // Wrapping back onto the row above takes that row's continuation away.
    const std::int64_t y = buffer.y();
    BufferLine& line = buffer.lines()[buffer.yBase() + y];
    const bool unwraps = !marginMode && buffer.x() == 0 && y > buffer.scrollTop() &&
                         y <= buffer.scrollBottom() && line.isWrapped();
    moveBackWrapping(1);
    if (unwraps) line.setWrapped(false);
}

void Terminal::cmdCarriageReturn() {
    Buffer& buffer = *buffer_;
    if (!marginMode) {
        buffer.setX(0);
    } else if (buffer.x() < buffer.marginLeft()) {
        buffer.setX(0);
    } else if (buffer.marginLeft() >= 0) {
        buffer.setX(buffer.marginLeft());
    }
}

void Terminal::cmdTab() {
    Buffer& buffer = *buffer_;
    if (buffer.x() >= cols_) return;
    buffer.setX(std::min(buffer.nextTabStop(marginMode), cols_ - 1));
}

void Terminal::cmdSaveCursor() {
    Buffer& buffer = *buffer_;
    buffer.savedX = buffer.x();
    buffer.savedY = buffer.y();
    buffer.savedAttr = curAttr_;
    buffer.savedOriginMode = originMode;
    // The wrap and margin modes are kept beside the saved cursor for checkpoints only:
    // restoring the cursor leaves those modes as they are.
    buffer.savedMarginMode = marginMode;
    buffer.savedWraparound = wraparound;
    buffer.savedReverseWraparound = reverseWraparound;
    buffer.savedCharset = charset;
}

void Terminal::cmdRestoreCursor() {
    Buffer& buffer = *buffer_;
    // A cursor saved while its wrap was pending comes back pending, but not in a tmux pane,
    // which keeps it on the last column; one beyond a screen made narrower since comes back
    // on the last column.
    const bool pending = buffer.savedX == cols_ && !namesItselfTmux();
    buffer.setX(pending ? cols_ : std::clamp<std::int64_t>(buffer.savedX, 0, cols_ - 1));
    buffer.setY(std::clamp<std::int64_t>(buffer.savedY, 0, rows_ - 1));
    // So does one saved while it waited at the right margin.
    if (buffer.marginMode && buffer.x() == buffer.marginRight() + 1) buffer.waitToWrapAtMargin();
    setCurrentAttribute(buffer.savedAttr);
    originMode = buffer.savedOriginMode;
    charset = buffer.savedCharset;
}

}  // namespace corvane::termloom
