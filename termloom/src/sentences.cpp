/*
 * Builds the wording of two font failures, placing the given name in a fixed sentence without
 * altering it.
 */
#include "corvane/termloom/sentences.hpp"

#include <fmt/format.h>

namespace corvane::termloom {

std::string noFontForFamily(std::string_view family) {
    return fmt::format("No font matches the family {}.", family);
}

std::string fontFileUnreadable(std::string_view file) {
    return fmt::format("The font file {} cannot be read.", file);
}

}  // namespace corvane::termloom
