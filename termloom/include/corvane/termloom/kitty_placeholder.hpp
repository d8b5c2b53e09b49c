// Unicode placeholders for Kitty images: a program writes the placeholder character U+10EEEE
// into cells after making a virtual placement; each cell names, through its foreground and
// underline colours and the combining diacritics after the placeholder, which image, which
// placement and which image cell it shows. The view decodes the cells of a row left to right.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "corvane/termloom/cell.hpp"

namespace corvane::termloom {

struct KittyPlaceholderCell {
    std::int64_t row = 0;
    std::int64_t col = 0;
    std::uint32_t imageId = 0;
    std::uint32_t placementId = 0;  // 0: none encoded
    std::int64_t placeholderRow = 0;
    std::int64_t placeholderCol = 0;
    // The index of the diacritic that gives the image id's top byte, 0 when none.
    std::int64_t msb = 0;
    bool operator==(const KittyPlaceholderCell&) const = default;
};

struct KittyPlaceholder {
    static constexpr char32_t character = 0x10EEEE;
    // The row and column diacritics, in the published order (ascending code points).
    static const std::array<char32_t, 297> diacritics;
    // The position of a diacritic in the list, or none.
    static std::optional<std::int64_t> diacriticIndex(char32_t scalar);
};

struct KittyPlaceholderDecoder {
    // One cell; `previous` is the cell decoded before it (with its attribute), when the caller
    // has one. Allocates nothing.
    static std::optional<KittyPlaceholderCell> decode(
        std::u32string_view character, const Attribute& attribute, std::int64_t row,
        std::int64_t col, const std::optional<KittyPlaceholderCell>& previous,
        const Attribute* previousAttribute);
};

}  // namespace corvane::termloom
