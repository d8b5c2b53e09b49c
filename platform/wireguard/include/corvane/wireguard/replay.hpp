// The receive counter window: accepts each counter at most once, and refuses counters that fall
// more than `windowSize` behind the highest one seen.
#pragma once

#include <array>
#include <cstdint>

namespace corvane::wireguard {

class ReplayWindow {
  public:
    static constexpr std::uint64_t bitsPerBlock = 64;
    static constexpr std::uint64_t blockCount = 2048 / bitsPerBlock;
    // The newest block is partly ahead of the highest counter, so the guaranteed reach is one
    // block less than the bitmap.
    static constexpr std::uint64_t windowSize = (blockCount - 1) * bitsPerBlock;

    // Records an authenticated counter; false when it was seen already, is too old, or is at the
    // message limit.
    bool accept(std::uint64_t counter) noexcept;

  private:
    std::array<std::uint64_t, blockCount> blocks_{};
    std::uint64_t highest_ = 0;
};

}  // namespace corvane::wireguard
