// A value for every Unicode scalar in two steps: the block of 256 scalars, then the scalar in
// its block. Most blocks hold one value throughout or repeat another block, so the distinct
// blocks are few and a lookup is two loads.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace corvane::termloom {

template <class Value>
class ScalarBlockTable {
  public:
    static constexpr std::size_t scalarCount = 0x110000;

    // `all` holds the value of every scalar, scalarCount of them.
    explicit ScalarBlockTable(const std::vector<Value>& all) {
        std::map<std::array<Value, blockSize>, std::uint16_t> blockIndex;
        for (std::size_t block = 0; block < blockOf_.size(); ++block) {
            std::array<Value, blockSize> content;
            std::copy_n(all.begin() + static_cast<std::ptrdiff_t>(block * blockSize), blockSize,
                        content.begin());
            auto [found, added] =
                blockIndex.try_emplace(content, static_cast<std::uint16_t>(blocks_.size()));
            if (added) blocks_.push_back(content);
            blockOf_[block] = found->second;
        }
    }

    // The value of scalar `s`, which must be below scalarCount.
    Value operator[](char32_t s) const { return blocks_[blockOf_[s / blockSize]][s % blockSize]; }

  private:
    static constexpr std::size_t blockSize = 256;
    std::array<std::uint16_t, scalarCount / blockSize> blockOf_{};
    std::vector<std::array<Value, blockSize>> blocks_;
};

}  // namespace corvane::termloom
