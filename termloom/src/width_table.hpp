// The column widths of the Unicode scalars, generated while the engine builds from glibc's wcwidth
// in the C.UTF-8 locale (termloom/tools/generate_width_table.cpp): sorted, disjoint, inclusive
// ranges of the scalars that take no column (0), two columns (2), or that are controls and not
// printed (-1). Every scalar outside them takes one column.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::termloom::width_table {

struct Range {
    std::uint32_t lo;
    std::uint32_t hi;
    std::int8_t width;
};

extern const Range ranges[];
extern const std::size_t rangeCount;

}  // namespace corvane::termloom::width_table
