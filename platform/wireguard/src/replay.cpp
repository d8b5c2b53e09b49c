/*
 * Rejects repeated and too old message counters with a ring of bit blocks, one bit per counter, in
 * which blocks are reused as the highest counter moves forward.
 */
#include "corvane/wireguard/replay.hpp"

#include "corvane/wireguard/constants.hpp"

namespace corvane::wireguard {

bool ReplayWindow::accept(std::uint64_t counter) noexcept {
    if (counter >= rejectAfterMessages) return false;
    std::uint64_t block = counter / bitsPerBlock;
    if (counter > highest_) {
        std::uint64_t current = highest_ / bitsPerBlock;
        std::uint64_t advance = block - current;
        // A jump past the whole ring clears each block once, so a huge counter costs at most
        // blockCount steps.
        if (advance > blockCount) advance = blockCount;
        // Blocks entered by the advance still hold bits of counters one ring length older; left in
        // place, they would make fresh counters look repeated.
        for (std::uint64_t i = 1; i <= advance; ++i)
            blocks_[(current + i) % blockCount] = 0;
        highest_ = counter;
    } else if (highest_ - counter > windowSize) {
        return false;
    }
    std::uint64_t bit = std::uint64_t{1} << (counter % bitsPerBlock);
    std::uint64_t& word = blocks_[block % blockCount];
    if (word & bit) return false;
    word |= bit;
    return true;
}

}  // namespace corvane::wireguard
