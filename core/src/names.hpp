// Comparison of names (field names, option and component identifiers, action keys), which
// match by canonical equivalence wherever they are compared.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvane/platform/unicode.hpp"

namespace corvane::core {

inline bool sameName(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || unicode::canonicallyEqual(*a, *b);
}

inline bool sameNames(const std::optional<std::vector<std::string>>& a,
                      const std::optional<std::vector<std::string>>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->size() != b->size()) return false;
    for (std::size_t i = 0; i < a->size(); ++i) {
        if (!unicode::canonicallyEqual((*a)[i], (*b)[i])) return false;
    }
    return true;
}

}  // namespace corvane::core
