/*
 * Searches the terminal buffer for plain text or a regular expression, forward or backward, and
 * reports each match as a row, a column and a size in cells. A run of wrapped rows is joined into
 * one text of Characters, kept in a line cache under the run's first row. The engine turns a
 * buffer position into an offset in that text, matches there, and maps the match back to cells.
 * The service on top holds the last selection and term, which decide where the next search begins.
 * The cache notices only its age and a changed row count, so other edits to the buffer need it
 * cleared.
 */
#include "corvane/termloom/search.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "corvane/platform/utf8.hpp"
#include "corvane/termloom/terminal.hpp"
#include "regex_limits.hpp"

namespace corvane::termloom {

namespace {

// Default clock of the line cache, in seconds like the maximum age it is compared with.
double wallClockSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Joins the Characters of the half-open range from `from` up to, not including, `to`.
std::string toUtf8(const std::vector<std::u32string>& characters, std::size_t from,
                   std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i)
        for (char32_t c : characters[i])
            utf8::append(out, c);
    return out;
}

// The term split into Characters (extended grapheme clusters).
std::vector<std::u32string> splitCharacters(const std::string& text) {
    std::vector<std::u32string> out;
    icu::UnicodeString string = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // An empty result counts as a term without Characters, which plainSearch answers with no
    // match.
    if (U_FAILURE(status)) return out;
    breaks->setText(string);
    std::int32_t start = breaks->first();
    for (std::int32_t end = breaks->next(); end != icu::BreakIterator::DONE;
         start = end, end = breaks->next()) {
        std::u32string character;
        // ICU boundaries are UTF-16 indices, so `i` advances by one or two units per code point. A
        // cluster such as a letter with a combining mark ends up as one entry holding both.
        for (std::int32_t i = start; i < end;) {
            UChar32 c = string.char32At(i);
            character.push_back(static_cast<char32_t>(c));
            i += U16_LENGTH(c);
        }
        out.push_back(std::move(character));
    }
    return out;
}

// The form in which two Characters are compared: case-folded unless the search is
// case-sensitive, then composed (NFC), so that canonically equivalent spellings match, such as a
// precomposed letter and the same letter written with a combining mark.
std::u32string comparable(const std::u32string& character, bool caseSensitive) {
    // Simple folding maps one code point to one, so the length stays that of the input until
    // composition. Term and line must both pass through here with the same `caseSensitive`, or
    // equal text would compare as different.
    std::u32string out;
    out.reserve(character.size());
    for (char32_t c : character)
        out.push_back(caseSensitive ? c
                                    : static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c),
                                                                       U_FOLD_CASE_DEFAULT)));
    // Below U+00C0 a single code point is already in composed form.
    if (out.size() == 1 && out[0] < 0xC0) return out;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return out;
    icu::UnicodeString text;
    for (char32_t c : out)
        text.append(static_cast<UChar32>(c));
    // Skips building a second string for text already composed. If the check itself fails, the
    // status is reset and normalization is still tried; every later failure falls back to the
    // folded, uncomposed form.
    if (nfc->isNormalized(text, status) && U_SUCCESS(status)) return out;
    status = U_ZERO_ERROR;
    icu::UnicodeString composed = nfc->normalize(text, status);
    if (U_FAILURE(status)) return out;
    std::u32string result;
    for (std::int32_t i = 0; i < composed.length();) {
        const UChar32 c = composed.char32At(i);
        result.push_back(static_cast<char32_t>(c));
        i += U16_LENGTH(c);
    }
    return result;
}

// Whether row `r` of `lines` ends with the blank left where a wide character did not fit and
// moved on to the next row, which continues it. The blank is not part of the line's text. (The
// right half of a wide character that did fit is an empty cell too, but of width 0.)
bool endsWithWideCharacterWrapBlank(CircularBufferLineList& lines, std::int64_t r) {
    // The last row of the buffer has no successor to continue it, so it is ruled out before `r +
    // 1` is read.
    if (r < 0 || r + 1 >= lines.count() || !lines[r + 1].isWrapped()) return false;
    const BufferLine& line = lines[r];
    if (line.count() == 0) return false;
    const CharData& last = line[line.count() - 1];
    // All three conditions are needed: an unwritten last cell alone could be an ordinary blank,
    // and only a width 2 character opening the next row explains it as a wrap gap.
    return last.code == 0 && last.width == 1 && lines[r + 1].getWidth(0) == 2;
}

// Half-open range: the match covers `start` up to `start + length`. These are indices into the
// joined text, not columns, since a wide character is one Character but two cells.
struct Match {
    std::int64_t start = 0;   // in Characters
    std::int64_t length = 0;  // in Characters
};

// Every occurrence of `term` (Characters in comparable form) in `line`, found one at a time in
// search order: forward from `split`, or backward among those lying wholly before `split`.
// `accept` says whether to stop.
std::optional<Match> plainSearch(const std::vector<std::u32string>& line, std::int64_t split,
                                 const std::vector<std::u32string>& term, bool caseSensitive,
                                 bool reverse, const std::function<bool(const Match&)>& accept) {
    const auto n = static_cast<std::int64_t>(line.size());
    const auto m = static_cast<std::int64_t>(term.size());
    // An empty term would otherwise match at each position with length 0.
    if (m == 0) return std::nullopt;
    // Each Character of the line is brought to comparable form once, when a candidate first
    // reaches it: most candidates fail on their first Character.
    std::vector<std::optional<std::u32string>> text(line.size());
    // The returned reference stays valid because `text` keeps its size; only the optional inside
    // an entry is filled.
    auto textAt = [&](std::int64_t i) -> const std::u32string& {
        auto& entry = text[static_cast<std::size_t>(i)];
        if (!entry) entry = comparable(line[static_cast<std::size_t>(i)], caseSensitive);
        return *entry;
    };
    // Requires `at >= 0` and `at + m <= n`; both loops below keep to that as long as `split` lies
    // between 0 and n.
    auto matchesAt = [&](std::int64_t at) {
        for (std::int64_t k = 0; k < m; ++k)
            if (textAt(at + k) != term[static_cast<std::size_t>(k)]) return false;
        return true;
    };
    if (!reverse) {
        // With 10 Characters and a term of 3, the last start tried is 7.
        for (std::int64_t at = split; at + m <= n; ++at)
            if (matchesAt(at) && accept(Match{at, m})) return Match{at, m};
    } else {
        // Starting at `split - m` keeps the match wholly before the split: with split 5 and a term
        // of 3, the first candidate is 2 and covers 2 to 4. If the term is longer than the split,
        // the loop does not run.
        for (std::int64_t at = split - m; at >= 0; --at)
            if (matchesAt(at) && accept(Match{at, m})) return Match{at, m};
    }
    return std::nullopt;
}

// Regular-expression matches in search order, skipping those that are empty or do not begin
// and end on whole Characters.
std::optional<Match> regexSearch(const std::vector<std::u32string>& line, std::int64_t split,
                                 const icu::RegexPattern& pattern, bool reverse,
                                 const std::function<bool(const Match&)>& accept) {
    // The matcher refers to this string instead of copying it, so it must stay alive and unchanged
    // until the search ends.
    icu::UnicodeString text;
    // UTF-16 index at which each Character starts; one more entry for the end.
    std::vector<std::int32_t> starts;
    starts.reserve(line.size() + 1);
    for (const auto& character : line) {
        starts.push_back(text.length());
        for (char32_t c : character)
            text.append(static_cast<UChar32>(c));
    }
    // The end entry lets a match that reaches the end of the text be converted, and makes
    // `starts[split]` valid when `split` equals the number of Characters.
    starts.push_back(text.length());
    // Maps a UTF-16 index to a Character index, or to nothing if it falls inside a Character. For
    // a letter, an emoji of two units and a letter, `starts` is 0, 1, 3, 4: index 3 gives
    // Character 2, index 2 gives nothing.
    auto characterAt = [&](std::int32_t utf16) -> std::optional<std::int64_t> {
        auto it = std::lower_bound(starts.begin(), starts.end(), utf16);
        if (it == starts.end() || *it != utf16) return std::nullopt;
        return static_cast<std::int64_t>(it - starts.begin());
    };

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    if (U_FAILURE(status)) return std::nullopt;
    // When a limit is exceeded, `find` sets a failing status and the loop below ends. A forward
    // search then reports nothing, a backward one the last match accepted so far.
    matcher->setTimeLimit(regexTimeLimit, status);
    matcher->setStackLimit(regexStackLimitBytes, status);
    const std::int32_t splitUtf16 = starts[static_cast<std::size_t>(split)];
    // The region confines matches to one side of the split: a backward search ends before it, a
    // forward search begins at it.
    if (reverse)
        matcher->region(0, splitUtf16, status);
    else
        matcher->region(splitUtf16, text.length(), status);
    if (U_FAILURE(status)) return std::nullopt;

    std::optional<Match> last;
    while (matcher->find(status) && U_SUCCESS(status)) {
        const std::int32_t s = matcher->start(status);
        const std::int32_t e = matcher->end(status);
        if (U_FAILURE(status)) break;
        // Skipping an empty match cannot loop forever, because the next `find` moves past it by
        // itself.
        if (e <= s) continue;
        auto from = characterAt(s);
        auto to = characterAt(e);
        if (!from || !to || *to <= *from) continue;
        Match match{*from, *to - *from};
        if (!reverse) {
            if (accept(match)) return match;
        } else if (accept(match)) {
            // ICU only scans forward, so a backward search walks all matches before the split and
            // keeps the last accepted one. For `a+` in "aaba" with split 4 it sees 0 to 2, then 3
            // to 4, and returns the latter.
            last = match;
        }
    }
    return last;
}

}  // namespace

// The last regular expression used, keyed by term and case sensitivity. A term that fails to
// compile is kept too, so it is not compiled again for each row searched.
struct SearchEngine::CompiledPattern {
    std::string term;
    bool caseSensitive = false;
    std::unique_ptr<icu::RegexPattern> pattern;  // null: the term does not compile
};

// The plain counterpart of CompiledPattern: splitting and folding the term happens once per search
// instead of once per row.
struct SearchEngine::PlainTerm {
    std::string term;
    bool caseSensitive = false;
    std::vector<std::u32string> characters;  // in the form plainSearch compares
};

// ---- line cache -------------------------------------------------------------------------------

SearchLineCache::SearchLineCache(Terminal& terminal, Clock clock)
    : terminal_(terminal), clock_(clock ? std::move(clock) : Clock(wallClockSeconds)) {}

// Called at the start of each engine search. Use renews the cache's life, so it expires only after
// a pause of `maximumAgeSeconds`. A different row count discards it, as entries are indexed by
// row; a row rewritten in place leaves the count unchanged and goes unnoticed here.
void SearchLineCache::initLinesCache() {
    const double now = clock_();
    const auto count = static_cast<std::size_t>(terminal_.buffer().lines().count());
    if (linesCache_ && now - lastAccessTimestamp_ < maximumAgeSeconds &&
        linesCache_->size() == count) {
        lastAccessTimestamp_ = now;
        return;
    }
    // Starts with empty entries; findInLine fills them as rows are reached.
    linesCache_.emplace(count);
    lastAccessTimestamp_ = now;
}

// Until initLinesCache runs again, stores are ignored and lookups return null.
void SearchLineCache::clear() {
    linesCache_.reset();
    lastAccessTimestamp_ = 0;
}

void SearchLineCache::setLineInCache(std::int64_t row, SearchLine entry) {
    if (!linesCache_ || row < 0 || row >= static_cast<std::int64_t>(linesCache_->size())) return;
    (*linesCache_)[static_cast<std::size_t>(row)] = std::move(entry);
}

// The pointer refers into the cache, so it holds only until that entry is replaced or the cache is
// cleared or rebuilt.
const SearchLine* SearchLineCache::lineInCache(std::int64_t row) const {
    if (!linesCache_ || row < 0 || row >= static_cast<std::int64_t>(linesCache_->size()))
        return nullptr;
    const auto& entry = (*linesCache_)[static_cast<std::size_t>(row)];
    return entry ? &*entry : nullptr;
}

// Joins the row at `lineIndex` and all rows wrapped below it. Entry k of `lineOffsets` is the
// index of the Character that begins the k-th row of the run; the list must start with an entry
// for the first row, since `back()` is read before the first push.
SearchLine SearchLineCache::translateBufferLineToStringWithWrap(std::int64_t lineIndex,
                                                                bool trimRight) {
    SearchLine result;
    auto& lines = terminal_.buffer().lines();
    for (std::int64_t r = lineIndex; r >= 0 && r < lines.count(); ++r) {
        const BufferLine& line = lines[r];
        const bool continued = r + 1 < lines.count() && lines[r + 1].isWrapped();
        std::int64_t length = line.count();
        // Only the last row of the run is trimmed: trailing blanks of a continued row lie between
        // its text and that of the next row.
        if (trimRight && !continued) length = std::min(line.getTrimmedLength(), line.count());
        auto& text = result.lineAsString;
        const std::size_t rowStart = text.size();
        text.reserve(rowStart + static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
        for (std::int64_t col = 0; col < length; ++col) {
            const CharData& cell = line[col];
            // The left half has already supplied the whole character, so a wide character is one
            // entry in the text.
            if (line.isWideCharacterRightHalf(col)) continue;
            std::u32string& character = text.emplace_back(terminal_.character(cell.code));
            // A NUL becomes a space, so a term containing spaces can match across such cells.
            std::replace(character.begin(), character.end(), U'\0', U' ');
        }
        // Without this a word broken by a wide character's wrap would contain a false space. The
        // size check keeps the pop from taking a Character of the row before.
        if (endsWithWideCharacterWrapBlank(lines, r) && text.size() > rowStart) text.pop_back();
        const auto rowLength = static_cast<std::int64_t>(text.size() - rowStart);
        if (!continued) break;
        // If an 80-column row of narrow cells ends in a wrap blank, the next row's offset is 79
        // higher, not 80.
        result.lineOffsets.push_back(result.lineOffsets.back() + rowLength);
    }
    return result;
}

// ---- engine -----------------------------------------------------------------------------------

SearchEngine::SearchEngine(Terminal& terminal, SearchLineCache& lineCache)
    : terminal_(terminal), lineCache_(lineCache) {}

// Defined here, where CompiledPattern and PlainTerm are complete types, as deleting them through a
// unique_ptr requires.
SearchEngine::~SearchEngine() = default;

std::int64_t SearchEngine::lineCount() const {
    return const_cast<Terminal&>(terminal_).buffer().lines().count();
}

// Only a Character of exactly one code point from the list separates words. Punctuation outside
// ASCII, or a listed sign with a combining mark, counts as part of a word.
bool SearchEngine::isNonWordCharacter(const std::u32string& character) {
    static const std::u32string nonWord = U" ~!@#$%^&*()+`-=[]{}|\\;:\"',./<>?";
    return character.size() == 1 && nonWord.find(character[0]) != std::u32string::npos;
}

// Counts the Characters in the first `cols` columns from `startRow`, running on into wrapped rows.
// With 80 columns, 85 takes the whole first row and 5 cells of the next. Right halves have width 0
// and are not counted, so column 4 after two wide characters is offset 2.
std::int64_t SearchEngine::bufferColsToStringOffset(std::int64_t startRow, std::int64_t cols) {
    auto& lines = terminal_.buffer().lines();
    std::int64_t offset = 0;
    std::int64_t r = startRow;
    std::int64_t c = cols;
    while (c > 0 && r >= 0 && r < lines.count()) {
        const BufferLine& line = lines[r];
        const std::int64_t n = std::min({terminal_.cols(), c, line.count()});
        for (std::int64_t i = 0; i < n; ++i)
            if (line[i].width >= 1) ++offset;
        if (r + 1 < lines.count() && lines[r + 1].isWrapped()) {
            // The blank a wide character left is not in the line's text: it takes no offset.
            if (n == line.count() && endsWithWideCharacterWrapBlank(lines, r)) --offset;
            c -= terminal_.cols();
            ++r;
        } else {
            // Columns beyond the end of the run are ignored, so callers may pass a column that is
            // too large.
            break;
        }
    }
    return offset;
}

// The reverse mapping within one row: the column reached after `offset` Characters. `n` grows by
// one for each wide character passed. For a wide character followed by "a", offset 1 gives column
// 2 and offset 2 gives column 3.
std::int64_t SearchEngine::stringLengthToBufferSize(std::int64_t row, std::int64_t offset) {
    auto& lines = terminal_.buffer().lines();
    if (row < 0 || row >= lines.count() || offset == 0) return 0;
    const BufferLine& line = lines[row];
    std::int64_t n = offset;
    for (std::int64_t i = 1; i <= line.count(); ++i) {
        if (line[i - 1].width == 2 && i < line.count() && line[i].width == 0) ++n;
        if (i >= n) break;
    }
    return n;
}

// Searches the whole wrapped run that `position` lies in, starting from that position. `position`
// is also an output: on a continuation row its column, and when searching forward its row, are
// changed, so callers that need the old value pass a copy.
std::optional<SearchResult> SearchEngine::findInLine(const std::string& term,
                                                     SearchPosition& position,
                                                     const SearchOptions& options,
                                                     bool isReverseSearch) {
    auto& lines = terminal_.buffer().lines();
    const std::int64_t cols = terminal_.cols();
    if (position.row < 0 || position.row >= lines.count()) return std::nullopt;
    if (lines[position.row].isWrapped()) {
        if (isReverseSearch) {
            // The row above is left to the caller, whose upward walk reaches it next with the
            // widened column.
            position.col += cols;
            return std::nullopt;
        }
        // The same place seen from the row above: with 80 columns, row 5 column 3 becomes row 4
        // column 83. The recursion ends at the first row of the run, or at the range check if row
        // 0 is itself marked as wrapped.
        position.col += cols;
        position.row -= 1;
        return findInLine(term, position, options, false);
    }
    const std::int64_t r = position.row;
    if (!lineCache_.lineInCache(r))
        lineCache_.setLineInCache(r, lineCache_.translateBufferLineToStringWithWrap(r, true));
    SearchLine built;
    // The lookup can still be null when no cache is active; the line is then built for this call
    // only.
    const SearchLine* cached = lineCache_.lineInCache(r);
    if (!cached) {
        built = lineCache_.translateBufferLineToStringWithWrap(r, true);
        cached = &built;
    }
    const auto& text = cached->lineAsString;
    const auto& offsets = cached->lineOffsets;
    // The text is trimmed on the right but the column is not, so the offset may lie past its end
    // and is clamped.
    const std::int64_t split =
        std::min(bufferColsToStringOffset(r, position.col), static_cast<std::int64_t>(text.size()));

    // Whole words are tested on each candidate in turn, so a non-word occurrence does not hide a
    // later one on the same line.
    auto accept = [&](const Match& match) {
        // Both neighbours must be non-word Characters or the edge of the text. For "cat" in
        // "concat cat" the first occurrence is refused because of the "n" before it, and the
        // second is accepted.
        if (!options.wholeWord) return true;
        const std::int64_t g = match.start + match.length;
        if (match.start >= 1 &&
            !isNonWordCharacter(text[static_cast<std::size_t>(match.start - 1)]))
            return false;
        if (g < static_cast<std::int64_t>(text.size()) &&
            !isNonWordCharacter(text[static_cast<std::size_t>(g)]))
            return false;
        return true;
    };
    std::optional<Match> match;
    std::string matchedTerm;
    if (options.regex) {
        if (!pattern_ || pattern_->term != term ||
            pattern_->caseSensitive != options.caseSensitive) {
            UErrorCode status = U_ZERO_ERROR;
            UParseError parseError;
            std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
                icu::UnicodeString::fromUTF8(term),
                options.caseSensitive ? 0 : UREGEX_CASE_INSENSITIVE, parseError, status));
            if (U_FAILURE(status)) compiled.reset();
            pattern_ = std::make_unique<CompiledPattern>(
                CompiledPattern{term, options.caseSensitive, std::move(compiled)});
        }
        if (!pattern_->pattern) return std::nullopt;
        match = regexSearch(text, split, *pattern_->pattern, isReverseSearch, accept);
        if (match)
            matchedTerm = toUtf8(text, static_cast<std::size_t>(match->start),
                                 static_cast<std::size_t>(match->start + match->length));
    } else {
        if (!plainTerm_ || plainTerm_->term != term ||
            plainTerm_->caseSensitive != options.caseSensitive) {
            std::vector<std::u32string> characters = splitCharacters(term);
            for (auto& character : characters)
                character = comparable(character, options.caseSensitive);
            plainTerm_ = std::make_unique<PlainTerm>(
                PlainTerm{term, options.caseSensitive, std::move(characters)});
        }
        match = plainSearch(text, split, plainTerm_->characters, options.caseSensitive,
                            isReverseSearch, accept);
        // A plain search reports the term as given, even where the buffer differs in case; a
        // regular expression reports the text it matched.
        matchedTerm = term;
    }
    if (!match) return std::nullopt;

    const std::int64_t f = match->start;
    const std::int64_t m = match->length;
    const auto rowsInLine = static_cast<std::int64_t>(offsets.size());
    auto offsetAt = [&](std::int64_t k) { return offsets[static_cast<std::size_t>(k)]; };
    // `h` and `e` are the rows of the run holding the match's start and its exclusive end; the
    // last row is the default because no later offset bounds it.
    std::int64_t h = rowsInLine - 1;
    for (std::int64_t k = 0; k + 1 < rowsInLine; ++k)
        if (f < offsetAt(k + 1)) {
            h = k;
            break;
        }
    std::int64_t e = rowsInLine - 1;
    for (std::int64_t k = h; k + 1 < rowsInLine; ++k)
        if (f + m < offsetAt(k + 1)) {
            e = k;
            break;
        }
    // The size is in cells and spans rows. With offsets 0 and 80, a match at 78 of length 5 has h
    // 0, e 1, start column 78 and end column 3, giving 3 + 80 - 78 = 5.
    const std::int64_t startCol = stringLengthToBufferSize(r + h, f - offsetAt(h));
    const std::int64_t endCol = stringLengthToBufferSize(r + e, f + m - offsetAt(e));
    return SearchResult{matchedTerm, startCol, r + h, endCol + (e - h) * cols - startCol};
}

// Forward only, without wrapping round to the top. A column equal to the width is accepted and
// means the end of the row.
std::optional<SearchResult> SearchEngine::find(const std::string& term, std::int64_t startRow,
                                               std::int64_t startCol,
                                               std::optional<SearchOptions> searchOptions) {
    if (term.empty() || startCol > terminal_.cols()) return std::nullopt;
    const SearchOptions options = searchOptions.value_or(SearchOptions{});
    lineCache_.initLinesCache();
    SearchPosition position{startCol, startRow};
    if (auto result = findInLine(term, position, options, false)) return result;
    return findInRows(term, options, startRow + 1, lineCount());
}

std::optional<SearchResult> SearchEngine::findInRows(const std::string& term,
                                                     const SearchOptions& options,
                                                     std::int64_t first, std::int64_t last) {
    for (std::int64_t row = first; row < last; ++row) {
        // A fresh position for each row, because findInLine changes the one it is given.
        SearchPosition position{0, row};
        if (auto result = findInLine(term, position, options, false)) return result;
    }
    return std::nullopt;
}

std::optional<SearchResult> SearchEngine::findNextWithSelection(
    const std::string& term, std::optional<SearchOptions> searchOptions,
    const std::optional<std::string>& cachedSearchTerm,
    std::optional<SearchSelection> previousSelection) {
    if (term.empty()) return std::nullopt;
    const SearchOptions options = searchOptions.value_or(SearchOptions{});
    lineCache_.initLinesCache();
    SearchPosition start{0, 0};
    if (previousSelection) {
        // Repeating a term continues after the selected match. A changed term starts at the
        // selection's beginning, so going from "ca" to "cat" can stay on the same place.
        const Position& p = (cachedSearchTerm && *cachedSearchTerm == term)
                                ? previousSelection->end
                                : previousSelection->start;
        start = {p.col, p.row};
    }
    SearchPosition position = start;
    if (auto result = findInLine(term, position, options, false)) return result;
    if (auto result = findInRows(term, options, start.row + 1, lineCount())) return result;
    // Wraps round to the rows above the start. The start line itself was searched only from the
    // start column on, so it is searched once more from column 0 below; that can also find the
    // selected match again when it is the only one.
    if (auto result = findInRows(term, options, 0, start.row)) return result;
    if (previousSelection) {
        SearchPosition again{0, previousSelection->start.row};
        if (auto result = findInLine(term, again, options, false)) return result;
    }
    return std::nullopt;
}

std::optional<SearchResult> SearchEngine::findPreviousWithSelection(
    const std::string& term, std::optional<SearchOptions> searchOptions,
    const std::optional<std::string>& cachedSearchTerm,
    std::optional<SearchSelection> previousSelection) {
    if (term.empty()) return std::nullopt;
    const SearchOptions options = searchOptions.value_or(SearchOptions{});
    lineCache_.initLinesCache();
    const std::int64_t cols = terminal_.cols();
    const std::int64_t lastRow = lineCount() - 1;
    // Without a selection, the search runs upward from the right edge of the last row.
    SearchPosition position{cols, lastRow};
    std::int64_t s = lastRow;
    if (previousSelection) {
        position = {previousSelection->start.col, previousSelection->start.row};
        s = previousSelection->start.row;
        if (!cachedSearchTerm || *cachedSearchTerm != term) {
            // With a changed term, the selection's own place is tried forward first, so a longer
            // term can still match there. The copy preserves `position` from findInLine's changes.
            SearchPosition forward = position;
            if (auto result = findInLine(term, forward, options, false)) return result;
            position = {previousSelection->end.col, previousSelection->end.row};
            s = previousSelection->end.row;
        }
    }
    if (auto result = findInLine(term, position, options, true)) return result;
    // Rows from `from` up to `to`. The column carries on from row to row (a continuation row
    // adds its width to it), so that a row continued below it is searched through the columns
    // of its continuation rows too.
    auto searchUpward = [&](std::int64_t from, std::int64_t to) -> std::optional<SearchResult> {
        // Gives the rows above at least their full width but keeps a larger column. With 80
        // columns, a start at column 10 of a continuation row has become 90, which covers the row
        // above and those 10 columns.
        position.col = std::max(position.col, cols);
        for (std::int64_t row = from; row >= to; --row) {
            position.row = row;
            if (auto result = findInLine(term, position, options, true)) return result;
        }
        return std::nullopt;
    };
    if (auto result = searchUpward(s - 1, 0)) return result;
    // Wrapped around: from the last row back up to the row where the search began.
    if (s != lastRow) return searchUpward(lastRow, s);
    return std::nullopt;
}

// ---- service ----------------------------------------------------------------------------------

SearchService::SearchService(Terminal& terminal, SearchLineCache::Clock clock)
    : terminal_(terminal), lineCache_(terminal, std::move(clock)), engine_(terminal, lineCache_) {}

// Common path of findNext and findPrevious: searches from the stored selection, then stores the
// result as the new one. An empty term forgets the selection, the last result and the search
// state.
std::optional<SearchResult> SearchService::remember(const std::string& term, SearchOptions options,
                                                    bool forward) {
    if (term.empty()) {
        lastResult_.reset();
        lastSelection.reset();
        state_ = SearchState{};
        return std::nullopt;
    }
    state_.lastSearchOptions = options;
    auto result = forward ? engine_.findNextWithSelection(term, options, state_.cachedSearchTerm,
                                                          lastSelection)
                          : engine_.findPreviousWithSelection(
                                term, options, state_.cachedSearchTerm, lastSelection);
    // Set only after the search, which compares the new term with the previous one to choose its
    // start.
    state_.cachedSearchTerm = term;
    lastResult_ = result;
    if (result) {
        const std::int64_t w = std::max<std::int64_t>(terminal_.cols(), 1);
        const Position start{result->col, result->row};
        Position end = start;
        if (result->size > 0) {
            // Positions are linearized as row times width plus column, so the end may fall on a
            // later row. At width 80, row 2, column 78 and size 5 give 243, which is row 3, column
            // 3, exclusive.
            const std::int64_t p = result->col + result->row * w + result->size;
            end = Position{p % w, p / w};
        }
        lastSelection = SearchSelection{start, end};
    } else {
        // After a failed search, the next one starts from the top or bottom of the buffer again.
        lastSelection.reset();
    }
    return result;
}

std::optional<SearchResult> SearchService::findNext(const std::string& term,
                                                    SearchOptions options) {
    return remember(term, options, true);
}

std::optional<SearchResult> SearchService::findPrevious(const std::string& term,
                                                        SearchOptions options) {
    return remember(term, options, false);
}

// Collects matches from the top down, leaving the stored selection, term and last result as they
// are.
std::vector<SearchResult> SearchService::findAll(const std::string& term, SearchOptions options,
                                                 std::int64_t limit) {
    std::vector<SearchResult> results;
    if (term.empty() || limit <= 0) return results;
    auto match = engine_.find(term, 0, 0, options);
    if (!match) return results;
    const std::int64_t w = std::max<std::int64_t>(terminal_.cols(), 1);
    while (true) {
        results.push_back(*match);
        // Continues right after the match; counting at least one cell guarantees progress. A
        // position past the last row finds nothing and ends the loop.
        const std::int64_t p = match->col + match->row * w + std::max<std::int64_t>(match->size, 1);
        auto next = engine_.find(term, p / w, p % w, options);
        if (!next) return results;
        if (static_cast<std::int64_t>(results.size()) >= limit) return results;
        // Guards against an endless loop should the search return the same place again.
        if (next->row == match->row && next->col == match->col) return results;
        match = next;
    }
}

void SearchService::reset() {
    invalidate();
    state_ = SearchState{};
}

// Drops everything tied to buffer positions but keeps the last term and options, unlike reset.
// With no selection left, the next search starts from an end of the buffer.
void SearchService::invalidate() {
    lineCache_.clear();
    lastResult_.reset();
    lastSelection.reset();
}

}  // namespace corvane::termloom
