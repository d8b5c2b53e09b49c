// History rows taken from the normal buffer, and reading rows put back into it.
#include <algorithm>
#include <climits>

#include "checkpoint_text.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/termloom/terminal.hpp"

namespace corvane::termloom {

namespace {

// replaceReadingRows refuses a longer list before it changes anything.
constexpr std::int64_t readingMaxRows = 50'300;
// A saved cell's first four bytes hold its code; remapping rewrites those and leaves the other
// four alone.
constexpr std::size_t readingCellBytes = 8;
// Below this the cluster table always has room for a whole screen of new codes.
constexpr std::int32_t readingCodeRoomLimit = 0x7FFEFFFE;

bool isClusterCode(std::int32_t code) {
    // Codes from firstCode up are keys into a GraphemeTable and mean nothing without that table;
    // lower ones are handled as plain code points.
    return code >= GraphemeTable::firstCode;
}

std::int32_t savedCellCode(const std::uint8_t* record) {
    // Least significant byte first, put together by hand so that neither the machine's byte order
    // nor the record's alignment matters. The unsigned type keeps the shift by 24 from overflowing
    // an int.
    return static_cast<std::int32_t>(std::uint32_t{record[0]} | std::uint32_t{record[1]} << 8 |
                                     std::uint32_t{record[2]} << 16 |
                                     std::uint32_t{record[3]} << 24);
}

void writeSavedCellCode(std::uint8_t* record, std::int32_t code) {
    // Exact inverse of savedCellCode; the two must change together.
    auto value = static_cast<std::uint32_t>(code);
    record[0] = static_cast<std::uint8_t>(value);
    record[1] = static_cast<std::uint8_t>(value >> 8);
    record[2] = static_cast<std::uint8_t>(value >> 16);
    record[3] = static_cast<std::uint8_t>(value >> 24);
}

std::string clusterUtf8(const std::u32string& cluster) {
    std::string text;
    for (char32_t c : cluster)
        utf8::append(text, c);
    return text;
}

// max(0, min(lower, bound)) ..< max(0, min(upper, bound)).
std::pair<std::int64_t, std::int64_t> clampRows(std::optional<RowRange> range, std::int64_t bound) {
    // No range means everything up to the bound. With a bound of 10, -3 to 25 becomes 0 to 10. A
    // reversed range stays reversed, so callers must treat upper <= lower as empty.
    if (!range) return {0, bound};
    auto clamp = [bound](std::int64_t value) {
        return std::max<std::int64_t>(0, std::min(value, bound));
    };
    return {clamp(range->lower), clamp(range->upper)};
}

// The copy of `line` whose cluster codes are replaced through `mapped`; none when a cluster
// code has no mapping or a cell is partial.
template <class Lookup>
std::optional<BufferLineCheckpoint> remappedLine(const BufferLineCheckpoint& line,
                                                 Lookup&& mapped) {
    // Without whole records, the last step of the loop would read and write past the end of the
    // cells.
    if (line.cells.size() % readingCellBytes != 0) return std::nullopt;
    BufferLineCheckpoint copy = line;
    for (std::size_t offset = 0; offset < copy.cells.size(); offset += readingCellBytes) {
        std::uint8_t* record = copy.cells.data() + offset;
        const std::int32_t code = savedCellCode(record);
        if (!isClusterCode(code)) continue;
        std::optional<std::int32_t> replacement = mapped(code);
        if (!replacement) return std::nullopt;
        writeSavedCellCode(record, *replacement);
    }
    return copy;
}

}  // namespace

// ---- rows out of the terminal ---------------------------------------------------------------

std::int64_t Terminal::historyRowCount() const {
    // The rows above the screen, which begins at yBase, but no more than the list really holds.
    return std::min(normalBuffer_->yBase(), normalBuffer_->lines().count());
}

std::vector<TerminalHistoryRow> Terminal::historyRows(std::optional<RowRange> range) const {
    // A given range may reach into the screen rows, as normalRows bounds it; without one, history
    // alone is returned.
    if (range) return normalRows(range);
    return normalRows(RowRange{0, historyRowCount()});
}

std::vector<TerminalHistoryRow> Terminal::normalRows(std::optional<RowRange> range) const {
    // The cast only gives access to the rows; nothing here changes them.
    auto& ring = const_cast<CircularBufferLineList&>(normalBuffer_->lines());
    const std::int64_t bound = std::min(normalBuffer_->yBase() + rows_, ring.count());
    const auto [lower, upper] = clampRows(range, bound);
    std::vector<TerminalHistoryRow> rows;
    // Must come before reserve: a negative difference would turn into an enormous size.
    if (upper <= lower) return rows;
    rows.reserve(static_cast<std::size_t>(upper - lower));
    for (std::int64_t i = lower; i < upper; ++i)
        rows.push_back(historyRow(ring[i]));
    return rows;
}

std::vector<std::string> Terminal::historyTexts(std::optional<RowRange> range) const {
    auto& ring = const_cast<CircularBufferLineList&>(normalBuffer_->lines());
    // Bounded by the history, so screen rows are left out even when the range asks for them.
    const auto [lower, upper] = clampRows(range, historyRowCount());
    std::vector<std::string> texts;
    for (std::int64_t i = lower; i < upper; ++i)
        texts.push_back(rowText(ring[i]));
    return texts;
}

std::vector<Bytes> Terminal::historyIdentities(std::optional<RowRange> range) const {
    auto& ring = const_cast<CircularBufferLineList&>(normalBuffer_->lines());
    const auto [lower, upper] = clampRows(range, historyRowCount());
    std::vector<Bytes> identities;
    for (std::int64_t i = lower; i < upper; ++i)
        identities.push_back(lineIdentity(ring[i]));
    return identities;
}

TerminalHistoryRow Terminal::historyRow(const BufferLine& line) const {
    TerminalHistoryRow row;
    // Collects the text of each cluster code once, beside the cells. The row thus stays readable
    // away from this terminal's table, and replaceReadingRows or remapReadingRows can give its
    // clusters new codes.
    const CharData* cells = line.data();
    for (std::int64_t i = 0; i < line.count(); ++i) {
        const std::int32_t code = cells[i].code;
        if (isClusterCode(code) && !row.characters.contains(code))
            row.characters.emplace(code, clusterUtf8(graphemes_.character(code)));
    }
    row.line = line.checkpointState(normalBuffer_->attributes());
    row.text = rowText(line);
    return row;
}

std::string Terminal::rowText(const BufferLine& line) const {
    // Blank cells beyond the trimmed length add nothing to the text.
    const std::int64_t n = std::min(line.getTrimmedLength(), line.count());
    const CharData* cells = line.data();
    std::string text;
    for (std::int64_t i = 0; i < n;) {
        const CharData& cell = cells[i];
        if (i >= 1 && cell.code == 0 && cells[i - 1].width == 2) {
            ++i;
            continue;
        }
        const std::int32_t code = cell.code;
        if (isClusterCode(code)) {
            text += clusterUtf8(graphemes_.character(code));
        } else if (code < 0 || code >= 0x110000 || (code >= 0xD800 && code <= 0xDFFF)) {
            // Values that are no Unicode scalar, such as surrogates, have no UTF-8 form; a space
            // keeps their place in the row.
            text += ' ';
        } else {
            utf8::append(text, static_cast<char32_t>(code));  // code 0 gives U+0000
        }
        if (cell.width == 2 && i + 1 < n)
            i += cells[i + 1].code == 0 ? 2 : 1;
        else
            ++i;
    }
    return text;
}

Bytes Terminal::lineIdentity(const BufferLine& line) const {
    const CharData* cells = line.data();
    const AttributeTable& attributes = normalBuffer_->attributes();
    // Declared outside the callback because the cell it returns views this string. The next
    // cluster overwrites it, so a cell's characters must be used before another cell is asked for.
    std::string cluster;
    return HistoryRowIdentity::encode(
        line.count(), line.isWrapped(), line.renderMode, line.bidiState(), [&](std::int64_t index) {
            const CharData& cell = cells[index];
            HistoryRowIdentity::Cell out;
            out.code = cell.code;
            out.width = cell.width;
            out.attribute = &attributes[cell.attributeId];
            if (isClusterCode(cell.code)) {
                cluster = clusterUtf8(graphemes_.character(cell.code));
                out.characters = std::string_view(cluster);
            }
            return out;
        });
}

TerminalReadingCursor Terminal::readingCursor() const {
    // The row counts from the top of the history: with yBase 100 and the cursor on screen row 3 it
    // is 103.
    return {normalBuffer_->x(), normalBuffer_->yBase() + normalBuffer_->y(), !cursorHidden};
}

std::vector<std::uint16_t> Terminal::readingColors() const {
    std::vector<std::uint16_t> values;
    // Three values per colour: foreground, background, then the palette in index order. A palette
    // of 256 entries gives 3 * 258 = 774 values.
    values.reserve(3 * (2 + ansiColors_.size()));
    auto add = [&values](const Color& color) {
        values.push_back(color.red);
        values.push_back(color.green);
        values.push_back(color.blue);
    };
    add(foregroundColor);
    add(backgroundColor);
    for (const Color& color : ansiColors_)
        add(color);
    return values;
}

// ---- rows into the terminal -----------------------------------------------------------------

std::int64_t Terminal::replaceReadingRows(const std::vector<TerminalHistoryRow>& rows,
                                          std::optional<std::int64_t> cursorRow,
                                          std::optional<std::int64_t> cursorColumn) {
    // Works in stages: pad the list, find the rows that can stay, check and build the others, and
    // only then touch the buffer. Bad input therefore throws while the old rows are still in
    // place. The result is the number of rows built anew, not the number shown.
    const std::int64_t height = rows_;
    const std::int64_t width = cols_;
    if (static_cast<std::int64_t>(rows.size()) > readingMaxRows) throw TerminalCheckpointError();

    // The presented list: blank rows on top so that a short list sits at the screen's bottom.
    const std::int64_t padding = std::max<std::int64_t>(height - std::ssize(rows), 0);
    std::vector<TerminalHistoryRow> presented;
    presented.reserve(static_cast<std::size_t>(padding) + rows.size());
    if (padding > 0) {
        const TerminalHistoryRow blankRow =
            TerminalHistoryRow::blank(width, AttributeColor::defaultColor());
        presented.insert(presented.end(), static_cast<std::size_t>(padding), blankRow);
    }
    presented.insert(presented.end(), rows.begin(), rows.end());
    const std::int64_t total = std::ssize(presented);

    // Rows that equal the last installation at both ends stay as they are.
    CircularBufferLineList& ring = normalBuffer_->lines();
    std::int64_t prefix = 0;
    std::int64_t suffix = 0;
    // The remembered rows describe the buffer only while its row count still matches and the
    // normal buffer is the one shown; otherwise everything is rebuilt.
    if (readingPresentationRows_ && std::ssize(*readingPresentationRows_) == ring.count() &&
        !isCurrentBufferAlternate()) {
        const auto& old = *readingPresentationRows_;
        const std::int64_t common = std::min(total, std::ssize(old));
        while (prefix < common &&
               presented[static_cast<std::size_t>(prefix)] == old[static_cast<std::size_t>(prefix)])
            ++prefix;
        // Limited to what the prefix left over, so that no row is counted at both ends. Going from
        // A A to A A A gives prefix 2 and suffix 0, and one row is built.
        while (suffix < common - prefix &&
               presented[static_cast<std::size_t>(total - 1 - suffix)] ==
                   old[old.size() - 1 - static_cast<std::size_t>(suffix)])
            ++suffix;
    }

    auto checkChanged = [&](const TerminalHistoryRow& row) {
        row.line.validate();
        // Each row must fill the present width exactly; rows saved at another width are refused,
        // not reflowed.
        if (std::ssize(row.line.cells) != width * static_cast<std::int64_t>(readingCellBytes))
            throw TerminalCheckpointError();
        for (const auto& [code, text] : row.characters)
            if (!singleGraphemeCluster(text)) throw TerminalCheckpointError();
    };
    std::size_t newEntries = 0;
    for (std::int64_t i = prefix; i < total - suffix; ++i) {
        checkChanged(presented[static_cast<std::size_t>(i)]);
        // An upper estimate: a cluster found in two rows counts twice.
        newEntries += presented[static_cast<std::size_t>(i)].characters.size();
    }

    // Without room for the new clusters, the table starts over and every row is rebuilt.
    const std::int32_t nextCodeBefore = graphemes_.nextCode();
    std::optional<GraphemeTable> tableBefore;
    if (graphemes_.size() + newEntries > GraphemeTable::maxEntries ||
        graphemes_.nextCode() > readingCodeRoomLimit) {
        // Rows that were to stay have not been checked yet but are now rebuilt as well, so all are
        // validated before the table is cleared.
        for (const auto& row : presented)
            row.line.validate();
        // A full copy, since rolling back to an earlier code cannot bring cleared entries back.
        tableBefore = graphemes_;
        graphemes_.clear();
        // Rows left in place would still hold codes of the cleared table.
        prefix = suffix = 0;
    }

    std::vector<BufferLinePtr> made;
    try {
        AttributeTable::Hold hold(normalBuffer_->attributes());
        made.reserve(static_cast<std::size_t>(total - prefix - suffix));
        for (std::int64_t i = prefix; i < total - suffix; ++i) {
            const TerminalHistoryRow& row = presented[static_cast<std::size_t>(i)];
            // Made anew for each row, because saved codes have meaning only beside their own row's
            // characters: the same number may stand for different clusters in two rows.
            std::map<std::int32_t, std::int32_t> codes;
            for (const auto& [savedCode, text] : row.characters) {
                auto cluster = singleGraphemeCluster(text);
                if (!cluster || graphemes_.size() >= GraphemeTable::maxEntries)
                    throw TerminalCheckpointError();
                auto assigned = code(*cluster);
                if (!assigned) throw TerminalCheckpointError();
                codes[savedCode] = *assigned;
            }
            // A cluster code that the row's characters do not list has no replacement, which fails
            // the whole installation.
            auto line = remappedLine(row.line, [&codes](std::int32_t code) {
                auto found = codes.find(code);
                return found == codes.end() ? std::nullopt
                                            : std::optional<std::int32_t>(found->second);
            });
            if (!line) throw TerminalCheckpointError();
            made.push_back(std::make_shared<BufferLine>(
                BufferLine::restoreCheckpoint(*line, normalBuffer_->attributes())));
        }
    } catch (...) {
        // Undoes the clusters added so far: the old table returns if it was cleared, otherwise the
        // codes handed out since nextCodeBefore are taken back.
        if (tableBefore)
            graphemes_ = std::move(*tableBefore);
        else
            graphemes_.rollBack(nextCodeBefore);
        // Whatever went wrong, callers see this one type.
        throw TerminalCheckpointError();
    }

    // Install; nothing below fails.
    const std::int64_t columnBefore = normalBuffer_->x();
    const std::int64_t rowBefore = normalBuffer_->yBase() + normalBuffer_->y();
    const bool hiddenBefore = cursorHidden;
    const std::int64_t countBefore = ring.count();
    activateNormalBuffer(true);
    // Room must be made before the splice, or the list could not hold the new total. The limit is
    // not lowered again.
    if (ring.maxLength() < total) ring.setMaxLength(total);
    // Replaces only the stretch between the rows that stay. With 100 rows, prefix 90, suffix 5 and
    // a new total of 102, 5 rows go out and 7 come in.
    ring.splice(prefix, ring.count() - prefix - suffix, made, {});
    // The screen shows the last height rows: 100 rows on a screen of 24 give a base of 76.
    const std::int64_t base = std::max<std::int64_t>(total - height, 0);
    normalBuffer_->setYBase(base);
    // A reader scrolled back stays where they were unless that lies beyond the new base.
    normalBuffer_->setYDisp(std::min(base, normalBuffer_->yDisp()));
    normalBuffer_->linesTop = 0;
    if (height >= 1) {
        // The index counts in the caller's list, so the padding is added before the base is taken
        // off. Without a row the last one is used: 5 rows on 24 lines give 4 + 19 - 0 = 23, the
        // bottom line.
        const std::int64_t index = cursorRow ? *cursorRow : std::ssize(rows) - 1;
        // Saturating: an index far outside the list lands on the first or last screen row.
        std::int64_t row = 0;
        if (__builtin_add_overflow(index, padding, &row) || __builtin_sub_overflow(row, base, &row))
            row = index < 0 ? 0 : height - 1;
        normalBuffer_->setY(std::clamp<std::int64_t>(row, 0, height - 1));
    }
    if (width >= 1)
        normalBuffer_->setX(cursorColumn ? std::clamp<std::int64_t>(*cursorColumn, 0, width - 1)
                                         : 0);
    // Passing no row is how a caller asks for a hidden cursor.
    cursorHidden = !cursorRow;
    // Kept for the comparison at the next call; presented is empty or unspecified from here on.
    readingPresentationRows_ = std::move(presented);
    // An identical list with an unmoved cursor needs no redraw. The row count is compared too,
    // because rows that were merely removed leave made empty.
    if (!made.empty() || ring.count() != countBefore || normalBuffer_->x() != columnBefore ||
        normalBuffer_->yBase() + normalBuffer_->y() != rowBefore || cursorHidden != hiddenBefore)
        updateFullScreen();
    return std::ssize(made);
}

// ---- rows into a saved state ----------------------------------------------------------------

std::vector<BufferLineCheckpoint> Terminal::remapReadingRows(
    std::span<const TerminalHistoryRow> rows, TerminalCheckpointArchive& state) {
    // Same remapping as in replaceReadingRows, but against the table stored in the saved state;
    // this terminal's own table is not touched.
    auto table = state.value<std::map<std::int32_t, std::string>>("characters");
    std::int32_t next = state.value<std::int32_t>("lastCharIndex");
    // The table turned round, so that a cluster already saved is found by its text and keeps its
    // code.
    std::unordered_map<std::string, std::int32_t> codeOfText;
    for (const auto& [code, text] : table)
        codeOfText.emplace(text, code);

    std::vector<BufferLineCheckpoint> lines;
    lines.reserve(rows.size());
    for (const auto& row : rows) {
        if (row.line.cells.size() % readingCellBytes != 0) throw TerminalCheckpointError();
        std::map<std::int32_t, std::int32_t> codes;
        for (const auto& [code, text] : row.characters) {
            if (!singleGraphemeCluster(text)) throw TerminalCheckpointError();
            if (auto found = codeOfText.find(text); found != codeOfText.end()) {
                // Two rows with the same cluster end up sharing one code, whatever codes they came
                // with.
                codes[code] = found->second;
                continue;
            }
            // Both the range of codes and the number of entries are limited; failing here keeps a
            // code from running past endCode.
            if (next >= GraphemeTable::endCode || table.size() >= GraphemeTable::maxEntries)
                throw TerminalCheckpointError();
            table.emplace(next, text);
            codeOfText.emplace(text, next);
            codes[code] = next;
            ++next;
        }
        auto line = remappedLine(row.line, [&codes](std::int32_t code) {
            auto found = codes.find(code);
            return found == codes.end() ? std::nullopt : std::optional<std::int32_t>(found->second);
        });
        if (!line) throw TerminalCheckpointError();
        lines.push_back(std::move(*line));
    }
    // Written back only once all rows have succeeded, so a throw above leaves the saved state as
    // it was.
    state.store("characters", table);
    state.store("lastCharIndex", next);
    return lines;
}

}  // namespace corvane::termloom
