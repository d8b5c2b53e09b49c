// A terminal-independent picture of a screen: per cell the text and the visible attributes, and
// the cursor. The engine, libvterm and a tmux pane are each read into one and compared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/utf8.hpp"
#include "corvane/termloom/terminal.hpp"

namespace corvane::termloom::differential {

// Equality looks at both the kind and the value: index 1 and the RGB colour 0,0,1 both store the
// value 1 but are different colours. A standard colour keeps the value 0, so any two defaults are
// equal.
struct CellColor {
    enum class Kind : std::uint8_t { standard, indexed, rgb };
    Kind kind = Kind::standard;
    std::uint32_t value = 0;  // palette index, or 0xRRGGBB

    static CellColor indexed(std::uint32_t index) { return {Kind::indexed, index}; }
    static CellColor rgb(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
        // Packs one byte per component, so 1, 2, 3 becomes 0x010203. Each component must be at
        // most 255, or it would spill into its neighbour.
        return {Kind::rgb, r << 16 | g << 8 | b};
    }
    bool operator==(const CellColor&) const = default;
    std::string describe() const {
        switch (kind) {
            case Kind::standard:
                return "default";
            case Kind::indexed:
                return "index " + std::to_string(value);
            case Kind::rgb:
                break;
        }
        // Room for the sign, up to eight hex digits and the terminator, which covers any 32-bit
        // value.
        char text[16];
        std::snprintf(text, sizeof text, "#%06x", value);
        return text;
    }
};

// The defaults describe a blank cell in default colours, and the readers rely on that for cells
// they do not fill. The compare function builds cells by position, so the order of the fields
// matters.
struct SnapshotCell {
    std::string text = " ";  // UTF-8; empty for the right half of a wide character
    bool bold = false;
    bool dim = false;
    bool italic = false;
    bool underline = false;
    bool blink = false;
    bool inverse = false;
    bool invisible = false;
    bool strike = false;
    CellColor fg;
    CellColor bg;

    bool operator==(const SnapshotCell&) const = default;
};

struct Snapshot {
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::vector<std::vector<SnapshotCell>> cells;  // [row][col]
    std::int64_t cursorX = 0;                      // a pending wrap shows as the last column
    std::int64_t cursorY = 0;

    // The grid starts out blank at full size, so a reader may skip rows or cells that its terminal
    // has no content for.
    Snapshot(std::int64_t rowCount, std::int64_t colCount)
        : rows(rowCount), cols(colCount), cells(rowCount, std::vector<SnapshotCell>(colCount)) {}

    // A wide character appears once, as its right half adds nothing. The result can therefore have
    // fewer characters than the row has columns.
    std::string rowText(std::int64_t row) const {
        std::string text;
        for (const SnapshotCell& cell : cells[row])
            text += cell.text;
        return text;
    }
};

// A snapshot looks only at the screen, so whatever the terminal sends out while it is fed is
// dropped.
struct DiscardingDelegate : TerminalDelegate {
    void send(Terminal&, ByteView) override {}
};

inline CellColor snapshotColor(const AttributeColor& color) {
    switch (color.kase) {
        case AttributeColor::Case::ansi256:
            return CellColor::indexed(color.code());
        case AttributeColor::Case::trueColor:
            return CellColor::rgb(color.red, color.green, color.blue);
        case AttributeColor::Case::defaultColor:
        // Both default kinds become the standard colour, so a comparison cannot tell them apart.
        case AttributeColor::Case::defaultInvertedColor:
            break;
    }
    return {};
}

// The visible screen of the engine's active buffer.
inline Snapshot engineSnapshot(Terminal& terminal) {
    Snapshot snapshot(terminal.rows(), terminal.cols());
    Buffer& buffer = terminal.buffer();
    for (std::int64_t row = 0; row < terminal.rows(); ++row) {
        // A row without a line object stays blank in the snapshot.
        const BufferLine* line = terminal.getLine(row);
        if (!line) continue;
        // A line may hold fewer cells than the screen is wide; the columns beyond its end stay
        // blank.
        for (std::int64_t col = 0; col < terminal.cols() && col < line->count(); ++col) {
            const CharData& data = (*line)[col];
            SnapshotCell& cell = snapshot.cells[row][col];
            // An empty cell counts as a right half only if its left neighbour is two columns wide.
            // Any other cell with code 0 keeps its single space. The check on col must come before
            // the neighbour is read.
            if (data.width == 0 && data.code == 0 && col > 0 && (*line)[col - 1].width == 2) {
                cell.text.clear();
            } else if (data.code != 0) {
                cell.text.clear();
                // A simple rune is one code point. For other cells the code is looked up through
                // the terminal, which gives the whole text, such as a letter with its combining
                // marks.
                const std::u32string chars = data.isSimpleRune()
                                                 ? std::u32string(1, data.getCharacter())
                                                 : terminal.character(data.code);
                for (char32_t c : chars)
                    utf8::append(cell.text, c);
            }
            const Attribute& attribute = buffer.attributes()[data.attributeId];
            const CharacterStyle style = attribute.style;
            cell.bold = style.contains(CharacterStyle::bold);
            cell.dim = style.contains(CharacterStyle::dim);
            cell.italic = style.contains(CharacterStyle::italic);
            // Either the flag or an underline style is enough, so a curly underline compares equal
            // to a plain one, as it does in the libvterm reader.
            cell.underline = style.contains(CharacterStyle::underline) ||
                             attribute.underlineStyle != UnderlineStyle::none;
            cell.blink = style.contains(CharacterStyle::blink);
            cell.inverse = style.contains(CharacterStyle::inverse);
            cell.invisible = style.contains(CharacterStyle::invisible);
            cell.strike = style.contains(CharacterStyle::crossedOut);
            cell.fg = snapshotColor(attribute.fg);
            cell.bg = snapshotColor(attribute.bg);
        }
    }
    // With a wrap pending the column can equal the width; at 20 columns, 20 becomes 19.
    snapshot.cursorX = std::min(buffer.x(), terminal.cols() - 1);
    snapshot.cursorY = buffer.y();
    return snapshot;
}

// A fresh engine of the given size with `bytes` fed in the given pieces (0: all at once).
inline Snapshot engineSnapshot(std::string_view bytes, std::int64_t rows, std::int64_t cols,
                               std::size_t pieceSize = 0) {
    // Held in a local variable, so the delegate lives as long as the terminal that uses it.
    auto delegate = std::make_shared<DiscardingDelegate>();
    TerminalOptions options;
    options.rows = rows;
    options.cols = cols;
    Terminal terminal(delegate, options);
    // One more than the length covers the stream in a single piece and is never 0, which would
    // keep the loop below from advancing. An empty stream feeds nothing.
    if (pieceSize == 0) pieceSize = bytes.size() + 1;
    // The last piece may be shorter: ten bytes in pieces of four are fed as 4, 4 and 2. A cut can
    // fall inside an escape sequence or a UTF-8 character, which the terminal then has to carry
    // over to the next piece.
    for (std::size_t at = 0; at < bytes.size(); at += pieceSize)
        terminal.feed(bytes.substr(at, pieceSize));
    return engineSnapshot(terminal);
}

}  // namespace corvane::termloom::differential
