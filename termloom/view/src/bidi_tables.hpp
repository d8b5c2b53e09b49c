// Unicode tables of the bidi layout and Arabic shaping, generated (bidi_tables.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "corvane/termloom/view/bidi.hpp"

namespace corvane::termloom::view::bidi_tables {

struct JoiningRange {
    char32_t first, last;
    Joining type;
};
struct ScalarRange {
    char32_t first, last;
};
// Presentation forms of a letter; 0 where it has none.
struct ArabicForms {
    char32_t letter, isolated, final, initial, medial;
};
struct MirrorPair {
    char32_t from, to;
};

// All in ascending order without overlap.
extern const JoiningRange joiningRanges[];
extern const std::size_t joiningRangeCount;
// General category nonspacing mark, enclosing mark or format.
extern const ScalarRange transparentRanges[];
extern const std::size_t transparentRangeCount;
// A non-zero canonical combining class, or a nonspacing or enclosing mark.
extern const ScalarRange markRanges[];
extern const std::size_t markRangeCount;
extern const ScalarRange alphabeticRanges[];
extern const std::size_t alphabeticRangeCount;
extern const ArabicForms arabicForms[];
extern const std::size_t arabicFormCount;
// Both directions of each pair.
extern const MirrorPair mirrorPairs[];
extern const std::size_t mirrorPairCount;

}  // namespace corvane::termloom::view::bidi_tables
