/*
 * Unpacks bytes into 64-bit hashes, eight bytes each with the most significant first; absent input
 * or a length that is not a multiple of 8 gives an empty list.
 */
#include "corvane/terminal/command.hpp"

namespace corvane::terminal {

std::vector<std::uint64_t> TerminalHistoryBlocks::hashes(const std::optional<Bytes>& packed) {
    if (!packed || packed->size() % 8 != 0) return {};
    std::vector<std::uint64_t> hashes;
    hashes.reserve(packed->size() / 8);
    for (std::size_t offset = 0; offset < packed->size(); offset += 8) {
        std::uint64_t hash = 0;
        for (std::size_t i = 0; i < 8; ++i)
            hash = (hash << 8) | (*packed)[offset + i];
        hashes.push_back(hash);
    }
    return hashes;
}

}  // namespace corvane::terminal
