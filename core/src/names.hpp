// Comparison of the interaction model's names (field names, option and component identifiers,
// action keys) and of the texts it shows (titles, labels, texts, items, table cells), which are
// equal when canonically equivalent. Kind and type words compare exactly instead.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvane/platform/unicode.hpp"

namespace corvane::core {

inline bool sameText(const std::string& a, const std::string& b) {
    return unicode::canonicallyEqual(a, b);
}

template <class T>
bool sameText(const std::vector<T>& a, const std::vector<T>& b);

// An absent text equals only an absent one.
template <class T>
bool sameText(const std::optional<T>& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || sameText(*a, *b);
}

// Lists compare element by element, in order.
template <class T>
bool sameText(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!sameText(a[i], b[i])) return false;
    }
    return true;
}

}  // namespace corvane::core
