// Text search over the active buffer of a terminal: its history and screen read as logical lines
// (a row and the wrapped rows that continue it are one line), by plain text or ICU regular
// expression, with case and whole-word rules, forward and backward with wrap-around.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "corvane/termloom/unicode.hpp"

namespace corvane::termloom {

class Terminal;

struct SearchOptions {
    bool caseSensitive = false;
    bool regex = false;
    bool wholeWord = false;
    bool operator==(const SearchOptions&) const = default;
};

struct SearchResult {
    std::string term;       // the term, or the substring a regular expression matched (UTF-8)
    std::int64_t col = 0;   // start column in `row`
    std::int64_t row = 0;   // row of the buffer's line list; 0 is the oldest retained row
    std::int64_t size = 0;  // cells covered, counting the line's rows laid end to end
    bool operator==(const SearchResult&) const = default;
};

struct SearchSelection {
    Position start;
    Position end;  // the cell just after the match
    bool operator==(const SearchSelection&) const = default;
};

struct SearchState {
    std::optional<std::string> cachedSearchTerm;
    std::optional<SearchOptions> lastSearchOptions;
};

// One text per logical line; a Character is one user-perceived character, kept as UTF-32.
struct SearchLine {
    std::vector<std::u32string> lineAsString;
    // Element k: the Character index at which the line's k-th row begins.
    std::vector<std::int64_t> lineOffsets{0};
};

class SearchLineCache {
  public:
    static constexpr double maximumAgeSeconds = 15;
    using Clock = std::function<double()>;  // wall-clock seconds

    explicit SearchLineCache(Terminal& terminal, Clock clock = {});

    void initLinesCache();
    SearchLine translateBufferLineToStringWithWrap(std::int64_t lineIndex, bool trimRight);
    void setLineInCache(std::int64_t row, SearchLine entry);
    const SearchLine* lineInCache(std::int64_t row) const;
    // Drops every entry and the timestamp.
    void clear();

  private:
    Terminal& terminal_;
    Clock clock_;
    std::optional<std::vector<std::optional<SearchLine>>> linesCache_;
    double lastAccessTimestamp_ = 0;
};

class SearchEngine {
  public:
    SearchEngine(Terminal& terminal, SearchLineCache& lineCache);
    ~SearchEngine();
    SearchEngine(const SearchEngine&) = delete;
    SearchEngine& operator=(const SearchEngine&) = delete;

    std::optional<SearchResult> find(const std::string& term, std::int64_t startRow,
                                     std::int64_t startCol,
                                     std::optional<SearchOptions> searchOptions);
    std::optional<SearchResult> findNextWithSelection(
        const std::string& term, std::optional<SearchOptions> searchOptions,
        const std::optional<std::string>& cachedSearchTerm,
        std::optional<SearchSelection> previousSelection);
    std::optional<SearchResult> findPreviousWithSelection(
        const std::string& term, std::optional<SearchOptions> searchOptions,
        const std::optional<std::string>& cachedSearchTerm,
        std::optional<SearchSelection> previousSelection);

    static bool isNonWordCharacter(const std::u32string& character);

  private:
    struct SearchPosition {
        std::int64_t col = 0;
        std::int64_t row = 0;
    };
    // The first match in the rows first ..< last, each searched from its start.
    std::optional<SearchResult> findInRows(const std::string& term, const SearchOptions& options,
                                           std::int64_t first, std::int64_t last);
    std::optional<SearchResult> findInLine(const std::string& term, SearchPosition& position,
                                           const SearchOptions& options, bool isReverseSearch);
    std::int64_t bufferColsToStringOffset(std::int64_t startRow, std::int64_t cols);
    std::int64_t stringLengthToBufferSize(std::int64_t row, std::int64_t offset);
    std::int64_t lineCount() const;

    Terminal& terminal_;
    SearchLineCache& lineCache_;
    // The last regular expression compiled, reused while the term and case rule stay the same.
    struct CompiledPattern;
    std::unique_ptr<CompiledPattern> pattern_;
    // The last plain term split into Characters, reused while the term and case rule stay the same.
    struct PlainTerm;
    std::unique_ptr<PlainTerm> plainTerm_;
};

class SearchService {
  public:
    explicit SearchService(Terminal& terminal, SearchLineCache::Clock clock = {});

    std::optional<SearchResult> findNext(const std::string& term, SearchOptions options);
    std::optional<SearchResult> findPrevious(const std::string& term, SearchOptions options);
    std::vector<SearchResult> findAll(const std::string& term, SearchOptions options,
                                      std::int64_t limit);
    void reset();
    void invalidate();

    const SearchState& state() const { return state_; }
    // The host sets this to its current selection (start before end) before a next or previous
    // search, or clears it when nothing is selected.
    std::optional<SearchSelection> lastSelection;
    const std::optional<SearchResult>& lastResult() const { return lastResult_; }

  private:
    std::optional<SearchResult> remember(const std::string& term, SearchOptions options,
                                         bool forward);

    Terminal& terminal_;
    SearchState state_;
    SearchLineCache lineCache_;
    SearchEngine engine_;
    std::optional<SearchResult> lastResult_;
};

}  // namespace corvane::termloom
