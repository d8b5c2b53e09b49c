// Checks on cluster texts that enter a terminal from saved rows and checkpoints.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::termloom {

inline constexpr std::size_t savedClusterMaxBytes = 1'024;  // UTF-8

// The scalars of `text` when it is valid UTF-8 of at most savedClusterMaxBytes bytes holding
// exactly one extended grapheme cluster; none otherwise (an empty text included).
std::optional<std::u32string> singleGraphemeCluster(std::string_view text);

}  // namespace corvane::termloom
