// OSC 8 hyperlinks and the lookup of explicit and implicit links under a position.
#include "corvane/termloom/links.hpp"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "corvane/termloom/terminal.hpp"
#include "regex_limits.hpp"

namespace corvane::termloom {

namespace {

// URLs with one of 14 schemes, paths that start with ../ ./ ~/ $VAR/ .dir/ or /, and relative
// paths that contain a dot.
constexpr const char* implicitLinkPattern =
    R"((?:https?://|mailto:|ftp://|file:|ssh:|git://|ssh://|tel:|magnet:|ipfs://|ipns://|gemini://|gopher://|news:)(?:(?:\[[:0-9a-fA-F]+\](?::[0-9]+)?)|[\w\-.~:/?#@!$&*+,;=%](?:(?:[\(\[]\w*[\)\]]))?)+(?<![,.])|(?:\.\.\/|\.\/|(?<!\w)~\/|(?:[\w][\w\-.]*\/)*(?<!\w)\$[A-Za-z_]\w*\/|\.[\w][\w\-.]*\/|(?<![\w~\/])\/(?!\/))(?:(?=[\w\-.~:\/?#@!$&*+;=%]*\.)[\w\-.~:\/?#@!$&*+;=%]+(?:(?<!:) (?!\w+:\/\/)[\w\-.~:\/?#@!$&*+;=%]*[\/.])*(?<!:)(?: +(?= *$))?|(?![\w\-.~:\/?#@!$&*+;=%]*\.)[\w\-.~:\/?#@!$&*+;=%]+(?:(?<!:) (?!\w+:\/\/)[\w\-.~:\/?#@!$&*+;=%]+)*(?<!:)(?: +(?= *$))?)|(?=[\w\-.~:\/?#@!$&*+;=%]*\.)(?<!\w)[\w][\w\-.]*\/[\w\-.~:\/?#@!$&*+;=%]+(?:(?<!:) (?!\w+:\/\/)[\w\-.~:\/?#@!$&*+;=%]*[\/.])*(?<!:)(?: +(?= *$))?)";

// Both characters that meet at a row boundary must come from this set before canJoinImplicitRows
// runs the pattern across that boundary. A blank, a quote or a non-ASCII character on either side
// therefore keeps the rows apart.
constexpr std::u32string_view implicitContinuationCharacters =
    U"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~:/?#[]@!$&*+,;=%()";

// Cells read on each side of a seam when testing whether a link runs across it.
constexpr std::int64_t seamWindowColumns = 96;
// A logical line may hold tens of thousands of rows; implicit detection reads at most about
// this many cells above and below the looked-up row, so the pattern runs over a bounded text.
constexpr std::int64_t implicitScanCellBudget = 2048;

// Compiled once, on first use; null when it does not compile.
const icu::RegexPattern* implicitLinkRegex() {
    // A failed compile is remembered too: the static then holds null for the rest of the process,
    // and callers have to treat null as "no implicit links".
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError;
        std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
            icu::UnicodeString::fromUTF8(implicitLinkPattern), 0, parseError, status));
        if (U_FAILURE(status)) compiled.reset();
        return compiled;
    }();
    return pattern.get();
}

// Every match of the implicit pattern over `text`, as UTF-16 start and end; stops at ICU's
// time or stack limit.
std::vector<std::pair<std::int32_t, std::int32_t>> implicitMatches(const icu::UnicodeString& text) {
    std::vector<std::pair<std::int32_t, std::int32_t>> out;
    const icu::RegexPattern* pattern = implicitLinkRegex();
    if (!pattern) return out;
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to the caller's text instead of copying it, so `text` must stay alive and
    // unchanged until the loop ends.
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    if (U_FAILURE(status)) return out;
    matcher->setTimeLimit(regexTimeLimit, status);
    matcher->setStackLimit(regexStackLimitBytes, status);
    if (U_FAILURE(status)) return out;
    // Reaching a limit puts a failure into `status`, which ends the loop; the matches collected
    // before that are still returned.
    while (matcher->find(status) && U_SUCCESS(status)) {
        const std::int32_t s = matcher->start(status);
        const std::int32_t e = matcher->end(status);
        if (U_FAILURE(status)) break;
        out.emplace_back(s, e);
    }
    return out;
}

// Judges a character by its first code point, so combining marks after it do not matter. An empty
// string counts as blank.
bool isWhitespace(const std::u32string& character) {
    return character.empty() || u_isUWhiteSpace(static_cast<UChar32>(character.front()));
}

// One character of the joined text and the columns it covers, from `col` up to but not including
// `col + width`. A wide character has a single entry that spans both halves.
struct ImplicitCellRef {
    std::int64_t row;
    std::int64_t col;
    std::int64_t width;
};

// Several rows flattened into one text, with the way back to the cells. `cells` and `starts` run
// in parallel and in text order, so `starts` is sorted and can be searched by bisection. `row` and
// `col` are the looked-up position, with `col` already moved to the left half of a wide character.
struct ImplicitLineMap {
    icu::UnicodeString text;
    std::vector<ImplicitCellRef> cells;
    std::vector<std::int32_t> starts;  // UTF-16 start of each cell's character
    std::int64_t row;
    std::int64_t col;
};

// The outermost non-blank columns of a row. `lastCol` may be the right half of a wide character,
// in which case `lastCharacter` is read from its left half.
struct LinkRowEdgeInfo {
    std::int64_t firstCol;
    std::u32string firstCharacter;
    std::int64_t lastCol;
    std::u32string lastCharacter;
};

// The read-only steps of a lookup over one buffer of one terminal.
class LinkFinder {
  public:
    LinkFinder(Terminal& terminal, Buffer& buffer)
        : terminal_(terminal), buffer_(buffer), lines_(buffer.lines()) {}

    std::optional<LinkMatch> explicitLinkMatch(Position at);
    std::optional<LinkMatch> implicitLinkMatch(Position at);

  private:
    bool inBuffer(std::int64_t row) const { return row >= 0 && row < lines_.count(); }
    // Columns past the terminal width are ignored even when the line stores more cells, and a line
    // shorter than the terminal is not read past its end.
    std::int64_t cellCount(std::int64_t row) {
        return std::min(lines_[row].count(), terminal_.cols());
    }
    // The character of a cell; an empty cell reads as a space.
    std::u32string characterAt(const BufferLine& line, std::int64_t col) const {
        const std::int32_t code = line[col].code;
        return code == 0 ? std::u32string(U" ") : terminal_.character(code);
    }
    // Whitespace test of a column; the right half of a wide character reads its left half.
    bool isBlankAt(const BufferLine& line, std::int64_t col) const {
        if (line.isWideCharacterRightHalf(col)) --col;
        return line[col].code == 0 || isWhitespace(characterAt(line, col));
    }
    std::optional<std::uint16_t> payloadCode(Position at);
    std::optional<ImplicitLineMap> buildImplicitLineMap(Position at);
    bool isImplicitContinuationRow(std::int64_t row, std::int64_t startRow);
    std::optional<std::pair<std::int64_t, std::int64_t>> heuristicImplicitGroup(std::int64_t row);
    bool canJoinImplicitRows(std::int64_t upper, std::int64_t lower);
    std::optional<LinkRowEdgeInfo> linkRowEdgeInfo(std::int64_t row);
    bool seamContainsImplicitLink(std::int64_t upper, std::int64_t upperLastCol, std::int64_t lower,
                                  std::int64_t lowerFirstCol);
    icu::UnicodeString implicitLineSegmentText(std::int64_t row, std::int64_t startCol,
                                               std::int64_t endCol);
    // Turns the cell budget into rows for one direction: 80 columns give 2048 / 80 = 25 rows.
    // Above 2048 columns the division yields 0, and the outer max still allows one neighbouring
    // row.
    std::int64_t rowReach() const {
        return std::max<std::int64_t>(
            1, implicitScanCellBudget / std::max<std::int64_t>(1, terminal_.cols()));
    }

    Terminal& terminal_;
    Buffer& buffer_;
    CircularBufferLineList& lines_;
};

// Code 0 means the cell has no payload. The right half of a wide character may carry none of its
// own, so its left half is asked next. A column out of range is clamped to the nearest cell, but a
// row outside the buffer gives nothing.
std::optional<std::uint16_t> LinkFinder::payloadCode(Position at) {
    if (!inBuffer(at.row)) return std::nullopt;
    const std::int64_t n = cellCount(at.row);
    if (n <= 0) return std::nullopt;
    const BufferLine& line = lines_[at.row];
    const std::int64_t col = std::clamp<std::int64_t>(at.col, 0, n - 1);
    if (line[col].payload != 0) return line[col].payload;
    if (line.isWideCharacterRightHalf(col) && line[col - 1].payload != 0)
        return line[col - 1].payload;
    return std::nullopt;
}

// Grows a half-open range from the looked-up column over neighbouring cells with the same payload
// code, then takes the link target from the payload behind that code. The search stays on one row,
// so `rowRanges` has a single entry even if the link goes on in the next row.
std::optional<LinkMatch> LinkFinder::explicitLinkMatch(Position at) {
    auto code = payloadCode(at);
    if (!code) return std::nullopt;
    const std::int64_t n = cellCount(at.row);
    if (n <= 0) return std::nullopt;
    const BufferLine& line = lines_[at.row];
    const std::int64_t col = std::clamp<std::int64_t>(at.col, 0, n - 1);
    std::int64_t start = col;
    // When the code came from the left half of a wide character, this loop steps onto that half.
    // With the payload at column 4 alone and a lookup at 5, `start` becomes 4 and `end` stays 5.
    while (start > 0 && line[start - 1].payload == *code)
        --start;
    std::int64_t end = col;
    while (end < n && line[end].payload == *code)
        ++end;
    auto payload = line[col].getPayload();
    if (!payload && col > 0) payload = line[col - 1].getPayload();
    if (!payload) return std::nullopt;
    auto target = parseHyperlinkPayload(*payload);
    if (!target) return std::nullopt;
    const ColumnRange range{start, end};
    return LinkMatch{*target, at.row, range, true, {{at.row, range}}};
}

// Runs the pattern over the joined text of the surrounding rows and returns the first match whose
// cells cover the looked-up position. Matches are found as UTF-16 offsets and converted back to
// cells through the line map.
std::optional<LinkMatch> LinkFinder::implicitLinkMatch(Position at) {
    auto map = buildImplicitLineMap(at);
    if (!map || !implicitLinkRegex()) return std::nullopt;
    const auto count = static_cast<std::int64_t>(map->cells.size());
    // The character index holding a UTF-16 offset, and the first one starting at or after it.
    auto characterOf = [&](std::int32_t utf16) {
        // With starts {0, 1, 3}, offset 2 lies inside character 1: upper_bound gives index 2,
        // minus 1 is 1. For an end offset of 2, characterFrom gives 2, so character 1 is still
        // included as a whole.
        return static_cast<std::int64_t>(
                   std::upper_bound(map->starts.begin(), map->starts.end(), utf16) -
                   map->starts.begin()) -
               1;
    };
    auto characterFrom = [&](std::int32_t utf16) {
        return static_cast<std::int64_t>(
            std::lower_bound(map->starts.begin(), map->starts.end(), utf16) - map->starts.begin());
    };
    for (auto [s16, e16] : implicitMatches(map->text)) {
        if (e16 <= s16) continue;
        // A match right after a dollar sign is dropped. In "$1/a.txt" the variable branch needs a
        // letter or underscore after the sign, so the pattern would otherwise offer "1/a.txt" as a
        // path.
        if (s16 > 0 && map->text.charAt(s16 - 1) == u'$') continue;
        const std::int64_t s = std::max<std::int64_t>(characterOf(s16), 0);
        const std::int64_t e = std::min(characterFrom(e16), count);
        if (s >= count || s >= e) continue;
        // Keyed by row, so the ranges come out from top to bottom. Each row keeps one range,
        // widened to the lowest and highest column that the match touches there.
        std::map<std::int64_t, ColumnRange> spans;
        bool covers = false;
        for (std::int64_t i = s; i < e; ++i) {
            const ImplicitCellRef& ref = map->cells[static_cast<std::size_t>(i)];
            auto [it, fresh] =
                spans.try_emplace(ref.row, ColumnRange{ref.col, ref.col + ref.width});
            if (!fresh) {
                it->second.lower = std::min(it->second.lower, ref.col);
                it->second.upper = std::max(it->second.upper, ref.col + ref.width);
            }
            // The width is part of the test, so a wide character counts as hit across its full
            // span.
            if (ref.row == map->row && ref.col <= map->col && map->col < ref.col + ref.width)
                covers = true;
        }
        auto own = spans.find(map->row);
        if (!covers || own == spans.end() || own->second.upper <= own->second.lower) continue;
        LinkMatch match;
        std::string text;
        // The text comes from the joined rows, so a link that spans rows is returned without a
        // line break or the indentation skipped on continuation rows.
        map->text.tempSubStringBetween(s16, e16).toUTF8String(text);
        match.text = std::move(text);
        match.row = map->row;
        match.range = own->second;
        match.isExplicit = false;
        for (const auto& [row, range] : spans)
            if (range.upper > range.lower) match.rowRanges.push_back({row, range});
        return match;
    }
    return std::nullopt;
}

// Chooses the rows that may belong to one link, joins their characters and records the cell behind
// each. Gives nothing when the position lies in skipped indentation or past the content of its
// row, since no match could cover it.
std::optional<ImplicitLineMap> LinkFinder::buildImplicitLineMap(Position at) {
    if (!inBuffer(at.row)) return std::nullopt;
    const std::int64_t cells = cellCount(at.row);
    if (cells <= 0) return std::nullopt;
    std::int64_t target = std::clamp<std::int64_t>(at.col, 0, cells - 1);
    if (lines_[at.row].isWideCharacterRightHalf(target)) --target;

    const std::int64_t reach = rowReach();
    std::int64_t start = at.row;
    // Wrapped rows are followed upwards until the first row of the logical line or until `reach`
    // is used up, so `start` can also fall in the middle of a very long line.
    while (start > 0 && at.row - start < reach && lines_[start].isWrapped())
        --start;
    std::int64_t end = at.row;
    while (end + 1 < lines_.count() && end - at.row < reach && lines_[end + 1].isWrapped())
        ++end;
    // The guess by content is tried when the row has no wrapped neighbour on either side; soft
    // wrapping takes precedence where it exists.
    if (start == at.row && end == at.row) {
        if (auto group = heuristicImplicitGroup(at.row)) std::tie(start, end) = *group;
    }

    ImplicitLineMap map{{}, {}, {}, at.row, target};
    bool targetInside = false;
    for (std::int64_t row = start; row <= end; ++row) {
        const BufferLine& line = lines_[row];
        const std::int64_t limit = cellCount(row);
        std::int64_t contentEnd = 0;
        // Finds the end of the row's content from the right, ignoring cells with code 0. A width
        // of 2 moves the end past the right half: a last character at column 78 of 80 gives 80.
        // Rows without content add nothing to the text.
        for (std::int64_t col = limit - 1; col >= 0; --col) {
            if (line[col].code != 0) {
                contentEnd = std::min<std::int64_t>(col + std::max<int>(line[col].width, 1), limit);
                break;
            }
        }
        if (contentEnd == 0) continue;
        std::int64_t first = 0;
        // Indentation on a continuation row would put blanks in the middle of a link and break the
        // match, so it is left out. The first row keeps its leading blanks.
        if (isImplicitContinuationRow(row, start)) {
            while (first < contentEnd && isBlankAt(line, first))
                ++first;
            if (first == contentEnd) continue;
        }
        if (row == at.row && first <= target && target < contentEnd) targetInside = true;
        for (std::int64_t col = first; col < contentEnd; ++col) {
            // The left half has already added the character and its full width; adding the right
            // half would put a stray character into the text.
            if (line.isWideCharacterRightHalf(col)) continue;
            // The start must be recorded before the append, as the text length is the offset at
            // which this character begins.
            map.starts.push_back(map.text.length());
            for (char32_t c : characterAt(line, col))
                map.text.append(static_cast<UChar32>(c));
            map.cells.push_back({row, col, std::max<std::int64_t>(line[col].width, 1)});
        }
    }
    if (map.text.isEmpty() || !targetInside) return std::nullopt;
    return map;
}

// The first row of the group continues nothing, which also keeps `row - 1` from going below zero.
// Unwrapped rows are put through the same join test that formed the heuristic group.
bool LinkFinder::isImplicitContinuationRow(std::int64_t row, std::int64_t startRow) {
    if (row <= startRow) return false;
    if (lines_[row].isWrapped()) return true;
    return canJoinImplicitRows(row - 1, row);
}

// Extends the group one row at a time in both directions, testing each adjacent pair by itself. If
// rows 4 and 5 join and rows 5 and 6 join, a lookup on row 5 gives {4, 6}. A row that joins
// neither neighbour gives nothing.
std::optional<std::pair<std::int64_t, std::int64_t>> LinkFinder::heuristicImplicitGroup(
    std::int64_t row) {
    const std::int64_t reach = rowReach();
    std::int64_t top = row;
    while (top > 0 && row - top < reach && canJoinImplicitRows(top - 1, top))
        --top;
    std::int64_t bottom = row;
    while (bottom + 1 < lines_.count() && bottom - row < reach &&
           canJoinImplicitRows(bottom, bottom + 1))
        ++bottom;
    if (top == row && bottom == row) return std::nullopt;
    return std::pair{top, bottom};
}

// Decides whether two rows without a wrap mark read as one broken link, as when a program breaks
// its own lines. The inexpensive edge tests come first, so the pattern runs for few pairs.
bool LinkFinder::canJoinImplicitRows(std::int64_t upper, std::int64_t lower) {
    auto above = linkRowEdgeInfo(upper);
    auto below = linkRowEdgeInfo(lower);
    if (!above || !below) return false;
    const std::int64_t cols = terminal_.cols();
    // The upper row has to reach the last fifth of the width. At 80 columns the edge is 16 and the
    // last character must be at column 64 or later; at 8 columns the edge is 2 and the limit is 6.
    const std::int64_t edge = cols < 10 ? 2 : cols / 5;
    if (above->lastCol < cols - edge) return false;
    auto continues = [](const std::u32string& character) {
        return std::all_of(character.begin(), character.end(), [](char32_t c) {
            return implicitContinuationCharacters.find(c) != std::u32string_view::npos;
        });
    };
    if (!continues(above->lastCharacter) || !continues(below->firstCharacter)) return false;
    return seamContainsImplicitLink(upper, above->lastCol, lower, below->firstCol);
}

std::optional<LinkRowEdgeInfo> LinkFinder::linkRowEdgeInfo(std::int64_t row) {
    if (!inBuffer(row)) return std::nullopt;
    const std::int64_t cells = cellCount(row);
    if (cells <= 0) return std::nullopt;
    const BufferLine& line = lines_[row];
    const std::int64_t n = std::min(line.getTrimmedLength(), cells);
    if (n <= 0) return std::nullopt;
    // Gives the column that holds the character itself. The edges keep the column as found, so a
    // wide character in columns 78 and 79 gives `lastCol` 79 and the character of column 78.
    auto readable = [&](std::int64_t col) {
        if (line.isWideCharacterRightHalf(col)) return col - 1;
        return col;
    };
    std::optional<LinkRowEdgeInfo> info;
    for (std::int64_t col = 0; col < n; ++col) {
        if (line[col].code == 0 && !line.isWideCharacterRightHalf(col)) continue;
        if (isBlankAt(line, col)) continue;
        info = LinkRowEdgeInfo{col, characterAt(line, readable(col)), 0, {}};
        break;
    }
    // Past this point the row has at least one non-blank cell, so the backward scan below always
    // replaces the placeholder `lastCol`.
    if (!info) return std::nullopt;
    for (std::int64_t col = n - 1; col >= 0; --col) {
        if (line[col].code == 0 && !line.isWideCharacterRightHalf(col)) continue;
        if (isBlankAt(line, col)) continue;
        info->lastCol = col;
        info->lastCharacter = characterAt(line, readable(col));
        break;
    }
    return info;
}

bool LinkFinder::seamContainsImplicitLink(std::int64_t upper, std::int64_t upperLastCol,
                                          std::int64_t lower, std::int64_t lowerFirstCol) {
    if (!implicitLinkRegex() || !inBuffer(upper) || !inBuffer(lower)) return false;
    const std::int64_t end = std::min(upperLastCol + 1, cellCount(upper));
    if (end <= 0) return false;
    icu::UnicodeString joined =
        implicitLineSegmentText(upper, std::max<std::int64_t>(end - seamWindowColumns, 0), end);
    if (joined.isEmpty()) return false;
    const std::int64_t limit = std::min(lines_[lower].getTrimmedLength(), cellCount(lower));
    if (lowerFirstCol >= limit) return false;
    icu::UnicodeString below = implicitLineSegmentText(
        lower, lowerFirstCol, std::min(lowerFirstCol + seamWindowColumns, limit));
    if (below.isEmpty()) return false;
    const std::int32_t seam = joined.length();
    joined.append(below);
    for (auto [s, e] : implicitMatches(joined)) {
        // Both comparisons are strict: a link that ends exactly at the seam, or one that starts
        // there, lies in a single row and is no reason to join.
        if (!(s < seam && seam < e)) continue;
        if (s > 0 && joined.charAt(s - 1) == u'$') continue;
        return true;
    }
    return false;
}

// Reads the half-open column range, cut to the cells the line has. If the range begins on the
// right half of a wide character, that character is left out.
icu::UnicodeString LinkFinder::implicitLineSegmentText(std::int64_t row, std::int64_t startCol,
                                                       std::int64_t endCol) {
    icu::UnicodeString out;
    const BufferLine& line = lines_[row];
    const std::int64_t to = std::min(endCol, line.count());
    for (std::int64_t col = std::max<std::int64_t>(startCol, 0); col < to; ++col) {
        if (line.isWideCharacterRightHalf(col)) continue;
        for (char32_t c : characterAt(line, col))
            out.append(static_cast<UChar32>(c));
    }
    return out;
}

}  // namespace

std::optional<std::string> parseHyperlinkPayload(std::string_view payload) {
    const auto split = payload.find(';');
    if (split == std::string_view::npos) return std::nullopt;
    return std::string(payload.substr(split + 1));
}

// Sets or clears the terminal's pending hyperlink. A lone semicolon, meaning no parameters and no
// target, ends the current one.
void Terminal::oscHyperlink(ByteView data) {
    if (data.size() == 1 && data[0] == ';') {
        activeHyperlink_.reset();
        return;
    }
    // The cast matters where the byte type is signed: values from 0x80 up would be negative there
    // and pass the comparison.
    const bool ascii = std::all_of(data.begin(), data.end(),
                                   [](auto b) { return static_cast<std::uint8_t>(b) < 0x80; });
    activeHyperlink_ =
        PendingHyperlink{ascii ? std::string(data.begin(), data.end()) : std::string()};
}

// Brings the location into buffer coordinates, then prefers an explicit link and tries implicit
// detection when the mode allows it. A screen row is relative to the scroll position: row 3 with
// yDisp at 100 is buffer row 103. Positions outside the buffer are clamped, not rejected, so
// column 120 of 80 reads column 79.
std::optional<LinkMatch> Terminal::linkMatch(const LinkLookupLocation& at, LinkLookupMode mode) {
    Buffer& active = *buffer_;
    const std::int64_t count = active.lines().count();
    if (count <= 0 || cols_ <= 0) return std::nullopt;
    Position position = at.position;
    if (at.kind == LinkLookupLocation::Kind::screen) position.row += active.yDisp();
    position.col = std::clamp<std::int64_t>(position.col, 0, cols_ - 1);
    position.row = std::clamp<std::int64_t>(position.row, 0, count - 1);
    LinkFinder finder(*this, active);
    if (auto found = finder.explicitLinkMatch(position)) return found;
    if (mode == LinkLookupMode::explicitAndImplicit) return finder.implicitLinkMatch(position);
    return std::nullopt;
}

std::optional<std::string> Terminal::link(const LinkLookupLocation& at, LinkLookupMode mode) {
    auto found = linkMatch(at, mode);
    if (!found) return std::nullopt;
    return std::move(found->text);
}

}  // namespace corvane::termloom
