// The block record of scroll-back summaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <tuple>

#include "corvane/platform/json.hpp"

namespace corvane::terminal {

// One block of scroll-back rows: the block hash of its rows and how many rows it has (1 to 256).
struct TerminalHistoryBlock {
    std::uint64_t hash = 0;
    std::int64_t rows = 0;

    bool operator==(const TerminalHistoryBlock&) const = default;
    static constexpr auto jsonFields() {
        using S = TerminalHistoryBlock;
        return std::tuple{json::field("hash", &S::hash), json::field("rows", &S::rows)};
    }
};

}  // namespace corvane::terminal

template <>
struct std::hash<corvane::terminal::TerminalHistoryBlock> {
    std::size_t operator()(const corvane::terminal::TerminalHistoryBlock& block) const noexcept {
        std::uint64_t mixed =
            block.hash ^ (static_cast<std::uint64_t>(block.rows) * 0x9E3779B97F4A7C15ull);
        return std::hash<std::uint64_t>{}(mixed);
    }
};
