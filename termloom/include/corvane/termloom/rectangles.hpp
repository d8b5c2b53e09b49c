// A rectangle of the screen that the rectangular area operations act on.
#pragma once

#include <cstdint>

namespace corvane::termloom {

// Zero-based screen rows and columns, inclusive on all sides; top <= bottom, left <= right.
struct ScreenRectangle {
    std::int64_t top = 0;
    std::int64_t left = 0;
    std::int64_t bottom = 0;
    std::int64_t right = 0;
    bool operator==(const ScreenRectangle&) const = default;
};

}  // namespace corvane::termloom
