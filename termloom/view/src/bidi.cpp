/*
 * Turns rows of terminal cells into visual layouts for text that runs right to left. Rows joined
 * by wrapping form one paragraph: its cells are gathered, each is reduced to one probe scalar,
 * FriBidi gives the levels for the whole paragraph, and each row is then reordered alone, with
 * Arabic letters shaped and other right-to-left characters mirrored. Rows in explicit mode bypass
 * FriBidi and are simply reversed. Two caches share one mutex, one keyed by where a paragraph sits
 * and one by its content, so a paragraph that only moved is not laid out again.
 */
#include "corvane/termloom/view/bidi.hpp"

extern "C" {
#include <fribidi.h>
}

#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "bidi_tables.hpp"
#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/terminal.hpp"

namespace corvane::termloom::view {

namespace {

using namespace bidi_tables;

// Needs a table sorted by `first` whose ranges do not overlap, as only one candidate is looked at.
template <typename Range>
const Range* findRange(const Range* table, std::size_t count, char32_t scalar) {
    const Range* end = table + count;
    // This finds the first range that starts after the scalar, so the one before it is the only
    // range that can hold it. With ranges 10 to 20 and 30 to 40, 25 lands on the second, steps
    // back to the first and fails there, as 25 is past 20.
    const Range* found = std::upper_bound(
        table, end, scalar, [](char32_t value, const Range& range) { return value < range.first; });
    if (found == table) return nullptr;
    --found;
    return scalar <= found->last ? found : nullptr;
}

bool inTable(const ScalarRange* table, std::size_t count, char32_t scalar) {
    return findRange(table, count, scalar) != nullptr;
}

// Relies on arabicForms being sorted by letter; a letter without an entry gives null, which
// shapeArabic takes as nothing to replace.
const ArabicForms* formsOf(char32_t letter) {
    const ArabicForms* end = arabicForms + arabicFormCount;
    const ArabicForms* found = std::lower_bound(
        arabicForms, end, letter,
        [](const ArabicForms& forms, char32_t value) { return forms.letter < value; });
    return found != end && found->letter == letter ? found : nullptr;
}

// A cell that starts with this scalar breaks the joining on both of its sides.
constexpr char32_t zeroWidthNonJoiner = 0x200C;
constexpr char32_t lam = 0x0644;

// Alef variant → (isolated, final) lam-alef ligature.
std::optional<std::pair<char32_t, char32_t>> lamAlef(char32_t alef) {
    switch (alef) {
        case 0x0622:
            return std::pair{U'\uFEF5', U'\uFEF6'};
        case 0x0623:
            return std::pair{U'\uFEF7', U'\uFEF8'};
        case 0x0625:
            return std::pair{U'\uFEF9', U'\uFEFA'};
        case 0x0627:
            return std::pair{U'\uFEFB', U'\uFEFC'};
        default:
            return std::nullopt;
    }
}

// Each pair is listed once, since mirrored looks it up from either side.
constexpr std::pair<char32_t, char32_t> boxPairs[] = {
    {U'┌', U'┐'}, {U'└', U'┘'}, {U'├', U'┤'}, {U'┏', U'┓'}, {U'┗', U'┛'},
    {U'┣', U'┫'}, {U'╔', U'╗'}, {U'╚', U'╝'}, {U'╠', U'╣'}, {U'╭', U'╮'},
    {U'╰', U'╯'}, {U'╒', U'╕'}, {U'╘', U'╛'}, {U'╓', U'╖'}, {U'╙', U'╜'},
    {U'╞', U'╡'}, {U'╟', U'╢'}, {U'╴', U'╶'}, {U'╸', U'╺'},
};

// Joining is decided by a cell's first scalar alone; any marks after it travel along through
// `rest`. An empty cell counts as a space, so the callers need no case for it.
char32_t keyScalar(const TerminalBidi::Cell& cell) {
    return cell.text.empty() ? U' ' : cell.text.front();
}

// Whether a scalar is a listed type other than transparent (else it stops a walk).
bool listed(char32_t scalar) {
    return findRange(joiningRanges, joiningRangeCount, scalar) != nullptr;
}

}  // namespace

Joining TerminalBidi::joiningType(char32_t scalar) {
    // The joining table is asked first, so a scalar found in both tables takes its type from
    // there.
    if (const JoiningRange* range = findRange(joiningRanges, joiningRangeCount, scalar)) {
        return range->type;
    }
    return inTable(transparentRanges, transparentRangeCount, scalar) ? Joining::transparent
                                                                     : Joining::none;
}

// Gives one entry per cell: none leaves the cell's text alone, a string replaces it. The neighbour
// tests read the original cells and never the shaped ones, so the result does not depend on what
// the loop has already written. The cells may span several rows, which lets letters join across a
// wrap.
std::vector<std::optional<std::u32string>> TerminalBidi::shapeArabic(
    const std::vector<Cell>& cells) {
    std::vector<std::optional<std::u32string>> shaped(cells.size());
    // Does the logical predecessor of cell i connect to it?
    auto joinsBefore = [&](std::size_t i) {
        for (std::size_t j = i; j-- > 0;) {
            const char32_t scalar = keyScalar(cells[j]);
            if (scalar == zeroWidthNonJoiner) return false;
            const Joining type = joiningType(scalar);
            // Cells holding only a mark do not break a connection, so the walk looks through them
            // to the letter behind.
            if (type == Joining::transparent) continue;
            if (!listed(scalar)) return false;
            // A right-joining letter connects only to what comes before it, so it is missing here:
            // the letter after it starts afresh.
            return type == Joining::dual || type == Joining::left || type == Joining::causing;
        }
        return false;
    };
    // The mirror image of joinsBefore: finds the type of the next cell that counts, passing over
    // transparent ones. The end of the cells, a non-joiner or an unlisted scalar all read as no
    // neighbour.
    auto nextType = [&](std::size_t i) {
        for (std::size_t j = i + 1; j < cells.size(); ++j) {
            const char32_t scalar = keyScalar(cells[j]);
            if (scalar == zeroWidthNonJoiner) return Joining::none;
            const Joining type = joiningType(scalar);
            if (type == Joining::transparent) continue;
            return listed(scalar) ? type : Joining::none;
        }
        return Joining::none;
    };
    auto rest = [](const Cell& cell) {
        return cell.text.empty() ? std::u32string() : cell.text.substr(1);
    };
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const char32_t scalar = keyScalar(cells[i]);
        const Joining type = joiningType(scalar);
        const ArabicForms* forms = formsOf(scalar);
        if (scalar == zeroWidthNonJoiner || type == Joining::none) {
            // A letter that joins to nothing still gets its isolated form when it has an entry,
            // with its marks kept.
            if (forms) shaped[i] = forms->isolated + rest(cells[i]);
            continue;
        }
        if (type != Joining::right && type != Joining::dual) continue;
        // The pair must sit in directly adjacent cells; a cell with a mark of its own between them
        // prevents the ligature. Only a connection from before matters, because the alef at the
        // end never connects onwards, hence just an isolated and a final form.
        if (scalar == lam && i + 1 < cells.size()) {
            if (auto ligature = lamAlef(keyScalar(cells[i + 1]))) {
                // The marks of both letters move to the ligature's cell, as the alef's cell is
                // blanked next.
                shaped[i] = (joinsBefore(i) ? ligature->second : ligature->first) + rest(cells[i]) +
                            rest(cells[i + 1]);
                // A space rather than none: none would leave the alef to be drawn a second time.
                // The cell itself stays, so the row keeps its column count.
                shaped[i + 1] = U" ";
                // Skips the alef, which would otherwise be shaped on the next turn and overwrite
                // the space.
                ++i;
                continue;
            }
        }
        if (!forms) continue;
        const bool before = joinsBefore(i);
        char32_t form = before ? forms->final : forms->isolated;
        if (type == Joining::dual) {
            const Joining next = nextType(i);
            // These are the types that accept a connection from the letter before them. Three
            // dual-joining letters in a row thus come out as initial, medial and final: the first
            // has only a follower, the second both neighbours, the third only a predecessor.
            if (next == Joining::causing || next == Joining::right || next == Joining::dual) {
                if (before) {
                    // A form of zero means the letter has none of that shape, so the nearest one
                    // that keeps the connection before it is used.
                    form = forms->medial ? forms->medial : forms->final;
                } else {
                    form = forms->initial ? forms->initial : forms->isolated;
                }
            }
        }
        shaped[i] = form + rest(cells[i]);
    }
    return shaped;
}

// None means the text is drawn as it stands. A cluster of several scalars is not mirrored, and box
// characters turn only when the row's state asks for it. The lookup needs mirrorPairs sorted by
// `from`.
std::optional<std::u32string> TerminalBidi::mirrored(const std::u32string& text,
                                                     bool boxMirroring) {
    if (text.size() == 1) {
        const MirrorPair* end = mirrorPairs + mirrorPairCount;
        const MirrorPair* found = std::lower_bound(
            mirrorPairs, end, text.front(),
            [](const MirrorPair& pair, char32_t value) { return pair.from < value; });
        if (found != end && found->from == text.front()) return std::u32string(1, found->to);
    }
    if (boxMirroring && text.size() == 1) {
        for (const auto& [left, right] : boxPairs) {
            if (text.front() == left) return std::u32string(1, right);
            if (text.front() == right) return std::u32string(1, left);
        }
    }
    return std::nullopt;
}

// A coarse test by code block, which takes in marks and digits of those blocks as well as letters.
// The four single values are the right-to-left mark, embedding, override and isolate. mayNeedBidi
// skips codes below 0x0590 without asking, so a lower range added here needs that bound lowered
// too.
bool TerminalBidi::isRightToLeft(char32_t scalar) {
    return (scalar >= 0x0590 && scalar <= 0x08FF) || (scalar >= 0xFB1D && scalar <= 0xFDFF) ||
           (scalar >= 0xFE70 && scalar <= 0xFEFC) || (scalar >= 0x10800 && scalar <= 0x10FFF) ||
           (scalar >= 0x1E800 && scalar <= 0x1EFFF) || scalar == 0x200F || scalar == 0x202B ||
           scalar == 0x202E || scalar == 0x2067;
}

bool TerminalBidi::mayNeedBidi(const BufferLine& line, std::int64_t cols,
                               const Terminal& terminal) {
    const std::int64_t end = std::min(line.capacity(), cols);
    for (std::int64_t col = 0; col < end;) {
        const CharData& cell = line[col];
        // At least one column, or a cell of width zero would keep the loop in place for good.
        col += std::max<std::int64_t>(cell.width, 1);
        if (cell.code < 0x0590) continue;
        if (cell.code < 0x400000) {
            if (isRightToLeft(static_cast<char32_t>(cell.code))) return true;
            continue;
        }
        // Codes from 0x400000 on stand for a cluster whose scalars the terminal holds, and one
        // right-to-left scalar anywhere in it is enough.
        for (char32_t scalar : terminal.character(cell.code)) {
            if (isRightToLeft(scalar)) return true;
        }
    }
    return false;
}

// A wrapped row continues the one above it, so the walk goes up while the row itself is wrapped
// and down while the next one is. A paragraph of more than `maximumRows` rows gives none,
// whichever of its rows is asked for. With a limit of 3, rows 3 to 5 pass, while rows 3 to 6 do
// not.
std::optional<TerminalBidi::RowRange> TerminalBidi::paragraphBounds(std::int64_t row,
                                                                    Buffer& buffer,
                                                                    std::int64_t maximumRows) {
    auto& lines = buffer.lines();
    if (row < 0 || row >= lines.count()) return std::nullopt;
    const std::int64_t limit = std::max<std::int64_t>(maximumRows, 1);
    std::int64_t first = row;
    while (first > 0 && lines[first].isWrapped()) {
        --first;
        // Checked at each step so that a very long paragraph costs no more than the limit to turn
        // down.
        if (row - first + 1 > limit) return std::nullopt;
    }
    std::int64_t last = row;
    while (last + 1 < lines.count() && lines[last + 1].isWrapped()) {
        ++last;
        if (last - first + 1 > limit) return std::nullopt;
    }
    if (last - first + 1 > limit) return std::nullopt;
    return RowRange{first, last};
}

namespace {

// Depends on the order of the values, as each is mixed with shifts of the running seed, so two
// swapped rows or cells give another hash.
void combine(std::uint64_t& seed, std::uint64_t value) {
    seed ^= value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
}

}  // namespace

std::uint64_t TerminalBidi::paragraphRevision(RowRange bounds, Buffer& buffer) {
    std::uint64_t seed = 0;
    for (std::int64_t row = bounds.first; row <= bounds.second; ++row) {
        const BufferLine& line = buffer.lines()[row];
        // The line's address is part of the hash, so another line object arriving at this row, as
        // after scrolling, changes the revision even if its generation happens to match.
        combine(seed, reinterpret_cast<std::uintptr_t>(&line));
        combine(seed, line.generation());
        combine(seed, line.isWrapped() ? 1 : 0);
    }
    return seed;
}

// The first deciding scalar wins: an explicit direction mark, or a scalar of the alphabetic table.
// Others are passed over, and cells without a deciding scalar give the fallback.
BidiDirection TerminalBidi::detectedBaseDirection(const std::vector<Cell>& cells,
                                                  BidiDirection fallback) {
    for (const Cell& cell : cells) {
        for (char32_t scalar : cell.text) {
            if (scalar == 0x200E) return BidiDirection::leftToRight;
            if (scalar == 0x200F) return BidiDirection::rightToLeft;
            if (inTable(alphabeticRanges, alphabeticRangeCount, scalar)) {
                return isRightToLeft(scalar) ? BidiDirection::rightToLeft
                                             : BidiDirection::leftToRight;
            }
        }
    }
    return fallback;
}

char32_t TerminalBidi::probeScalar(const std::u32string& text) {
    if (text.empty()) return U' ';
    const char32_t scalar = text.front();
    if (inTable(markRanges, markRangeCount, scalar)) return U'\u00B7';
    // The Arabic digits, as U+0660 to U+0669, lie outside these ranges and go in as themselves,
    // because the bidi algorithm orders numbers differently from letters.
    const bool arabicLetter =
        (scalar >= 0x0620 && scalar <= 0x064A) || scalar == 0x066E || scalar == 0x066F ||
        (scalar >= 0x0671 && scalar <= 0x06D5) || scalar == 0x06EE || scalar == 0x06EF ||
        (scalar >= 0x06FA && scalar <= 0x06FF) || (scalar >= 0x0750 && scalar <= 0x077F) ||
        (scalar >= 0x0870 && scalar <= 0x088F) || (scalar >= 0x08A0 && scalar <= 0x08D2) ||
        scalar == 0x200D;
    if (arabicLetter) return U'\u0621';
    if (scalar < 0x10000) return scalar;
    if ((scalar >= 0x10800 && scalar <= 0x10FFF) || (scalar >= 0x1E800 && scalar <= 0x1EFFF)) {
        return U'\u200F';
    }
    return U'\u00B7';
}

namespace {

// The bidi levels of a paragraph's probe string under a given base direction.
struct ParagraphLevels {
    // Both vectors hold one entry per probe scalar, in logical order and for the whole paragraph,
    // and line() cuts its rows out of them.
    std::vector<FriBidiCharType> types;
    std::vector<FriBidiLevel> levels;
    FriBidiParType base;
    bool valid = false;

    ParagraphLevels(const std::u32string& probe, BidiDirection direction)
        : types(probe.size()),
          levels(probe.size()),
          base(direction == BidiDirection::rightToLeft ? FRIBIDI_PAR_RTL : FRIBIDI_PAR_LTR) {
        if (probe.empty()) return;
        const auto* text = reinterpret_cast<const FriBidiChar*>(probe.data());
        const auto length = static_cast<FriBidiStrIndex>(probe.size());
        std::vector<FriBidiBracketType> brackets(probe.size());
        fribidi_get_bidi_types(text, length, types.data());
        fribidi_get_bracket_types(text, length, types.data(), brackets.data());
        // FriBidi returns 0 on failure, which leaves `valid` false, and line() then gives no
        // order.
        valid = fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), length, &base,
                                                    levels.data()) != 0;
    }

    // Visual order of positions start ..< end (relative to start), each line reordered alone.
    std::optional<TerminalBidi::VisualOrder> line(std::size_t start, std::size_t end) const {
        TerminalBidi::VisualOrder result;
        // An empty row is a valid, empty order rather than a failure, so it still gets a layout
        // made of blanks. The test comes before `valid`, which stays false for an empty probe.
        if (start >= end) return result;
        if (!valid) return std::nullopt;
        const auto length = static_cast<FriBidiStrIndex>(end - start);
        // A copy, because FriBidi resets the levels of trailing white space in place and the
        // paragraph's own levels must serve the other rows.
        std::vector<FriBidiLevel> lineLevels(levels.begin() + static_cast<long>(start),
                                             levels.begin() + static_cast<long>(end));
        std::vector<FriBidiStrIndex> map(end - start);
        for (std::size_t i = 0; i < map.size(); ++i)
            map[i] = static_cast<FriBidiStrIndex>(i);
        // The map starts as the identity and is reordered with the line, so entry v ends up as the
        // logical position shown at v. Levels 0 0 1 1 on a left-to-right base give 0 1 3 2.
        if (fribidi_reorder_line(FRIBIDI_FLAGS_DEFAULT, types.data() + start, length, 0, base,
                                 lineLevels.data(), nullptr, map.data()) == 0) {
            return std::nullopt;
        }
        // Each position exactly once.
        std::vector<bool> seen(map.size());
        for (FriBidiStrIndex index : map) {
            // paragraphResult indexes its cells with these values, so one that is out of range or
            // repeated discards the whole order.
            if (index < 0 || static_cast<std::size_t>(index) >= map.size() || seen[index]) {
                return std::nullopt;
            }
            seen[index] = true;
            result.order.push_back(static_cast<std::size_t>(index));
        }
        // Unlike `order`, this is indexed by logical position; odd levels run right to left.
        for (FriBidiLevel level : lineLevels)
            result.rightToLeft.push_back(level % 2 == 1);
        return result;
    }
};

// Never returns an empty string: a cell without a code, an empty cluster, a surrogate or a value
// past U+10FFFF reads as a space.
std::u32string cellText(const CharData& cell, const Terminal& terminal) {
    if (cell.code == 0) return U" ";
    if (cell.code >= 0x400000) {
        std::u32string text = terminal.character(cell.code);
        return text.empty() ? U" " : text;
    }
    const auto scalar = static_cast<char32_t>(cell.code);
    if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return U" ";
    return std::u32string(1, scalar);
}

// The cells of a row from column 0 to the smallest of its trimmed length, its cells and `cols`.
std::int64_t gatherRow(const BufferLine& line, std::int64_t row, std::int64_t cols,
                       const Terminal& terminal, std::vector<TerminalBidi::Cell>& cells) {
    const std::int64_t end = std::min({line.getTrimmedLength(), line.capacity(), cols});
    std::int64_t used = 0;
    for (std::int64_t col = 0; col < end;) {
        const CharData& cell = line[col];
        const std::int64_t width = std::max<std::int64_t>(cell.width, 1);
        cells.push_back({row, col, width, cellText(cell, terminal)});
        col += width;
        // This can pass `cols`: a wide cell in column 9 of 10 gives 11. makeRowLayout clamps it.
        used = col;
    }
    return used;
}

// Fills the two column maps for a cell of `width` at logical `logical` shown at `visual`.
void mapColumns(BidiRowLayout& layout, std::int64_t logical, std::int64_t visual,
                std::int64_t width, std::int64_t cols) {
    for (std::int64_t i = 0; i < width; ++i) {
        // The columns of a wide cell keep their order even in a right-to-left row: logical 4 shown
        // at 10 maps 4 to 10 and 5 to 11. Columns beyond the row's edge are dropped.
        if (logical + i >= 0 && logical + i < cols && visual + i >= 0 && visual + i < cols) {
            layout.logicalToVisualCol[logical + i] = visual + i;
            layout.visualToLogicalCol[visual + i] = logical + i;
        }
    }
}

// Lays out one row: blank columns from `used` on, then `ordered` cells left to right.
BidiRowLayout makeRowLayout(const std::vector<BidiCell>& ordered, std::int64_t used,
                            std::int64_t cols, BidiDirection base, std::uint64_t revision) {
    BidiRowLayout layout;
    layout.baseDirection = base;
    layout.paragraphRevision = revision;
    layout.logicalToVisualCol.resize(static_cast<std::size_t>(cols));
    layout.visualToLogicalCol.resize(static_cast<std::size_t>(cols));
    used = std::clamp<std::int64_t>(used, 0, cols);
    std::int64_t visual = 0;
    auto blank = [&](std::int64_t col) {
        layout.visualCells.push_back({col, 1, std::nullopt});
        mapColumns(layout, col, visual, 1, cols);
        ++visual;
    };
    // Under a right-to-left base the blanks come first, pushing the text to the right edge. With
    // 10 columns and 4 used, logical columns 9 down to 4 take visual 0 to 5 and the cells fill 6
    // to 9.
    if (base == BidiDirection::rightToLeft) {
        for (std::int64_t col = cols - 1; col >= used; --col)
            blank(col);
    }
    for (const BidiCell& cell : ordered) {
        layout.visualCells.push_back(cell);
        mapColumns(layout, cell.logicalCol, visual, cell.width, cols);
        visual += cell.width;
    }
    if (base == BidiDirection::leftToRight) {
        for (std::int64_t col = used; col < cols; ++col)
            blank(col);
    }
    return layout;
}

struct ParagraphKey {
    // Names a paragraph by its place, so it stops matching when the rows shift or the revision
    // changes; ContentKey then still finds the layout.
    const Buffer* buffer;
    std::int64_t first, last;
    std::uint64_t revision;
    std::int64_t cols;
    BidiPresentationState state;
    bool operator==(const ParagraphKey&) const = default;
};
struct ParagraphKeyHash {
    std::size_t operator()(const ParagraphKey& key) const {
        std::uint64_t seed = reinterpret_cast<std::uintptr_t>(key.buffer);
        combine(seed, static_cast<std::uint64_t>(key.first));
        combine(seed, static_cast<std::uint64_t>(key.last));
        combine(seed, key.revision);
        combine(seed, static_cast<std::uint64_t>(key.cols));
        combine(seed, key.state.hash());
        return seed;
    }
};
struct ContentKey {
    // Only a hash of the cells, so a match must be confirmed against CachedParagraph's own cells.
    std::uint64_t hash;
    std::int64_t rowCount, cols;
    BidiPresentationState state;
    bool operator==(const ContentKey&) const = default;
};
struct ContentKeyHash {
    std::size_t operator()(const ContentKey& key) const {
        std::uint64_t seed = key.hash;
        combine(seed, static_cast<std::uint64_t>(key.rowCount));
        combine(seed, static_cast<std::uint64_t>(key.cols));
        combine(seed, key.state.hash());
        return seed;
    }
};
// A laid-out paragraph by content: cells and layouts with rows relative to its first row.
struct CachedParagraph {
    std::vector<TerminalBidi::Cell> cells;
    // One entry per row of the paragraph; none for a row that has no layout.
    std::vector<std::optional<BidiRowLayout>> rowsByOffset;
    BidiDirection baseDirection = BidiDirection::leftToRight;
};

constexpr std::size_t cacheLimit = 255;

std::mutex cacheLock;
std::unordered_map<ParagraphKey, std::shared_ptr<const TerminalBidi::ParagraphResult>,
                   ParagraphKeyHash>
    paragraphCache;
std::unordered_map<ContentKey, std::shared_ptr<const CachedParagraph>, ContentKeyHash> contentCache;

template <typename Cache, typename Key, typename Value>
void store(Cache& cache, const Key& key, Value value) {
    // The caller holds cacheLock. A cache grows to 256 entries and is emptied whole before the
    // next is stored; results already handed out live on through their shared pointers.
    if (cache.size() > cacheLimit) cache.clear();
    cache[key] = std::move(value);
}

// Copies each layout to the rows where the paragraph now sits and stamps it with the current
// revision, leaving the cached one as it was. Rows without a layout are left out of the map.
std::shared_ptr<const TerminalBidi::ParagraphResult> rebase(const CachedParagraph& cached,
                                                            std::int64_t first,
                                                            std::uint64_t revision) {
    auto result = std::make_shared<TerminalBidi::ParagraphResult>();
    result->baseDirection = cached.baseDirection;
    for (std::size_t offset = 0; offset < cached.rowsByOffset.size(); ++offset) {
        if (!cached.rowsByOffset[offset]) continue;
        BidiRowLayout layout = *cached.rowsByOffset[offset];
        layout.paragraphRevision = revision;
        result->rows.emplace(first + static_cast<std::int64_t>(offset), std::move(layout));
    }
    return result;
}

}  // namespace

std::optional<TerminalBidi::VisualOrder> TerminalBidi::computeVisualOrder(
    const std::u32string& paragraph, std::size_t start, std::size_t end,
    BidiDirection baseDirection) {
    return ParagraphLevels(paragraph, baseDirection).line(start, std::min(end, paragraph.size()));
}

// Null means the row is out of range, in explicit mode or in a paragraph over the row limit. A
// result that lacks the row means there is no layout for it. The lock is not held during the
// layout work, so two threads may compute the same paragraph, and the later one replaces the
// stored entry.
std::shared_ptr<const TerminalBidi::ParagraphResult> TerminalBidi::paragraphResult(
    std::int64_t row, Buffer& buffer, std::int64_t cols, const Terminal& terminal) {
    if (row < 0 || row >= buffer.lines().count()) return nullptr;
    if (buffer.lines()[row].bidiState().supportMode == BidiSupportMode::explicit_) return nullptr;
    const std::int64_t maximumRows =
        std::max<std::int64_t>(1, terminal.options().maximumBidiParagraphRows);
    const auto bounds = paragraphBounds(row, buffer, maximumRows);
    if (!bounds) return nullptr;
    const auto [first, last] = *bounds;
    // The first row's state governs the whole paragraph, so whichever row is asked for leads to
    // the same key.
    const BidiPresentationState state = buffer.lines()[first].bidiState();
    const std::uint64_t revision = paragraphRevision(*bounds, buffer);
    const ParagraphKey key{&buffer, first, last, revision, cols, state};
    {
        std::lock_guard lock(cacheLock);
        if (auto found = paragraphCache.find(key); found != paragraphCache.end()) {
            return found->second;
        }
    }
    bool potentialRightToLeft = false;
    for (std::int64_t r = first; r <= last && !potentialRightToLeft; ++r) {
        potentialRightToLeft = mayNeedBidi(buffer.lines()[r], cols, terminal);
    }
    // The quick way out for plain left-to-right text. A right-to-left fallback must go on, as it
    // can move even Latin text to the right edge. The empty result is cached too, which spares the
    // scan next time.
    if (!potentialRightToLeft && state.fallbackDirection == BidiDirection::leftToRight) {
        auto empty = std::make_shared<const ParagraphResult>();
        std::lock_guard lock(cacheLock);
        store(paragraphCache, key, empty);
        return empty;
    }

    const std::int64_t rowCount = last - first + 1;
    std::vector<Cell> cells;
    cells.reserve(static_cast<std::size_t>(rowCount * std::min<std::int64_t>(cols, 80)));
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    std::vector<std::int64_t> used;
    for (std::int64_t r = first; r <= last; ++r) {
        const std::size_t start = cells.size();
        // Rows are numbered from the start of the paragraph, so the same text further up or down
        // gives equal cells and finds the same content entry.
        used.push_back(gatherRow(buffer.lines()[r], r - first, cols, terminal, cells));
        ranges.emplace_back(start, cells.size());
    }
    std::uint64_t contentHash = cells.size();
    for (const Cell& cell : cells) {
        combine(contentHash, static_cast<std::uint64_t>(cell.row));
        combine(contentHash, static_cast<std::uint64_t>(cell.logicalCol));
        combine(contentHash, static_cast<std::uint64_t>(cell.width));
        combine(contentHash, std::hash<std::u32string>{}(cell.text));
    }
    const ContentKey contentKey{contentHash, rowCount, cols, state};
    {
        std::lock_guard lock(cacheLock);
        if (auto found = contentCache.find(contentKey);
            found != contentCache.end() && found->second->cells == cells) {
            auto result = rebase(*found->second, first, revision);
            store(paragraphCache, key, result);
            return result;
        }
    }

    auto cached = std::make_shared<CachedParagraph>();
    cached->baseDirection = state.autodetectDirection
                                ? detectedBaseDirection(cells, state.fallbackDirection)
                                : state.fallbackDirection;
    cached->rowsByOffset.resize(static_cast<std::size_t>(rowCount));
    // Reached with neither condition true when the fallback is right to left but the text was
    // detected as left to right; its rows then stay without a layout.
    if (potentialRightToLeft || cached->baseDirection != BidiDirection::leftToRight) {
        std::u32string probe;
        probe.reserve(cells.size());
        for (const Cell& cell : cells)
            probe.push_back(probeScalar(cell.text));
        // Levels and shaping are worked out over the whole paragraph, so a run or a word cut by a
        // wrap keeps its direction and its joins on the next row.
        const ParagraphLevels levels(probe, cached->baseDirection);
        const std::vector<std::optional<std::u32string>> shaped = shapeArabic(cells);
        for (std::size_t offset = 0; offset < ranges.size(); ++offset) {
            const auto [start, end] = ranges[offset];
            const auto order = levels.line(start, end);
            if (!order) continue;
            std::vector<BidiCell> ordered;
            ordered.reserve(order->order.size());
            for (std::size_t position : order->order) {
                const Cell& cell = cells[start + position];
                std::optional<std::u32string> display = shaped[start + position];
                // Shaping takes precedence, and only cells at right-to-left levels are mirrored; a
                // bracket in a left-to-right run keeps its shape.
                if (!display && order->rightToLeft[position]) {
                    display = mirrored(cell.text, state.boxMirroring);
                }
                ordered.push_back({cell.logicalCol, cell.width, std::move(display)});
            }
            cached->rowsByOffset[offset] =
                makeRowLayout(ordered, used[offset], cols, cached->baseDirection, revision);
        }
    }
    // Moved only now, since the loop above still reads the cells.
    cached->cells = std::move(cells);
    auto result = rebase(*cached, first, revision);
    std::lock_guard lock(cacheLock);
    store(contentCache, contentKey, std::shared_ptr<const CachedParagraph>(cached));
    store(paragraphCache, key, result);
    return result;
}

// Reverses the row's cells as a whole, with no levels and no Arabic shaping. With 5 columns and
// "abc", logical columns 4 and 3 are blanks at visual 0 and 1, then c, b and a follow at 2 to 4.
// The revision is the line's generation alone, as no other row affects this one.
std::optional<BidiRowLayout> TerminalBidi::explicitRightToLeftLayout(std::int64_t row,
                                                                     Buffer& buffer,
                                                                     std::int64_t cols,
                                                                     const Terminal& terminal) {
    if (row < 0 || row >= buffer.lines().count()) return std::nullopt;
    const BufferLine& line = buffer.lines()[row];
    const BidiPresentationState& state = line.bidiState();
    if (state.supportMode != BidiSupportMode::explicit_ ||
        state.fallbackDirection != BidiDirection::rightToLeft) {
        return std::nullopt;
    }
    std::vector<Cell> cells;
    const std::int64_t used = gatherRow(line, row, cols, terminal, cells);
    std::vector<BidiCell> ordered;
    for (auto cell = cells.rbegin(); cell != cells.rend(); ++cell) {
        ordered.push_back(
            {cell->logicalCol, cell->width, mirrored(cell->text, state.boxMirroring)});
    }
    return makeRowLayout(ordered, used, cols, BidiDirection::rightToLeft, line.generation());
}

std::optional<BidiRowLayout> TerminalBidi::rowLayout(std::int64_t row, Buffer& buffer,
                                                     std::int64_t cols, const Terminal& terminal) {
    if (row < 0 || row >= buffer.lines().count()) return std::nullopt;
    if (buffer.lines()[row].bidiState().supportMode == BidiSupportMode::explicit_) {
        return explicitRightToLeftLayout(row, buffer, cols, terminal);
    }
    const auto result = paragraphResult(row, buffer, cols, terminal);
    if (!result) return std::nullopt;
    const auto found = result->rows.find(row);
    if (found == result->rows.end()) return std::nullopt;
    return found->second;
}

// Matches the paragraphRevision in a layout from paragraphResult as long as the paragraph is
// unchanged and the same row limit is passed. The width is not part of it, so layouts for
// different `cols` can carry the same value.
std::optional<std::uint64_t> TerminalBidi::layoutRevision(std::int64_t row, Buffer& buffer,
                                                          std::int64_t maximumRows) {
    if (row < 0 || row >= buffer.lines().count()) return std::nullopt;
    if (buffer.lines()[row].bidiState().supportMode == BidiSupportMode::explicit_) {
        return std::nullopt;
    }
    const auto bounds = paragraphBounds(row, buffer, maximumRows);
    if (!bounds) return std::nullopt;
    return paragraphRevision(*bounds, buffer);
}

// Widens the rows to whole paragraphs at both ends, since a change in one row can reorder or
// reshape the others of its paragraph. With paragraphs at rows 3 to 5 and 6 to 8, rows 4 to 6
// become 3 to 8. An end in explicit mode or in a paragraph over the limit stays where it is.
TerminalBidi::RowRange TerminalBidi::renderingDependencyRange(RowRange rows, Buffer& buffer,
                                                              std::int64_t maximumRows) {
    const std::int64_t count = buffer.lines().count();
    if (count == 0) return rows;
    std::int64_t a = std::clamp<std::int64_t>(rows.first, 0, count - 1);
    std::int64_t b = std::clamp<std::int64_t>(rows.second, a, count - 1);
    auto implicitBounds = [&](std::int64_t row) -> std::optional<RowRange> {
        if (buffer.lines()[row].bidiState().supportMode != BidiSupportMode::implicit) {
            return std::nullopt;
        }
        return paragraphBounds(row, buffer, maximumRows);
    };
    const std::int64_t originalB = b;
    if (auto bounds = implicitBounds(a)) {
        a = bounds->first;
        if (originalB >= bounds->first && originalB <= bounds->second) b = bounds->second;
    }
    if (auto bounds = implicitBounds(b)) b = bounds->second;
    return {a, b};
}

// The paragraph cache's count comes first, then the content cache's.
std::pair<std::size_t, std::size_t> TerminalBidi::cacheSizes() {
    std::lock_guard lock(cacheLock);
    return {paragraphCache.size(), contentCache.size()};
}

}  // namespace corvane::termloom::view
