// The names of the temporary files that atomic writes make beside their target, shared by the file
// helpers so that every writer's temporaries are found by the same sweep.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/random.hpp"

namespace corvane::files::detail {

// Temporary names for a target: the stem, 12 lowercase hex digits, then the suffix.
inline constexpr std::size_t temporaryRandomBytes = 6;
inline constexpr std::string_view temporarySuffix = ".tmp";

// Hidden, and short enough to stay within NAME_MAX whatever the target's length.
inline std::string temporaryStem(const std::string& targetName) {
    return "." + targetName.substr(0, 200) + ".";
}

// A fresh temporary name for the target `targetName`; a collision needs 48 random bits to repeat.
inline std::string freshTemporaryName(const std::string& targetName) {
    return temporaryStem(targetName) + hexEncode(randomBytes(temporaryRandomBytes)) +
           std::string(temporarySuffix);
}

inline bool isTemporaryNameOf(std::string_view name, std::string_view stem) {
    constexpr std::size_t digits = 2 * temporaryRandomBytes;
    if (name.size() != stem.size() + digits + temporarySuffix.size()) return false;
    if (!name.starts_with(stem) || !name.ends_with(temporarySuffix)) return false;
    const std::string_view random = name.substr(stem.size(), digits);
    return std::all_of(random.begin(), random.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Attempts at a fresh temporary name before giving up.
inline constexpr int temporaryNameAttempts = 8;

}  // namespace corvane::files::detail
