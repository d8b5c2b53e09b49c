/*
 * Turns transcript items into terminal rows, caches them, and builds the labels, gaps and
 * separators that stand between items. rows() picks a form for an item: a one-line summary, a
 * blank placeholder, its laid-out text, or a layout of empty text. layout() removes hidden ranges
 * and Markdown markers, folds blank lines, wraps the rest and looks styles up again by native
 * offset, meaning a UTF-16 offset into the item's full text. Labels and wrapping share one scratch
 * emulator, so prepareScratch() has to run for the current width before layout() does. The cache
 * map, its order queue and its row count must change together.
 */
#include "corvane/terminal/transcript_layout.hpp"

#include <algorithm>

#include "corvane/platform/localization.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/terminal/emulator.hpp"
#include "corvane/terminal/sentences.hpp"
#include "corvane/terminal/transcript_markdown.hpp"
#include "corvane/termloom/unicode.hpp"
#include "unicode.hpp"

namespace corvane::terminal {
namespace {

namespace Markdown = TerminalTranscriptMarkdown;
using ItemKind = TerminalSemanticItem::Kind;
using termloom::AttributeColor;
using termloom::CharacterStyle;

// Reset attributes, cursor home, erase the screen, erase the scrollback.
constexpr std::string_view resetBytes = "\x1b[0m\x1b[H\x1b[2J\x1b[3J";

std::string fixedText(std::string_view english) {
    return localized(localizationTable, english);
}

// The sort is stable, so ranges that begin at the same offset keep the order in which they were
// added.
void sortByLower(std::vector<TerminalTextRange>& ranges) {
    std::stable_sort(
        ranges.begin(), ranges.end(),
        [](const TerminalTextRange& a, const TerminalTextRange& b) { return a.lower < b.lower; });
}

// A 64-bit FNV-1a hash over the eight bytes of each bound, lowest byte first. It depends on order:
// the same ranges listed differently give another digest, and so another cache key in rows().
std::uint64_t digestOf(const std::vector<TerminalTextRange>& ranges) {
    std::uint64_t digest = 14695981039346656037ull;
    auto mix = [&](std::int64_t value) {
        for (int shift = 0; shift < 64; shift += 8) {
            digest ^= (static_cast<std::uint64_t>(value) >> shift) & 0xFF;
            digest *= 1099511628211ull;
        }
    };
    for (const TerminalTextRange& range : ranges) {
        mix(range.lower);
        mix(range.upper);
    }
    return digest;
}

// An item with no parts has no text to wait for, so it counts as known even while text is unset.
bool textKnown(const TerminalTranscript::Item& item) {
    return item.descriptor.parts == 0 || item.text.has_value();
}

bool loadedText(const TerminalTranscript::Item& item) {
    const ItemKind kind = item.descriptor.kind;
    return (kind == ItemKind::prompt || kind == ItemKind::answer || kind == ItemKind::update) &&
           textKnown(item);
}

termloom::TerminalHistoryRow blankRow(std::int64_t columns) {
    return termloom::TerminalHistoryRow::blank(columns, AttributeColor::defaultColor());
}

// Finds each cell's style in steps: the column leads to the written character, its visible offset,
// its native offset and then the style map. Rows without any styled character come back with their
// cells as they were.
termloom::TerminalHistoryRow styledRow(const TerminalTranscriptLayout::WrappedRow& wrapped,
                                       const std::vector<Markdown::Style>& styles,
                                       const TerminalTranscriptLayout::Visible& visible) {
    const auto length = static_cast<std::int64_t>(styles.size());
    // An offset at or past the end of the map gets the empty style instead of reading out of
    // range.
    auto styleAt = [&](std::int64_t native) {
        return native < length ? styles[static_cast<std::size_t>(native)] : Markdown::Style{};
    };
    // The row's first character decides for the whole row. A code row gets only a background
    // across its cells, and no other style is applied to it.
    if (styleAt(visible.native(wrapped.start)).contains(Markdown::Style::codeBlock))
        return wrapped.cells.withBackground(AttributeColor::trueColor(30, 32, 32));
    std::map<std::int64_t, Markdown::Style> byColumn;
    for (const TerminalTranscriptLayout::Written& written : wrapped.characters) {
        const Markdown::Style style = styleAt(visible.native(written.offset));
        if (style.rawValue == 0) continue;
        // A character of width 2 at column 5 styles columns 5 and 6. Width 0 is raised to 1 so
        // that its style still reaches a column.
        for (std::int64_t column = written.column;
             column < written.column + std::max<std::int64_t>(written.width, 1); ++column)
            byColumn[column] = style;
    }
    if (byColumn.empty()) return wrapped.cells;
    return wrapped.cells.styled(
        [&](std::int64_t column) -> std::optional<termloom::TerminalHistoryRow::Restyle> {
            auto found = byColumn.find(column);
            if (found == byColumn.end()) return std::nullopt;
            const Markdown::Style style = found->second;
            termloom::TerminalHistoryRow::Restyle restyle;
            if (style.contains(Markdown::Style::heading)) {
                restyle.foreground = AttributeColor::trueColor(250, 250, 250);
                restyle.flags.rawValue |= CharacterStyle::bold;
            }
            if (style.contains(Markdown::Style::strong))
                restyle.flags.rawValue |= CharacterStyle::bold;
            if (style.contains(Markdown::Style::emphasis))
                restyle.flags.rawValue |= CharacterStyle::italic;
            // Tested after the heading so that code inside a heading takes the code colour while
            // keeping the heading's bold flag.
            if (style.contains(Markdown::Style::code))
                restyle.foreground = AttributeColor::trueColor(255, 214, 140);
            if (style.contains(Markdown::Style::quote))
                restyle.flags.rawValue |= CharacterStyle::dim;
            return restyle;
        });
}

}  // namespace

TerminalTranscriptLayout::TerminalTranscriptLayout(std::int64_t cacheRows)
    : cacheLimit_(cacheRows) {}
TerminalTranscriptLayout::~TerminalTranscriptLayout() = default;
TerminalTranscriptLayout::TerminalTranscriptLayout(TerminalTranscriptLayout&&) noexcept = default;
TerminalTranscriptLayout& TerminalTranscriptLayout::operator=(TerminalTranscriptLayout&&) noexcept =
    default;

// A width of 3 becomes 10 and 900 becomes 500. rows() clamps before it builds its key, so all
// widths beyond a limit share the same cache entries.
std::int64_t TerminalTranscriptLayout::clampedColumns(std::int64_t columns) {
    return std::clamp<std::int64_t>(columns, 10, 500);
}

// The scratch emulator and the gap row stay, since they depend on the width and not on any item.
void TerminalTranscriptLayout::removeAll() {
    cache_.clear();
    order_.clear();
    cachedRows_ = 0;
}

bool TerminalTranscriptLayout::visible(const TerminalSegmentDescriptor& descriptor,
                                       TerminalDetail detail,
                                       const std::set<std::string>& actions) {
    if (detail == TerminalDetail::all) return false;
    if (!includes(detail, descriptor.kind, descriptor.previousVersion, descriptor.activityRole))
        return false;
    // An activity is left out when the action it belongs to is in the set, but the action's own
    // item stays. With "a" in the set, item "b" with actionID "a" is dropped, while item "a" with
    // actionID "a" is kept.
    if (detail == TerminalDetail::activity && descriptor.actionID &&
        *descriptor.actionID != descriptor.id && actions.contains(*descriptor.actionID))
        return false;
    return true;
}

bool TerminalTranscriptLayout::showsSummary(const TerminalSegmentDescriptor& descriptor,
                                            TerminalDetail detail) {
    return detail == TerminalDetail::activity && descriptor.kind == ItemKind::activity;
}

// One neighbour with loaded text is enough, so two activities in a row are not separated.
bool TerminalTranscriptLayout::separates(const TerminalTranscript::Item& a,
                                         const TerminalTranscript::Item& b) {
    return loadedText(a) || loadedText(b);
}

bool TerminalTranscriptLayout::tintedPrompt(const TerminalTranscript::Item& item) {
    return item.descriptor.kind == ItemKind::prompt && textKnown(item);
}

// The same width reuses the emulator after clearing it; another width replaces it. Whatever an
// earlier caller left on the scratch screen is gone after this call, and a reference from before a
// change of width dangles.
TerminalEmulator& TerminalTranscriptLayout::prepareScratch(std::int64_t columns) {
    if (scratch_ && scratchColumns_ == columns) {
        scratch_->terminal().feed(resetBytes);
    } else {
        scratch_.reset();
        scratch_ = std::make_unique<TerminalEmulator>(TerminalSize{columns, 24});
        scratchColumns_ = columns;
    }
    return *scratch_;
}

termloom::TerminalHistoryRow TerminalTranscriptLayout::label(std::string_view english,
                                                             std::int64_t columns) {
    termloom::Terminal& terminal = prepareScratch(columns).terminal();
    std::string flat(english);
    // Line breaks and tabs become spaces first, because a label has to fit on a single row.
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    std::replace(flat.begin(), flat.end(), '\t', ' ');
    const std::string clean = sanitized(flat);
    std::u32string scalars;
    for (std::size_t index = 0; index < clean.size();) {
        if (auto scalar = utf8::decodeNext(clean, index)) {
            scalars.push_back(*scalar);
        } else {
            // Steps over a byte that did not decode, so that the loop moves on.
            ++index;
        }
    }
    // Whole characters, cut as the terminal joins them, while they fit.
    std::size_t shownScalars = 0;
    std::int64_t used = 0;
    for (std::size_t end : termloom::UnicodeUtil::characterEnds(scalars)) {
        // The width is tested before the cut moves. With 10 columns, 9 used and a next character
        // of width 2, the total is 11, so the cut stays in front of that character.
        used += cellWidth(std::u32string_view(scalars).substr(shownScalars, end - shownScalars));
        if (used > columns) break;
        shownScalars = end;
    }
    std::string shown;
    for (std::size_t index = 0; index < shownScalars; ++index)
        utf8::append(shown, scalars[index]);
    terminal.feed(std::string_view("\x1b[2m" + shown + "\x1b[0m"));
    std::vector<termloom::TerminalHistoryRow> rows = terminal.normalRows(termloom::RowRange{0, 1});
    return rows.empty() ? blankRow(columns) : std::move(rows.front());
}

// Relies on rows() having prepared scratch_ for the same width, as wrap() is handed the emulator
// directly. The text may be empty, in which case the label at the end can still appear.
std::vector<TerminalTranscriptLayout::Row> TerminalTranscriptLayout::layout(
    const std::string& text, std::vector<TerminalTextRange> hidden,
    const TerminalTranscript::Item& item, std::int64_t columns) {
    const std::int64_t length = utf8::utf16Length(text);
    const ItemKind kind = item.descriptor.kind;
    std::optional<std::vector<Markdown::Style>> styles;
    // Only answers and updates are read as Markdown; a prompt keeps its markers as typed.
    if (kind == ItemKind::answer || kind == ItemKind::update) {
        Markdown::Scan scan = Markdown::scan(text, hidden);
        if (!scan.markers.empty()) {
            // The scan reports markers in native offsets, so they can join the hidden ranges
            // directly. Appending breaks the order by lower bound, hence the new sort.
            hidden.insert(hidden.end(), scan.markers.begin(), scan.markers.end());
            sortByLower(hidden);
        }
        if (!scan.spans.empty()) styles = Markdown::styleMap(scan.spans, length);
    }
    Visible shown = visible(text, hidden);
    const auto folded = blankLines(shown, [&](std::int64_t native) {
        return styles && native < static_cast<std::int64_t>(styles->size()) &&
               (*styles)[static_cast<std::size_t>(native)].contains(Markdown::Style::codeBlock);
    });
    // The folded ranges are in visible offsets and are converted through the current mapping. That
    // mapping is stale once they join the hidden ranges, so it is rebuilt only after the loop.
    if (!folded.empty()) {
        for (const TerminalTextRange& range : folded)
            hidden.push_back({shown.native(range.lower), shown.native(range.upper - 1) + 1});
        sortByLower(hidden);
        shown = visible(text, hidden);
    }
    const std::vector<WrappedRow> wrapped =
        wrap(shown.text, columns, scratch_.get(), styles.has_value());
    std::vector<Row> rows;
    rows.reserve(wrapped.size() + 1);
    for (std::size_t index = 0; index < wrapped.size(); ++index) {
        // Each row records the native offset of its first character, and only the first row of a
        // prompt carries the final flag.
        rows.push_back({styles ? styledRow(wrapped[index], *styles, shown) : wrapped[index].cells,
                        item.id, shown.native(wrapped[index].start), Kind::text,
                        kind == ItemKind::prompt && index == 0});
    }
    // Comes after wrapping because label() clears the scratch emulator. The row points to the end
    // of the text, and completed is part of the cache key, so a finished item does not reuse rows
    // with this label.
    if (item.descriptor.completed == false)
        rows.push_back(
            {label(fixedText(stillBeingWritten), columns), item.id, length, Kind::label, false});
    return rows;
}

std::vector<TerminalTranscriptLayout::Row> TerminalTranscriptLayout::rows(
    const TerminalTranscript::Item& item, TerminalDetail detail, std::int64_t columns) {
    columns = clampedColumns(columns);
    const TerminalSegmentDescriptor& descriptor = item.descriptor;
    // The key holds what the rows depend on. Its mode keeps the forms of one item apart: 0 for
    // text, 1 for a summary and 2 for a placeholder, so a cached placeholder is not found once the
    // text has arrived.
    Key key{item.id, std::nullopt, descriptor.completed, columns, std::nullopt, descriptor.kind};
    const bool summary = showsSummary(descriptor, detail);
    if (summary) {
        key.summary = descriptor.summary;
        key.mode = 1;
    } else if (descriptor.parts != 0) {
        key.version = item.textVersion;
        key.mode = item.text ? 0 : 2;
        key.hiddenDigest = digestOf(item.hidden);
    } else {
        key.version = descriptor.version;
    }
    if (auto found = cache_.find(key); found != cache_.end()) return found->second;
    // Needed on every miss, since layout() uses scratch_ without preparing it.
    prepareScratch(columns);
    std::vector<Row> made;
    if (summary) {
        made.push_back(
            {label(descriptor.summary ? *descriptor.summary : fixedText(toolActivity), columns),
             item.id, 0, Kind::text, false});
    } else if (descriptor.parts != 0 && !item.text) {
        made.push_back({blankRow(columns), item.id, 0, Kind::placeholder, false});
    } else if (descriptor.parts != 0) {
        made = layout(*item.text, item.hidden, item, columns);
    } else {
        // Empty text goes through the same layout so that an item without parts can still show
        // that it is being written.
        made = layout(std::string(), {}, item, columns);
    }
    store(key, made);
    return made;
}

TerminalTranscriptLayout::Row TerminalTranscriptLayout::gap(const TerminalSegmentID& before,
                                                            std::int64_t columns) {
    columns = clampedColumns(columns);
    // Only the blank row for the latest width is kept; a different width rebuilds it.
    if (!gapRow_ || gapRow_->first != columns) gapRow_.emplace(columns, blankRow(columns));
    return {gapRow_->second, before, 0, Kind::padding, false};
}

TerminalTranscriptLayout::Row TerminalTranscriptLayout::separator(const TerminalSegmentID& before,
                                                                  std::int64_t columns) {
    columns = clampedColumns(columns);
    return {label(fixedText(newConversation), columns), before, 0, Kind::separator, false};
}

TerminalTranscriptLayout::Row TerminalTranscriptLayout::status(Status status,
                                                               const TerminalSegmentID& before,
                                                               std::int64_t columns) {
    columns = clampedColumns(columns);
    // Any status other than start and indexing falls through to the text for unavailable history.
    const std::string_view english = status == Status::start      ? transcriptBeginning
                                     : status == Status::indexing ? indexingEarlierHistory
                                                                  : earlierHistoryUnavailable;
    return {label(fixedText(english), columns), before, 0, Kind::label, false};
}

// The limit counts rows, not items, and the oldest stored entry goes first; a cache hit does not
// renew an entry. With a limit of 100, adding 40 rows to entries of 60 and 30 makes 130, so the 60
// are dropped and 70 remain.
void TerminalTranscriptLayout::store(const Key& key, std::vector<Row> rows) {
    const auto count = static_cast<std::int64_t>(rows.size());
    // insert_or_assign replaces the old rows, so their count has to come off before the new count
    // is added.
    if (auto old = cache_.find(key); old != cache_.end())
        cachedRows_ -= static_cast<std::int64_t>(old->second.size());
    cache_.insert_or_assign(key, std::move(rows));
    order_.push_back(key);
    cachedRows_ += count;
    // At least one key stays queued, so an item with more rows than the limit remains cached until
    // the next one is stored.
    while (cachedRows_ > cacheLimit_ && order_.size() >= 2) {
        const Key oldest = std::move(order_.front());
        order_.pop_front();
        if (auto found = cache_.find(oldest); found != cache_.end()) {
            cachedRows_ -= static_cast<std::int64_t>(found->second.size());
            cache_.erase(found);
        }
    }
}

}  // namespace corvane::terminal
