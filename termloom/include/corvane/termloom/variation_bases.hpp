// The scalars that have both a text and an emoji presentation (the bases of Unicode's emoji
// variation sequences): only these change width when U+FE0E or U+FE0F follows them.
#pragma once

#include <array>

#include "corvane/termloom/unicode.hpp"

namespace corvane::termloom {

struct VariationBases {
    static constexpr std::size_t rangeCount = 183;
    // Ascending, non-overlapping inclusive ranges; generated from the Unicode data.
    static const std::array<UnicodeUtil::LH, rangeCount> ranges;

    static bool contains(char32_t scalar) {
        return UnicodeUtil::bisearch(scalar, ranges.data(), rangeCount - 1);
    }
};

}  // namespace corvane::termloom
