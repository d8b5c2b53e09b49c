// A value for every Unicode scalar in two steps: the block of 256 scalars, then the scalar in
// its block. Most blocks hold one value throughout or repeat another block, so the distinct
// blocks are few and a lookup is two loads.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace corvane::termloom {

template <class Value>
class ScalarBlockTable {
  public:
    static constexpr std::size_t scalarCount = 0x110000;

    // `all` holds the value of every scalar, scalarCount of them.
    explicit ScalarBlockTable(const std::vector<Value>& all) {
        // Blocks are told apart by their bytes, hashed and compared whole: every process builds
        // its tables at its first print, and arrays ordered value by value in a map took most
        // of that time.
        static_assert(std::has_unique_object_representations_v<Value>);
        std::unordered_map<std::string_view, std::uint16_t> blockIndex;
        const auto* bytes = reinterpret_cast<const char*>(all.data());
        for (std::size_t block = 0; block < blockOf_.size(); ++block) {
            const std::string_view content(bytes + block * sizeof(Block), sizeof(Block));
            auto [found, added] =
                blockIndex.try_emplace(content, static_cast<std::uint16_t>(blocks_.size()));
            if (added)
                std::copy_n(all.begin() + static_cast<std::ptrdiff_t>(block * blockSize), blockSize,
                            blocks_.emplace_back().begin());
            blockOf_[block] = found->second;
        }
    }

    // The value of scalar `s`, which must be below scalarCount.
    Value operator[](char32_t s) const { return blocks_[blockOf_[s / blockSize]][s % blockSize]; }

  private:
    static constexpr std::size_t blockSize = 256;
    using Block = std::array<Value, blockSize>;
    std::array<std::uint16_t, scalarCount / blockSize> blockOf_{};
    std::vector<Block> blocks_;
};

}  // namespace corvane::termloom
