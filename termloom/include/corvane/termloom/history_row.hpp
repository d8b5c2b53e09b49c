// One terminal row as a self-contained value: the saved cells with their attributes and line
// flags, the text of every grapheme cluster its cells refer to by code, and its plain text.
// History rows are how scrollback leaves a terminal and comes back into one.
//
// Cluster codes (above 0x400000) mean something only inside one terminal, so a row carries its
// own `characters` map and readers take cluster texts from the row, never from a terminal.
//
// The identity bytes name what a row shows, not how it is stored: per cell its text, a 0x00,
// its width and its attribute (colours, style, underline), then six bytes of line flags.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/termloom/bidi.hpp"
#include "corvane/termloom/buffer_line.hpp"
#include "corvane/termloom/cell.hpp"
#include "corvane/termloom/checkpoint_archive.hpp"

namespace corvane::termloom {

// A half-open range of row indexes, lower ..< upper.
struct RowRange {
    std::int64_t lower = 0;
    std::int64_t upper = 0;
    bool operator==(const RowRange&) const = default;
};

struct TerminalHistoryRow {
    // What `styled` applies to one column: colours that replace the cell's, flags that are
    // added to its style.
    struct Restyle {
        std::optional<AttributeColor> foreground;
        std::optional<AttributeColor> background;
        CharacterStyle flags;
    };
    using StyleFunction = std::function<std::optional<Restyle>(std::int64_t column)>;

    BufferLineCheckpoint line;
    // Cluster code -> the cluster's text in UTF-8.
    std::map<std::int32_t, std::string> characters;
    // UTF-8; empty cells inside the trimmed length are U+0000.
    std::string text;

    bool isWrapped() const { return line.wrapped; }
    Bytes identity() const;
    // A copy marked as continuing on the next row.
    TerminalHistoryRow continuing() const;
    // A copy whose every attribute has `color` as background (entries are not merged).
    TerminalHistoryRow withBackground(const AttributeColor& color) const;
    // A copy restyled column by column; the attribute list is rebuilt in order of first use.
    // TerminalCheckpointError when more than 65,536 distinct attributes would be needed.
    TerminalHistoryRow styled(const StyleFunction& style) const;
    // `columns` empty cells with default foreground and the given background.
    static TerminalHistoryRow blank(std::int64_t columns, const AttributeColor& background);

    bool operator==(const TerminalHistoryRow&) const = default;

    static constexpr auto jsonFields() {
        using S = TerminalHistoryRow;
        return std::tuple{json::field("line", &S::line), json::field("characters", &S::characters),
                          json::field("text", &S::text)};
    }
};

// The encoder of identity bytes, for stored rows and live lines alike.
struct HistoryRowIdentity {
    struct Cell {
        std::int32_t code = 0;
        // The cluster's text, for a cluster code; none makes U+FFFD.
        std::optional<std::string_view> characters;
        std::int8_t width = 1;
        // None: the cell's attribute index was out of range.
        const Attribute* attribute = nullptr;
    };

    static constexpr std::int32_t firstClusterCode = 0x400001;

    // The identity of `count` cells read through `cell(index)`, followed by the line flags.
    template <class CellReader>
    static Bytes encode(std::int64_t count, bool wrapped, BufferLine::RenderLineMode mode,
                        const BidiPresentationState& bidi, CellReader&& cell) {
        Bytes data;
        data.reserve(static_cast<std::size_t>(count > 0 ? count : 0) * 10 + 6);
        for (std::int64_t i = 0; i < count; ++i)
            appendCell(cell(i), data);
        appendFlags(wrapped, mode, bidi, data);
        return data;
    }

    static void append(const AttributeColor& color, Bytes& data);
    static void appendCell(const Cell& cell, Bytes& data);
    static void appendFlags(bool wrapped, BufferLine::RenderLineMode mode,
                            const BidiPresentationState& bidi, Bytes& data);
};

}  // namespace corvane::termloom
