// History rows: identity bytes, restyling, blank rows.
#include "corvane/termloom/history_row.hpp"

#include <unordered_map>

#include "corvane/platform/utf8.hpp"

namespace corvane::termloom {

namespace {

// Size of one saved cell: code in bytes 0 to 3, attribute index in bytes 4 and 5, width in byte 6.
// Byte 7 is not read here.
constexpr std::size_t historyCellBytes = 8;

struct SavedCellFields {
    std::int32_t code;
    std::uint16_t attributeIndex;
    std::int8_t width;
};

// Assembles the fields byte by byte, low byte first, so the result does not depend on the
// machine's byte order or on alignment. The bytes 41 00 00 00 02 00 01 give code 65, attribute
// index 2 and width 1.
SavedCellFields readSavedCell(const std::uint8_t* record) {
    return {
        static_cast<std::int32_t>(std::uint32_t{record[0]} | std::uint32_t{record[1]} << 8 |
                                  std::uint32_t{record[2]} << 16 | std::uint32_t{record[3]} << 24),
        static_cast<std::uint16_t>(record[4] | record[5] << 8),
        static_cast<std::int8_t>(record[6])};
}

// Overwrites just the index, low byte first, and leaves code and width of the record as they are.
void writeAttributeIndex(std::uint8_t* record, std::uint16_t index) {
    record[4] = static_cast<std::uint8_t>(index);
    record[5] = static_cast<std::uint8_t>(index >> 8);
}

// Code 0 is excluded, so a cell without a character adds no text to the identity.
bool isScalarCode(std::int32_t code) {
    return code >= 1 && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
}

std::uint8_t modeByte(BufferLine::RenderLineMode mode) {
    switch (mode) {
        case BufferLine::RenderLineMode::single:
            return 0;
        case BufferLine::RenderLineMode::doubleWidth:
            return 1;
        case BufferLine::RenderLineMode::doubledTop:
            return 2;
        case BufferLine::RenderLineMode::doubledDown:
            return 3;
    }
    // Reached only by a value outside the enumeration; it is encoded like a single-width line.
    return 0;
}

}  // namespace

// Writes a tag byte and then a payload whose length the tag fixes, so colors can follow each other
// without separators. True color 255, 0, 16 becomes 01 FF 00 10.
void HistoryRowIdentity::append(const AttributeColor& color, Bytes& data) {
    switch (color.kase) {
        case AttributeColor::Case::ansi256:
            data.push_back(0x00);
            data.push_back(color.code());
            break;
        case AttributeColor::Case::trueColor:
            data.push_back(0x01);
            data.push_back(color.red);
            data.push_back(color.green);
            data.push_back(color.blue);
            break;
        case AttributeColor::Case::defaultColor:
            data.push_back(0x02);
            break;
        case AttributeColor::Case::defaultInvertedColor:
            data.push_back(0x03);
            break;
    }
}

// Writes the text as UTF-8, a zero byte, the width and then the attribute. An "A" of width 1
// without attribute becomes 41 00 01 FF. The cell's code for a cluster is left out, so two tables
// that number the same cluster differently still give equal bytes.
void HistoryRowIdentity::appendCell(const Cell& cell, Bytes& data) {
    if (cell.code >= firstClusterCode) {
        // A cluster whose text is not known is written as U+FFFD, the replacement character.
        if (cell.characters)
            data.insert(data.end(), cell.characters->begin(), cell.characters->end());
        else
            data.insert(data.end(), {0xEF, 0xBF, 0xBD});
    } else if (isScalarCode(cell.code)) {
        std::string encoded;
        utf8::append(encoded, static_cast<char32_t>(cell.code));
        data.insert(data.end(), encoded.begin(), encoded.end());
    }
    data.push_back(0x00);
    data.push_back(static_cast<std::uint8_t>(cell.width));
    if (!cell.attribute) {
        // Color tags run from 00 to 03, so FF in the place of the first tag can only mean that
        // there is no attribute. FE does the same below for a missing underline color.
        data.push_back(0xFF);
        return;
    }
    const Attribute& attribute = *cell.attribute;
    append(attribute.fg, data);
    append(attribute.bg, data);
    data.push_back(attribute.style.rawValue);
    data.push_back(static_cast<std::uint8_t>(attribute.underlineStyle));
    if (attribute.underlineColor)
        append(*attribute.underlineColor, data);
    else
        data.push_back(0xFE);
}

// Writes six bytes in a fixed order, each reduced to a small number chosen here, so the result
// does not hang on the numeric values of the enumerations.
void HistoryRowIdentity::appendFlags(bool wrapped, BufferLine::RenderLineMode mode,
                                     const BidiPresentationState& bidi, Bytes& data) {
    data.push_back(wrapped ? 1 : 0);
    data.push_back(modeByte(mode));
    data.push_back(bidi.supportMode == BidiSupportMode::explicit_ ? 1 : 0);
    data.push_back(bidi.autodetectDirection ? 1 : 0);
    data.push_back(bidi.fallbackDirection == BidiDirection::rightToLeft ? 1 : 0);
    data.push_back(bidi.boxMirroring ? 1 : 0);
}

// Resolves each cell's attribute index and cluster code to their contents before encoding. Rows
// that look alike therefore get the same bytes even if their attribute tables are ordered
// differently. The views and pointers put into the cell refer to this row, which outlives the
// call.
Bytes TerminalHistoryRow::identity() const {
    const auto count = static_cast<std::int64_t>(line.cells.size() / historyCellBytes);
    return HistoryRowIdentity::encode(
        count, line.wrapped, line.mode, line.bidi, [this](std::int64_t index) {
            SavedCellFields fields =
                readSavedCell(line.cells.data() + static_cast<std::size_t>(index) * 8);
            HistoryRowIdentity::Cell cell;
            cell.code = fields.code;
            cell.width = fields.width;
            if (fields.code >= HistoryRowIdentity::firstClusterCode) {
                if (auto found = characters.find(fields.code); found != characters.end())
                    cell.characters = std::string_view(found->second);
            }
            // An index past the table leaves the attribute null, which appendCell writes as FF.
            if (fields.attributeIndex < line.attributes.size())
                cell.attribute = &line.attributes[fields.attributeIndex];
            return cell;
        });
}

TerminalHistoryRow TerminalHistoryRow::continuing() const {
    TerminalHistoryRow copy = *this;
    copy.line.wrapped = true;
    return copy;
}

// Changing the table is enough, because cells refer to their attributes by index; no cell record
// is touched.
TerminalHistoryRow TerminalHistoryRow::withBackground(const AttributeColor& color) const {
    TerminalHistoryRow copy = *this;
    for (auto& attribute : copy.line.attributes)
        attribute.bg = color;
    return copy;
}

// Rebuilds the attribute table from the cells in column order, so entries that no cell uses drop
// out and equal results share one entry. Cells that end up with attributes A, B, A give the table
// A, B and the indices 0, 1, 0. All work happens on a copy, so the row itself is unchanged if the
// call throws.
TerminalHistoryRow TerminalHistoryRow::styled(const StyleFunction& style) const {
    TerminalHistoryRow copy = *this;
    const std::size_t count = line.cells.size() / historyCellBytes;
    std::vector<Attribute> table;
    std::unordered_map<std::size_t, std::vector<std::uint16_t>> positionsByHash;
    for (std::size_t column = 0; column < count; ++column) {
        std::uint8_t* record = copy.line.cells.data() + column * historyCellBytes;
        SavedCellFields fields = readSavedCell(record);
        Attribute attribute = fields.attributeIndex < line.attributes.size()
                                  ? line.attributes[fields.attributeIndex]
                                  : Attribute::empty();
        if (auto change = style(static_cast<std::int64_t>(column))) {
            if (change->foreground) attribute.fg = *change->foreground;
            if (change->background) attribute.bg = *change->background;
            // Flags are added to those already set; a style cannot remove one.
            attribute.style.rawValue |= change->flags.rawValue;
        }
        // Different attributes may share a hash, so the bucket holds positions and each candidate
        // is still compared in full.
        auto& candidates = positionsByHash[attribute.hash()];
        std::optional<std::uint16_t> position;
        for (std::uint16_t candidate : candidates)
            if (table[candidate] == attribute) position = candidate;
        if (!position) {
            // The attribute index is 16 bits wide: a row needing more entries cannot be written.
            if (table.size() > 0xFFFF) throw TerminalCheckpointError();
            position = static_cast<std::uint16_t>(table.size());
            candidates.push_back(*position);
            table.push_back(attribute);
        }
        writeAttributeIndex(record, *position);
    }
    copy.line.attributes = std::move(table);
    return copy;
}

TerminalHistoryRow TerminalHistoryRow::blank(std::int64_t columns,
                                             const AttributeColor& background) {
    Attribute attribute = Attribute::plain();
    attribute.bg = background;
    TerminalHistoryRow row;
    const std::size_t count = columns > 0 ? static_cast<std::size_t>(columns) : 0;
    // Zeroed records mean code 0 and attribute index 0. The loop then sets the width byte to 1:
    // three columns make 24 bytes, with bytes 6, 14 and 22 set.
    row.line.cells.assign(count * historyCellBytes, 0);
    for (std::size_t i = 0; i < count; ++i)
        row.line.cells[i * historyCellBytes + 6] = 1;
    // Index 0 of every cell needs this entry. A row of zero or negative width has no cells and
    // gets an empty table.
    if (count > 0) row.line.attributes.push_back(attribute);
    // The bidi state enters identity(), so a blank row matches another row only if that one
    // carries the same state.
    row.line.bidi =
        BidiPresentationState{BidiSupportMode::implicit, true, BidiDirection::leftToRight, false};
    return row;
}

}  // namespace corvane::termloom
