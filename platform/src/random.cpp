/*
 * Fills buffers with random bytes from the kernel through fillRandom, which either fills the whole
 * span or throws.
 */
#include "corvane/platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace corvane {

void fillRandom(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // A large request may come back short or be interrupted by a signal, so each call asks
        // only for what is still missing.
        ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
}

Bytes randomBytes(std::size_t count) {
    Bytes bytes(count);
    fillRandom(bytes);
    return bytes;
}

std::uint64_t randomUInt64() {
    std::uint8_t bytes[8];
    fillRandom(bytes);
    std::uint64_t value = 0;
    for (std::uint8_t byte : bytes)
        value = value << 8 | byte;
    return value;
}

}  // namespace corvane
