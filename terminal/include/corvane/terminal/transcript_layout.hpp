// The layout of a transcript's items into terminal rows, and its text helpers: the visible text
// (hidden ranges cut out, with the map back to the full text), folded blank lines, and text
// wrapped at word boundaries through a headless terminal. Offsets count UTF-16 code units.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/terminal/native_visibility.hpp"
#include "corvane/terminal/segment_manifest.hpp"
#include "corvane/terminal/semantic_item.hpp"
#include "corvane/terminal/transcript.hpp"
#include "corvane/termloom/history_row.hpp"

namespace corvane::terminal {

class TerminalEmulator;

// Lays transcript items out into terminal rows through one reused headless terminal, with
// markdown styling, hidden markup and folded blank lines, and keeps the rows of laid-out items in
// a cache counted in rows (oldest stored evicted first; the newest entry always stays). A plain
// value, used by one owner at a time.
class TerminalTranscriptLayout {
  public:
    enum class Kind { text, padding, label, placeholder, separator };
    enum class Status { start, indexing, unavailable };

    struct Row {
        termloom::TerminalHistoryRow cells;
        TerminalSegmentID id;  // the item the row belongs to, or is placed before
        // Item text: the offset in the full text of the row's first character; the length of
        // the text for the "still being written" row; 0 for every other row.
        std::int64_t offset = 0;
        Kind kind = Kind::text;
        bool promptStart = false;  // the first text row of a prompt

        bool operator==(const Row&) const = default;
    };

    explicit TerminalTranscriptLayout(std::int64_t cacheRows);
    ~TerminalTranscriptLayout();
    TerminalTranscriptLayout(TerminalTranscriptLayout&&) noexcept;
    TerminalTranscriptLayout& operator=(TerminalTranscriptLayout&&) noexcept;

    // Widths are clamped to 10 ... 500 columns.
    static std::int64_t clampedColumns(std::int64_t columns);

    // Empties the row cache.
    void removeAll();
    std::int64_t cachedRows() const { return cachedRows_; }

    // The item's rows, from the cache or freshly laid out. Engine failures pass through and
    // leave the cache as it was.
    std::vector<Row> rows(const TerminalTranscript::Item& item, TerminalDetail detail,
                          std::int64_t columns);
    Row gap(const TerminalSegmentID& before, std::int64_t columns);
    Row separator(const TerminalSegmentID& before, std::int64_t columns);
    Row status(Status status, const TerminalSegmentID& before, std::int64_t columns);

    // Whether an item is shown at a detail, given the conversation's current action ids.
    static bool visible(const TerminalSegmentDescriptor& descriptor, TerminalDetail detail,
                        const std::set<std::string>& actions);
    // Whether the item is shown as its one-line summary.
    static bool showsSummary(const TerminalSegmentDescriptor& descriptor, TerminalDetail detail);
    // Whether a gap row goes between two neighbouring items of one conversation.
    static bool separates(const TerminalTranscript::Item& a, const TerminalTranscript::Item& b);
    // A prompt whose text is known.
    static bool tintedPrompt(const TerminalTranscript::Item& item);

    struct Visible {
        std::string text;  // the full text without its hidden ranges
        // Where each visible stretch begins: (visible offset, native offset), in order. Empty
        // when nothing was hidden; the single pair (0, length) when everything was.
        std::vector<std::pair<std::int64_t, std::int64_t>> starts;

        // The offset in the full text of a visible offset.
        std::int64_t native(std::int64_t visibleOffset) const;

        bool operator==(const Visible&) const = default;
    };

    // Where one character landed on a wrapped row.
    struct Written {
        std::int64_t column = 0;  // the cell it was drawn in
        std::int64_t width = 1;   // 1 or 2 cells
        std::int64_t offset = 0;  // its offset in the wrapped text
        bool operator==(const Written&) const = default;
    };

    // One terminal row of wrapped text.
    struct WrappedRow {
        termloom::TerminalHistoryRow cells;
        std::int64_t start = 0;           // offset of the first character that belongs to the row
        std::vector<Written> characters;  // left to right; empty unless asked for
    };

    // No item is laid out into more rows than this.
    static constexpr std::int64_t maximumItemRows = 3000;

    // Cuts ranges sorted by lower bound out of the text. A range is clamped to the end of the
    // text and of the range before it; one starting at or past the end is ignored. A surrogate
    // left alone at a cut becomes U+FFFD.
    static Visible visible(std::string_view text, const std::vector<TerminalTextRange>& hidden);

    // The visible ranges to hide so that blank lines fold: those before the first and after the
    // last line with text go (with the trailing spaces of that last line, unless it is code),
    // and each run of blank lines between becomes one empty line. Code lines are never blank.
    // Everything when every line is blank.
    static std::vector<TerminalTextRange> blankLines(
        const Visible& visible, const std::function<bool(std::int64_t native)>& code);

    // The text with every control character other than tab and line feed replaced by U+FFFD.
    static std::string sanitized(std::string_view text);
    // 2 cells when a scalar of the character is drawn as an emoji or is an ideograph, else 1.
    static std::int64_t cellWidth(std::u32string_view character);
    // Feeds the text line by line into the engine's terminal (a fresh one of `columns` by 24
    // when none is given), moving a word that would not fit, with the spaces after it, to the
    // next row, and reads the rows back. At most maximumItemRows rows; `invalid` when the
    // engine has no terminal.
    static std::vector<WrappedRow> wrap(std::string_view text, std::int64_t columns,
                                        TerminalEmulator* engine, bool characters);

  private:
    struct Key {
        TerminalSegmentID id;
        std::optional<Bytes> version;
        std::optional<bool> completed;
        std::int64_t columns = 0;
        std::optional<std::string> summary;
        TerminalSemanticItem::Kind kind = TerminalSemanticItem::Kind::unclassified;
        std::int64_t mode = 0;           // 0 text, 1 summary, 2 placeholder
        std::uint64_t hiddenDigest = 0;  // of the hidden ranges the text was laid out with

        auto operator<=>(const Key&) const = default;
    };

    TerminalEmulator& prepareScratch(std::int64_t columns);
    termloom::TerminalHistoryRow label(std::string_view text, std::int64_t columns);
    std::vector<Row> layout(const std::string& text, std::vector<TerminalTextRange> hidden,
                            const TerminalTranscript::Item& item, std::int64_t columns);
    void store(const Key& key, std::vector<Row> rows);

    std::map<Key, std::vector<Row>> cache_;
    std::deque<Key> order_;  // oldest stored first
    std::int64_t cachedRows_ = 0;
    std::int64_t cacheLimit_ = 0;
    std::int64_t scratchColumns_ = 0;
    std::unique_ptr<TerminalEmulator> scratch_;
    std::optional<std::pair<std::int64_t, termloom::TerminalHistoryRow>> gapRow_;
};

}  // namespace corvane::terminal
