// Range tables of Unicode character properties, generated from the Unicode Character Database
// (see termloom/tools/generate_unicode_tables.py). Ranges are inclusive, sorted and disjoint.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::termloom::unicode_tables {

// The general categories that the cluster rules read (and a few that they leave aside).
enum class CategoryClass : std::uint8_t {
    mark,            // Mn, Mc, Me
    modifierSymbol,  // Sk
    separator,       // Zl, Zp
    format,          // Cf
};

struct CategoryRange {
    std::uint32_t lo;
    std::uint32_t hi;
    CategoryClass category;
};

struct ScalarRange {
    std::uint32_t lo;
    std::uint32_t hi;
};

// Hangul_Syllable_Type: leading, vowel and trailing jamo, and precomposed syllables with
// (LVT) or without (LV) a trailing consonant.
enum class HangulType : std::uint8_t { L, V, T, LV, LVT };

struct HangulRange {
    std::uint32_t lo;
    std::uint32_t hi;
    HangulType type;
};

// Grapheme_Cluster_Break: scalars that start a cluster with the next one (prepend), or that
// continue the one before (extend, spacingMark).
enum class GraphemeClass : std::uint8_t { prepend, extend, spacingMark };

struct GraphemeRange {
    std::uint32_t lo;
    std::uint32_t hi;
    GraphemeClass type;
};

// Indic_Conjunct_Break: a consonant, linkers and extending scalars, then a consonant, stay one
// cluster.
enum class ConjunctClass : std::uint8_t { consonant, linker, extend };

struct ConjunctRange {
    std::uint32_t lo;
    std::uint32_t hi;
    ConjunctClass type;
};

extern const CategoryRange categoryRanges[];
extern const std::size_t categoryRangeCount;
extern const ScalarRange emojiRanges[];  // the Emoji property
extern const std::size_t emojiRangeCount;
extern const ScalarRange emojiPresentationRanges[];  // the Emoji_Presentation property
extern const std::size_t emojiPresentationRangeCount;
extern const ScalarRange extendedPictographicRanges[];  // the Extended_Pictographic property
extern const std::size_t extendedPictographicRangeCount;
extern const HangulRange hangulRanges[];
extern const std::size_t hangulRangeCount;
extern const GraphemeRange graphemeRanges[];
extern const std::size_t graphemeRangeCount;
extern const ConjunctRange conjunctRanges[];
extern const std::size_t conjunctRangeCount;

}  // namespace corvane::termloom::unicode_tables
