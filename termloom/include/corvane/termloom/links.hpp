// Links under a position: explicit ones (cells printed while an OSC 8 hyperlink was open carry
// its payload) and implicit ones (URLs and paths visible in the text of a logical line).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane/termloom/unicode.hpp"

namespace corvane::termloom {

// Where a lookup points: a buffer position (row 0 = oldest line kept) or a screen position (row
// 0 = top of the displayed page).
struct LinkLookupLocation {
    enum class Kind { buffer, screen };
    Kind kind = Kind::buffer;
    Position position;

    static LinkLookupLocation buffer(Position p) { return {Kind::buffer, p}; }
    static LinkLookupLocation screen(Position p) { return {Kind::screen, p}; }
};

enum class LinkLookupMode { explicitOnly, explicitAndImplicit };

// Half-open column range lower ..< upper.
struct ColumnRange {
    std::int64_t lower = 0;
    std::int64_t upper = 0;
    bool operator==(const ColumnRange&) const = default;
};

struct LinkMatch {
    struct RowRange {
        std::int64_t row = 0;
        ColumnRange range;
        bool operator==(const RowRange&) const = default;
    };
    // The target of an explicit link or the matched text of an implicit one.
    std::string text;
    // Buffer row of the looked-up position and the link's columns on it.
    std::int64_t row = 0;
    ColumnRange range;
    bool isExplicit = false;
    // One entry per covered row, top row first.
    std::vector<RowRange> rowRanges;
};

// The target (URI) of an OSC 8 payload "params;URI": everything after the first ";"; none
// without a ";".
std::optional<std::string> parseHyperlinkPayload(std::string_view payload);

}  // namespace corvane::termloom
