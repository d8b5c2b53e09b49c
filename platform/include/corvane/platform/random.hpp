// Random bytes from the kernel's cryptographically secure generator (getrandom), for keys, tokens
// and identifiers alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "corvane/platform/bytes.hpp"

namespace corvane {

// Fills `out` completely; throws std::system_error if the kernel refuses.
void fillRandom(std::span<std::uint8_t> out);
Bytes randomBytes(std::size_t count);
std::uint64_t randomUInt64();

}  // namespace corvane
