/*
 * Turns buffer lines into what the view draws and works out which columns are selected and which
 * link a position belongs to. The row builder walks the cells, in visual order when a bidi layout
 * exists, asks the selection and link helpers how each cell looks, and gathers cells that look
 * alike into runs of a segment. Box, block and powerline glyphs and image placeholders go to lists
 * of their own, with a space left in the text. Link drawing, repainting and clicks all use
 * highlight ranges given in buffer rows.
 */
#include "corvane/termloom/view/rows.hpp"

#include <algorithm>
#include <set>

#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/selection.hpp"
#include "corvane/termloom/unicode.hpp"
#include "corvane/termloom/view/bidi.hpp"
#include "corvane/termloom/view/glyph_cache.hpp"
#include "corvane/termloom/view/images.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

namespace corvane::termloom::view {

// The caller passes one length for each cell in the piece, and the lengths must add up to the size
// of the piece, or later lookups land on the wrong cell. With nextCellOrdinal_ at 0, lengths 1, 2,
// 1 extend the map by 0, 1, 1, 2.
void ViewLineSegment::append(const std::u16string& piece, const RunAttributes& attributes,
                             const std::vector<std::int64_t>& cellUTF16Lengths) {
    // The run's start is the text size before the piece is added, so this has to come before the
    // text grows.
    runs.push_back({text.size(), piece.size(), attributes});
    text += piece;
    ++characterCount;
    for (std::int64_t length : cellUTF16Lengths) {
        if (length > 1) utf16IsCellIdentity = false;
        // A length of 0 still takes one entry, so each cell's ordinal appears in the map.
        utf16ToCellOrdinal.insert(utf16ToCellOrdinal.end(),
                                  static_cast<std::size_t>(std::max<std::int64_t>(length, 1)),
                                  nextCellOrdinal_);
        ++nextCellOrdinal_;
    }
}

// An index outside the map gives the ordinal of the last cell, and an empty segment gives 0, so
// callers need no range check of their own.
std::int64_t ViewLineSegment::cellOrdinal(std::int64_t unit) const {
    if (unit >= 0 && unit < static_cast<std::int64_t>(utf16ToCellOrdinal.size()))
        return utf16ToCellOrdinal[static_cast<std::size_t>(unit)];
    return !utf16ToCellOrdinal.empty() && utf16ToCellOrdinal.back() >= 0 ? utf16ToCellOrdinal.back()
                                                                         : 0;
}

std::u16string toUtf16(std::u32string_view scalars) {
    std::u16string units;
    // This is a lower bound: each scalar from U+10000 up takes two units.
    units.reserve(scalars.size());
    for (char32_t scalar : scalars) {
        if (scalar >= 0x10000) {
            // Builds a surrogate pair. For U+1F600 the offset is 0xF600, its upper bits give 0x3D
            // and its low ten bits 0x200, so the units are D83D DE00.
            const char32_t offset = scalar - 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(scalar));
        }
    }
    return units;
}

// The result is half open, and the two positions may come in either order. With start at row 2,
// column 5, end at row 4, column 3 and 80 columns, row 2 gives 5 to 80, row 3 gives 0 to 80, row 4
// gives 0 to 3, and other rows give nothing.
std::optional<ColumnRange> selectedColumns(Position start, Position end, std::int64_t row,
                                           std::int64_t cols, std::int64_t terminalCols) {
    // The end column reaching the last column takes that column in.
    auto through = [terminalCols](std::int64_t col) {
        // In a terminal of 80 columns an end at column 79 becomes 80, while an end at 40 stays and
        // leaves column 40 out.
        return col == terminalCols - 1 ? col + 1 : col;
    };
    std::optional<ColumnRange> range;
    if (start.row == row && end.row == row) {
        if (start.col < end.col) range = ColumnRange{start.col, through(end.col)};
        if (end.col < start.col) range = ColumnRange{end.col, start.col};
    } else {
        const Position& top = start.row < end.row ? start : end;
        const Position& bottom = start.row < end.row ? end : start;
        if (row == top.row) {
            range = ColumnRange{top.col, cols};
        } else if (row == bottom.row) {
            range = ColumnRange{0, through(bottom.col)};
        } else if (top.row < row && row < bottom.row) {
            range = ColumnRange{0, cols};
        }
    }
    if (!range) return std::nullopt;
    // A position may lie beyond the width asked for. With 80 columns, a selection starting at
    // column 90 becomes 80 to 80, which the test below turns into no range.
    range->lower = std::clamp<std::int64_t>(range->lower, 0, cols);
    range->upper = std::min(range->upper, cols);
    if (range->upper <= range->lower) return std::nullopt;
    return range;
}

std::optional<ColumnRange> TerminalView::selectedColumnsRange(std::int64_t row,
                                                              std::int64_t cols) const {
    if (!selection_->active()) return std::nullopt;
    // The width of the row being drawn limits the range, while the terminal's own width decides
    // which column counts as the last.
    return selectedColumns(selection_->start(), selection_->end(), row, cols, terminal_->cols());
}

namespace {

// A cell drawn alone in a bidi row: more than one scalar, or an Arabic letter or form.
bool isArabicCell(const std::u32string& text) {
    if (text.size() > 1) return true;
    // Empty text counts as a space, which keeps front() from being called on an empty string.
    const char32_t c = text.empty() ? U' ' : text.front();
    return (c >= 0x0600 && c <= 0x06FF) || (c >= 0x0750 && c <= 0x077F) ||
           (c >= 0x0870 && c <= 0x08FF) || (c >= 0xFB50 && c <= 0xFDFF) ||
           (c >= 0xFE70 && c <= 0xFEFC);
}

// A wide cell counts when either half lies in the range: width 2 at column 4 is covered by 5 to 6.
// The last test is needed because the empty range 5 to 5 would pass the first two for that same
// cell.
bool covers(const ColumnRange& range, std::int64_t column, std::int64_t width) {
    return range.lower < column + width && column < range.upper && range.lower != range.upper;
}

// Whether a cell whose character starts with `first` may continue a character of the cells
// before it: no scalar below U+0300 continues one.
bool mayContinueCharacter(const CharData& cell, char32_t first) {
    // Refusing a width of 0 also keeps the joining loop in buildAttributedString moving, since it
    // advances by this width.
    return cell.code != 0 && cell.width > 0 && first >= 0x300;
}

// The character with its emoji presentation selector read as the text one: a character that asks
// for the emoji form and has a single column, too narrow for it, shows its text form.
void askTextPresentation(std::u32string& character) {
    std::replace(character.begin(), character.end(), U'\uFE0F', U'\uFE0E');
}

}  // namespace

// The two "always" modes go by the payload stored in the cell itself. The hover modes go by the
// highlighted ranges, so they can also mark text that carries no payload.
bool TerminalView::linkLook(std::int64_t row, std::int64_t column, std::int64_t width,
                            const CharData& cell) const {
    auto highlighted = [&] {
        if (!rowSettings_.linkHighlightRange) return false;
        for (const LinkMatch::RowRange& entry : *rowSettings_.linkHighlightRange) {
            // The first entry for the row decides; a later entry for the same row is not looked
            // at.
            if (entry.row == row) return covers(entry.range, column, width);
        }
        return false;
    };
    switch (rowSettings_.linkHighlightMode) {
        case LinkHighlightMode::always:
            return cell.hasPayload();
        case LinkHighlightMode::alwaysWithModifier:
            return cell.hasPayload() && rowSettings_.commandActive;
        case LinkHighlightMode::hover:
            return highlighted();
        case LinkHighlightMode::hoverWithModifier:
            return rowSettings_.commandActive && highlighted();
    }
    return false;
}

// The position is in buffer rows. A row outside the buffer gives nothing, while a column outside
// the line is moved to the nearest cell.
std::optional<std::string> TerminalView::payloadString(Position at) {
    Buffer& buffer = terminal_->buffer();
    if (at.row < 0 || at.row >= buffer.lines().count()) return std::nullopt;
    const BufferLine& line = buffer.lines()[at.row];
    const std::int64_t last = std::min(line.capacity(), terminal_->cols()) - 1;
    // A line or terminal with no columns must leave here, because std::clamp needs its upper bound
    // to be no less than its lower one.
    if (last < 0) return std::nullopt;
    const std::int64_t col = std::clamp<std::int64_t>(at.col, 0, last);
    const CharData& cell = line[col];
    if (auto payload = cell.getPayload()) return payload;
    if (cell.code != 0 || col == 0) return std::nullopt;
    // The empty right half of a wide character.
    const CharData& left = line[at.col > last ? last : col - 1];
    // A blank next to a narrow cell does not take over that cell's payload.
    if (left.width == 2) return left.getPayload();
    return std::nullopt;
}

// Rows of both ranges are repainted: the old ones to lose the highlight, the new ones to gain it.
// The set keeps a row found in both from being updated twice.
void TerminalView::invalidateLinkHighlight(
    const std::optional<std::vector<LinkMatch::RowRange>>& oldRange,
    const std::optional<std::vector<LinkMatch::RowRange>>& newRange) {
    std::set<std::int64_t> rows;
    for (const auto* ranges : {&oldRange, &newRange}) {
        if (!*ranges) continue;
        for (const LinkMatch::RowRange& entry : **ranges)
            rows.insert(entry.row);
    }
    const std::int64_t yDisp = terminal_->buffer().yDisp();
    for (std::int64_t row : rows) {
        // Buffer rows become screen rows here. With yDisp at 100 and 24 rows on screen, row 103
        // updates screen row 3, and row 130 gives 30 and is skipped.
        const std::int64_t y = row - yDisp;
        if (y >= 0 && y < terminal_->rows()) terminal_->updateRange(y);
    }
}

// An explicit link is looked up first, and text that merely looks like a link is tried after that
// in the hover modes. The match must then pass the rule of the current mode before it is returned.
std::optional<std::pair<std::string, std::map<std::string, std::string>>>
TerminalView::linkForClick(Position at, bool hasCommandModifier) {
    const LinkHighlightMode mode = rowSettings_.linkHighlightMode;
    const bool hoverMode =
        mode == LinkHighlightMode::hover || mode == LinkHighlightMode::hoverWithModifier;
    const bool modeAllows = mode == LinkHighlightMode::hover || hasCommandModifier;
    // The implicit lookup is skipped unless a highlight exists, because the hover modes accept a
    // match by comparing it with that highlight.
    const bool implicitAllowed = hoverMode && modeAllows && rowSettings_.linkHighlightRange;
    const LinkLookupLocation location = LinkLookupLocation::buffer(at);
    std::optional<LinkMatch> match = terminal_->linkMatch(location, LinkLookupMode::explicitOnly);
    if (!match && implicitAllowed) {
        match = terminal_->linkMatch(location, LinkLookupMode::explicitAndImplicit);
    }
    if (!match) return std::nullopt;
    bool accepted = false;
    switch (mode) {
        case LinkHighlightMode::always:
            accepted = match->isExplicit;
            break;
        case LinkHighlightMode::alwaysWithModifier:
            accepted = match->isExplicit && hasCommandModifier;
            break;
        case LinkHighlightMode::hover:
        case LinkHighlightMode::hoverWithModifier:
            // In the hover modes a click opens the link that is highlighted, with its row ranges
            // compared as a whole, so a link elsewhere is refused even when found.
            accepted = modeAllows && rowSettings_.linkHighlightRange == match->rowRanges;
            break;
    }
    if (!accepted) return std::nullopt;
    if (match->isExplicit) {
        // The payload gives the address and its parameters. When there is none, or it can't be
        // parsed, the matched text is returned with no parameters.
        if (auto payload = payloadString(at)) {
            if (auto link = urlAndParamsFrom(*payload)) return link;
        }
    }
    return std::pair{match->text, std::map<std::string, std::string>{}};
}

ViewLineInfo TerminalView::buildAttributedString(std::int64_t row, const BufferLine& line,
                                                 std::int64_t cols) {
    ViewLineInfo info;
    const std::optional<ColumnRange> selected = selectedColumnsRange(row, cols);
    Buffer& buffer = terminal_->buffer();
    const ViewColors::Source source = colorSource();

    // Rows with right-to-left text are walked in visual order; such rows, and rows that may
    // need it, keep their cells in the order given.
    std::optional<BidiRowLayout> layout;
    // Stays true for a row that may need bidi but got no layout, so its runs are still marked to
    // keep left-to-right order.
    bool fixedDirection = false;
    if (rowSettings_.bidiHostPolicy == BidiHostPolicy::respectTerminal && row >= 0 &&
        row < buffer.lines().count()) {
        layout = TerminalBidi::rowLayout(row, buffer, cols, *terminal_);
        fixedDirection = layout || TerminalBidi::mayNeedBidi(line, cols, *terminal_);
    }

    std::optional<ViewLineSegment> open;
    // Pending text belongs to the current effective attributes and the open segment. It must be
    // flushed before either changes, or it would get the look of the next cell.
    std::u16string pending;
    std::vector<std::int64_t> pendingLengths;
    std::optional<RunAttributes> effective;
    // What the effective attributes were derived from.
    struct Key {
        AttributeId attribute;
        bool link, selected, hidden;
        bool operator==(const Key&) const = default;
    };
    // Empty at the start, so the first cell differs from it and builds the effective attributes
    // before anything reads them.
    std::optional<Key> effectiveKey;
    std::optional<KittyPlaceholderCell> previousPlaceholder;
    Attribute previousPlaceholderAttribute;
    std::u32string character;

    // Must run before close: with no open segment the pending text is dropped.
    auto flush = [&] {
        if (!pending.empty() && effective && open)
            open->append(pending, *effective, pendingLengths);
        pending.clear();
        pendingLengths.clear();
    };
    auto close = [&] {
        if (open && open->characterCount > 0) info.segments.push_back(std::move(*open));
        open.reset();
    };
    // Keeps a place in the text for a cell that is drawn by other means, so the cells after it
    // stay in their columns.
    auto appendSpace = [&] {
        if (effective && open) open->append(u" ", *effective, {1});
    };

    std::int64_t visual = 0;
    std::int64_t logical = 0;
    for (std::size_t index = 0;; ++index) {
        const std::optional<std::u32string>* display = nullptr;
        if (layout) {
            if (index >= layout->visualCells.size()) break;
            // Selection and links are tested at the logical column, while segments and glyphs are
            // placed at the visual one. Without a layout the two advance together.
            logical = layout->visualCells[index].logicalCol;
            display = &layout->visualCells[index].display;
        } else if (logical >= cols) {
            break;
        }
        // Columns past the end of a short line read its last cell: with a capacity of 60, column
        // 70 reads cell 59.
        const CharData& cell =
            line.capacity() == 0 ? CharData::Null : line[std::min(logical, line.capacity() - 1)];
        // A width of at least 1 makes sure the walk moves on.
        const std::int64_t width = std::max<std::int64_t>(cell.width, 1);
        const Attribute& attribute = buffer.attributes()[cell.attributeId];
        const bool link = linkLook(row, logical, width, cell);
        // A segment holds cells of one width. Two narrow letters followed by a wide character give
        // a segment at column 0 with width 1 and another at column 2 with width 2.
        if (!open || open->columnWidth != width) {
            flush();
            close();
            open.emplace();
            open->column = visual;
            open->columnWidth = width;
        }
        const bool isSelected = selected && covers(*selected, logical, width);
        const bool hidden = attribute.style.contains(CharacterStyle::blink) && !textBlinkVisible_;
        const Key key{cell.attributeId, link, isSelected, hidden};
        if (key != effectiveKey) {
            flush();
            effectiveKey = key;
            RunAttributes made{colors_.getAttributes(source, attribute, link), nullptr, false};
            TextAttributes& text = made.text;
            if (isSelected) {
                text.selectionBackground = rowSettings_.selectedTextBackgroundColor;
                if (!rowSettings_.selectionKeepsTextColors) {
                    const QColor& foreground = rowSettings_.selectedTextForegroundColor;
                    text.foreground = foreground;
                    if (text.underlineColor) text.underlineColor = foreground;
                    if (text.strikethroughColor) text.strikethroughColor = foreground;
                }
            }
            // Comes after the selection colors so that hidden text stays transparent when
            // selected. The selection background is kept.
            if (hidden) {
                text.foreground = QColor(Qt::transparent);
                text.underlineColor.reset();
                text.underlineStyle.reset();
                text.strikethroughColor.reset();
                text.strikethroughStyle.reset();
                text.termloomUnderlineStyle.reset();
            }
            made.leftToRightOverride = fixedDirection;
            effective = std::move(made);
        }

        const auto characterOf = [&](const CharData& each) {
            if (each.code == 0) return std::u32string(1, U' ');
            if (each.isSimpleRune()) return std::u32string(1, each.getCharacter());
            return terminal_->character(each.code);
        };
        if (display && *display) {
            character = **display;
        } else {
            character = characterOf(cell);
        }
        // A character whose scalars stand in cells of their own (an emoji with a skin tone, a
        // flag, emoji joined by a joiner) is drawn whole over its cells when they give it room,
        // two columns or more that the font fills with one glyph, and as its parts otherwise.
        // Its cells must look alike: one attribute, one link look, one selection.
        if (!layout && !hidden && cell.code != 0) {
            std::u32string whole = character;
            std::int64_t end = logical + width;
            while (end < cols && end < line.capacity()) {
                const CharData& next = line[end];
                const std::u32string nextCharacter = characterOf(next);
                if (!mayContinueCharacter(next, nextCharacter.front()) ||
                    next.attributeId != cell.attributeId ||
                    linkLook(row, end, next.width, next) != link ||
                    (selected && covers(*selected, end, next.width)) != isSelected)
                    break;
                const std::u32string joined = whole + nextCharacter;
                // The joined text must still be a single character; otherwise the next cell begins
                // a new one and the walk stops.
                if (UnicodeUtil::characterEnds(joined).size() != 1) break;
                whole = joined;
                end += next.width;
            }
            if (end > logical + width && end - logical >= 2) {
                const std::u16string text = toUtf16(whole);
                const std::shared_ptr<FontFace>& face =
                    effective->font ? effective->font : fontFor(effective->text.face);
                const auto shaped = shapeText(text, face);
                // When this fails, nothing has been changed yet, so the first cell is drawn below
                // and the others get their own turns.
                if (shaped && shaped->glyphCount == 1) {
                    flush();
                    close();
                    open.emplace();
                    open->column = visual;
                    open->columnWidth = end - logical;
                    // The whole text counts as one cell. A flag made of two cells of width 1 gives
                    // a segment two columns wide whose four UTF-16 units share one ordinal.
                    open->append(text, *effective, {static_cast<std::int64_t>(text.size())});
                    close();
                    previousPlaceholder.reset();
                    visual += end - logical;
                    logical = end;
                    continue;
                }
            }
        }
        if (cell.width == 1 && character.size() > 1) askTextPresentation(character);
        const char32_t codePoint =
            character.size() == 1 ? character.front() : static_cast<char32_t>(cell.code);
        auto drawnItem = [&] {
            return DrawnGlyphItem{visual, width, codePoint, effective->text.foreground};
        };
        bool drawn = false;
        if (rowSettings_.customBlockGlyphs && !hidden) {
            const auto& blocks = blockElementMapping();
            if (isPowerlineGlyph(codePoint)) {
                info.powerlineGlyphs.push_back(drawnItem());
                drawn = true;
            } else if (codePoint >= 0x2500 && codePoint <= 0x257F) {
                info.boxDrawings.push_back(drawnItem());
                drawn = true;
            } else if (auto found = blocks.find(codePoint); found != blocks.end()) {
                info.blockElements.push_back({drawnItem(), found->second});
                drawn = true;
            }
        }
        if (drawn) {
            // Pending text goes first, so that the space lands after the cells before it.
            flush();
            appendSpace();
            previousPlaceholder.reset();
        } else if (auto placeholder = KittyPlaceholderDecoder::decode(
                       character, attribute, row, visual, previousPlaceholder,
                       previousPlaceholder ? &previousPlaceholderAttribute : nullptr)) {
            flush();
            info.kittyPlaceholders.push_back(*placeholder);
            appendSpace();
            // The next cell's decoding gets this placeholder and its attribute as context. The
            // other branches reset it, so it reaches just the cell that directly follows.
            previousPlaceholder = placeholder;
            previousPlaceholderAttribute = attribute;
        } else if (layout && !hidden && isArabicCell(character)) {
            // Shaped Arabic stands alone: a segment of its own in a face that has it.
            previousPlaceholder.reset();
            flush();
            close();
            open.emplace();
            open->column = visual;
            open->columnWidth = width;
            // Works on a copy, because the next cell may have the same key and would then reuse
            // the effective attributes with this cell's font.
            RunAttributes own = *effective;
            own.font = resolvedFont(character, own.font ? own.font : fontFor(own.text.face));
            const std::u16string text = toUtf16(character);
            open->append(text, own, {static_cast<std::int64_t>(text.size())});
            // Leaves no open segment, so the next cell starts a new one even when its width is the
            // same.
            close();
        } else {
            previousPlaceholder.reset();
            if (hidden) character.assign(1, U' ');
            const std::size_t before = pending.size();
            pending += toUtf16(character);
            if (!hidden && UnicodeUtil::prefersTextPresentation(character)) pending += u'\uFE0E';
            // The length is measured after the selector is added, so both belong to this cell. A
            // one-unit character with a selector has length 2.
            pendingLengths.push_back(static_cast<std::int64_t>(pending.size() - before));
        }
        visual += width;
        if (!layout) logical += width;
    }
    // The last run is still pending when the loop ends, and the last segment may still be open.
    flush();
    close();
    info.images = line.images();
    return info;
}

}  // namespace corvane::termloom::view
