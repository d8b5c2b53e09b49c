// Printing and the basic line controls: decoding printable runs into cells, joining combining
// characters, joiners, variation selectors and flag pairs onto the cell they belong to, and line
// feed, backspace, carriage return, tab and index.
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

namespace corvane::termloom {

namespace {

std::size_t scalarUtf8Length(char32_t s) {
    return s < 0x80 ? 1 : s < 0x800 ? 2 : s < 0x10000 ? 3 : 4;
}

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

// Whether a skin-tone modifier after `s` makes one emoji of the two.
bool takesSkinTone(char32_t s) {
    return inPrintRanges(s, unicode_tables::emojiModifierBaseRanges,
                         unicode_tables::emojiModifierBaseRangeCount);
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

// What a scalar can take part in when it follows a character, or when one follows it: each
// rule of staysOneCluster looks at one of these first.
enum JoinProperty : std::uint8_t {
    joinsAsMark = 1,        // a mark, an extending scalar, a spacing mark or a joiner
    joinsAsHangul = 2,      // a jamo or a syllable
    joinsAsConjunct = 4,    // a consonant, linker or extending scalar of an Indic conjunct
    joinsAsRegional = 8,    // a regional indicator
    joinsWhatFollows = 16,  // a prepended scalar, or a zero-width joiner
    joinsAnything = 32,     // staysOneCluster holds after any character: an extending scalar,
                            // a spacing mark or a joiner
};

struct JoinPropertyRange {
    char32_t lo;
    char32_t hi;
    std::uint8_t properties;
};

// The join properties of every scalar that has any, as sorted disjoint ranges: the tables the
// cluster rules use, merged once.
std::vector<JoinPropertyRange> mergeJoinProperties() {
    using unicode_tables::GraphemeClass;
    struct Edge {
        char32_t at;
        int bit;
        int step;
    };
    std::vector<Edge> edges;
    const auto add = [&](char32_t lo, char32_t hi, int bit) {
        edges.push_back({lo, bit, 1});
        edges.push_back({hi + 1, bit, -1});
    };
    for (std::size_t i = 0; i < unicode_tables::categoryRangeCount; ++i) {
        const auto& range = unicode_tables::categoryRanges[i];
        if (range.category == unicode_tables::CategoryClass::mark)
            add(range.lo, range.hi, joinsAsMark);
    }
    for (std::size_t i = 0; i < unicode_tables::graphemeRangeCount; ++i) {
        const auto& range = unicode_tables::graphemeRanges[i];
        add(range.lo, range.hi,
            range.type == GraphemeClass::prepend ? joinsWhatFollows : joinsAsMark);
    }
    for (std::size_t i = 0; i < unicode_tables::conjunctRangeCount; ++i)
        add(unicode_tables::conjunctRanges[i].lo, unicode_tables::conjunctRanges[i].hi,
            joinsAsConjunct);
    for (std::size_t i = 0; i < unicode_tables::hangulRangeCount; ++i)
        add(unicode_tables::hangulRanges[i].lo, unicode_tables::hangulRanges[i].hi, joinsAsHangul);
    add(0x1F1E6, 0x1F1FF, joinsAsRegional);
    for (std::size_t i = 0; i < unicode_tables::graphemeRangeCount; ++i) {
        const auto& range = unicode_tables::graphemeRanges[i];
        if (range.type == GraphemeClass::extend || range.type == GraphemeClass::spacingMark)
            add(range.lo, range.hi, joinsAnything);
    }
    add(0x200C, 0x200D, joinsAsMark);
    add(0x200C, 0x200D, joinsAnything);
    add(0x200D, 0x200D, joinsWhatFollows);
    // The joiner-like scalars of isJoinerLike.
    add(0xFE00, 0xFE0F, joinsAsMark);
    add(0x180B, 0x180D, joinsAsMark);
    add(0x180F, 0x180F, joinsAsMark);
    add(0xE0100, 0xE01EF, joinsAsMark);
    add(0x1F3FB, 0x1F3FF, joinsAsMark);
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.at < b.at; });
    std::vector<JoinPropertyRange> ranges;
    std::array<int, 8> open{};
    for (std::size_t i = 0; i < edges.size();) {
        const char32_t at = edges[i].at;
        for (; i < edges.size() && edges[i].at == at; ++i)
            open[static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(edges[i].bit)))] +=
                edges[i].step;
        std::uint8_t properties = 0;
        for (std::size_t bit = 0; bit < open.size(); ++bit)
            if (open[bit] > 0) properties |= static_cast<std::uint8_t>(1u << bit);
        if (properties == 0 || i == edges.size()) continue;
        const char32_t hi = edges[i].at - 1;
        if (!ranges.empty() && ranges.back().hi + 1 == at && ranges.back().properties == properties)
            ranges.back().hi = hi;
        else
            ranges.push_back({at, hi, properties});
    }
    return ranges;
}

// The column width and the join properties of a scalar, from one lookup.
struct PrintProperties {
    int width;
    std::uint8_t joins;
};

// One byte a scalar: the width plus one in the low two bits, the join properties above them.
class PrintPropertyTable {
  public:
    using Table = ScalarBlockTable<std::uint8_t>;
    explicit PrintPropertyTable(const std::vector<std::uint8_t>& all) : table_(all) {}
    PrintProperties operator[](char32_t s) const {
        if (s >= Table::scalarCount) return {UnicodeUtil::columnWidth(s), 0};
        const std::uint8_t value = table_[s];
        return {(value & 3) - 1, static_cast<std::uint8_t>(value >> 2)};
    }

  private:
    Table table_;
};

const PrintPropertyTable& printPropertyTable() {
    using Table = PrintPropertyTable::Table;
    static const PrintPropertyTable table = [] {
        std::vector<std::uint8_t> all(Table::scalarCount, 0);
        for (const JoinPropertyRange& range : mergeJoinProperties())
            std::fill(all.begin() + range.lo, all.begin() + range.hi + 1,
                      static_cast<std::uint8_t>(range.properties << 2));
        std::fill(all.begin(), all.begin() + firstClassifiedScalar, 0);
        const std::vector<std::int8_t> widths = UnicodeUtil::columnWidthsOfAllScalars();
        for (std::size_t each = 0; each < Table::scalarCount; ++each)
            all[each] |= static_cast<std::uint8_t>(widths[each] + 1);
        return PrintPropertyTable(all);
    }();
    return table;
}

std::uint8_t joinPropertiesOf(char32_t s) {
    return printPropertyTable()[s].joins;
}

// Whether staysOneCluster can hold for `s` after a character whose last scalar is `last`:
// false when no rule of it applies to the two, so that most text skips the cluster rules.
bool mayStayOneCluster(char32_t last, char32_t s) {
    const std::uint8_t before = joinPropertiesOf(last);
    if (before & joinsWhatFollows) return true;
    const std::uint8_t after = joinPropertiesOf(s);
    return (after & joinsAsMark) ||
           (before & after & (joinsAsHangul | joinsAsConjunct | joinsAsRegional));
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
    if (!charset && printDecoder_.pending().empty() && (printableAscii || isPrintableAscii(run))) {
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
    // the cell the next scalar would join; a batched character joins nothing, and takes
    // nothing after it. Only the first scalar after the per-character path looks at the cell.
    constexpr std::size_t batchSize = 256;
    std::array<Buffer::PrintedCharacter, batchSize> batch;
    std::size_t batched = 0;
    bool afterBatched = false;
    const auto flush = [&]() __attribute__((noinline)) {
        if (batched == 0) return;
        buffer_->insertCharacters(std::span(batch.data(), batched), penAttributeId(),
                                  [this] { return resolveActiveHyperlink(); });
        batched = 0;
    };
    // Only the first scalar after the per-character path asks; the rest follow a batched one.
    const auto standsAloneAfterCell = [&]() __attribute__((noinline)) {
        const auto target = combiningTarget(*buffer_);
        if (!target) return true;
        const CharData& cell = buffer_->lines()[target->first][target->second];
        return (joinPropertiesOf(lastScalarOf(cell.code)) & joinsWhatFollows) == 0;
    };
    // The scalars of the last character batched, onto which a zero-width scalar joins in the
    // batch as joinOnto would join it onto the cell. Variation selectors and skin-tone
    // modifiers, which may change the width, and scalars that take what follows them keep the
    // per-character path.
    constexpr std::size_t maxJoinedInBatch = 16;
    std::array<char32_t, maxJoinedInBatch> lastScalars;
    std::size_t lastScalarCount = 0;
    const auto joinsLastBatched = [&](char32_t s, std::uint8_t joins) {
        if (batched == 0 || lastScalarCount == maxJoinedInBatch || s == 0xFE0E || s == 0xFE0F ||
            isSkinToneModifier(s) || (joins & joinsWhatFollows) != 0)
            return false;
        const std::u32string_view base(lastScalars.data(), lastScalarCount);
        if ((joins & joinsAnything) == 0 && !staysOneCluster(base, s)) return false;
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
        if (s >= 0x20 && s < 0x7F && afterBatched) {
            // Printable ASCII has width 1 and no join property.
            batch[batched++] = {static_cast<std::int32_t>(s), 1};
            lastScalars[0] = s;
            lastScalarCount = 1;
            if (batched == batchSize) flush();
            return;
        }
        const auto [width, joins] = properties[s];
        if ((width == 1 || width == 2) && joins == 0 && (afterBatched || standsAloneAfterCell())) {
            std::optional<std::int32_t> cellCode = static_cast<std::int32_t>(s);
            if (s >= 0x10000) cellCode = graphemes_.code(std::u32string_view(&s, 1));
            if (cellCode) {
                batch[batched++] = {*cellCode, static_cast<std::int8_t>(width)};
                lastScalars[0] = s;
                lastScalarCount = 1;
                afterBatched = true;
                if (batched == batchSize) flush();
                return;
            }
        }
        if (width == 0 && afterBatched && joinsLastBatched(s, joins)) return;
        flush();
        afterBatched = false;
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
                if (auto cellCode = code(std::u32string(1, *translated))) insertCell(*cellCode, 1);
                return;
            }
        }
    }
    int width = UnicodeUtil::columnWidth(s);
    if (width < 0) return;
    if (width == 2 && isRegionalIndicator(s) &&
        options_.regionalIndicatorWidth == RegionalIndicatorWidth::narrow)
        width = 1;

    auto target = combiningTarget(*buffer_);
    bool joins = false;
    if (isJoinerLike(s, width)) {
        joins = target.has_value();
    } else if (target) {
        const CharData& cell = buffer_->lines()[target->first][target->second];
        joins = mayStayOneCluster(lastScalarOf(cell.code), s) &&
                staysOneCluster(character(cell.code), s);
    }
    if (joins && joinOnto(target->first, target->second, s, width)) return;
    if (width > 0) {
        if (auto cellCode = code(std::u32string(1, s))) insertCell(*cellCode, width);
    }
}

void Terminal::insertCell(std::int32_t cellCode, int width) {
    CharData cell;
    cell.code = cellCode;
    cell.width = static_cast<std::int8_t>(width);
    cell.attributeId = penAttributeId();
    buffer_->insertCharacter(cell, [this] { return resolveActiveHyperlink(); });
}

// Joins `s` onto the cell at (row, col); false when the result would not be one character (or
// cannot be stored), so that the caller prints `s` on its own.
bool Terminal::joinOnto(std::int64_t row, std::int64_t col, char32_t s, int width) {
    (void)width;
    Buffer& buffer = *buffer_;
    BufferLine& line = buffer.lines()[row];
    if (line.count() == 0) return false;
    col = std::min(col, line.count() - 1);
    CharData cell = line[col];
    // A cluster already at its byte bound refuses every longer join; knowing that up front
    // keeps a flood of marks onto one cell as cheap as plain text.
    if (cell.code == boundCluster_.code &&
        boundCluster_.bytes + scalarUtf8Length(s) > GraphemeTable::maxClusterBytes)
        return false;
    const std::u32string base = character(cell.code);
    if (!staysOneCluster(base, s)) return false;
    const bool selector = s == 0xFE0E || s == 0xFE0F;
    if (selector && !VariationBases::contains(base.back())) return true;  // dropped
    const auto joinedCode = graphemes_.joinedCode(cell.code, base, s);
    if (!joinedCode) {
        std::size_t baseBytes = 0;
        for (char32_t each : base)
            baseBytes += scalarUtf8Length(each);
        if (baseBytes + scalarUtf8Length(s) > GraphemeTable::maxClusterBytes)
            boundCluster_ = {cell.code, baseBytes};
        return false;
    }

    const bool nextColumnOnScreen = col + 1 < cols_ && col + 1 < line.count();
    auto widen = [&] {
        cell.width = 2;
        CharData spacer = CharData::Null;
        spacer.width = 0;
        spacer.payload = cell.payload;
        spacer.semanticContentCode = cell.semanticContentCode;
        spacer.attributeId = cell.attributeId;
        line.clearWideHalvesAround(col + 1, col + 2);
        line.set(col + 1, spacer);
        buffer.setX(buffer.x() + 1);
    };
    cell.code = *joinedCode;
    if (!selector) {
        // A flag of narrow regional indicators, and an emoji with a skin tone whose base alone
        // is narrow, take two columns, as the emoji presentation selector gives them.
        const bool pairsIndicators = isRegionalIndicator(s) && options_.regionalIndicatorWidth ==
                                                                   RegionalIndicatorWidth::narrow;
        const bool tonesEmoji = isSkinToneModifier(s) && takesSkinTone(base.back());
        if ((pairsIndicators || tonesEmoji) && cell.width == 1 && nextColumnOnScreen) widen();
    } else if (s == 0xFE0E) {
        if (cell.width == 2) {
            cell.width = 1;
            // The column the wide cell covered becomes an ordinary empty cell again.
            if (col + 1 < line.count() && line[col + 1].width == 0) {
                CharData blank = line[col + 1];
                blank.width = 1;
                line.set(col + 1, blank);
            }
            if (buffer.x() > 0) buffer.setX(buffer.x() - 1);
        }
    } else if (cell.width == 1 && nextColumnOnScreen) {
        widen();
    }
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
    if (buffer.x() >= cols_) buffer.setX(buffer.x() - 1);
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
    setCurrentAttribute(buffer.savedAttr);
    originMode = buffer.savedOriginMode;
    charset = buffer.savedCharset;
}

}  // namespace corvane::termloom
