// What the transcript controller's sources share: arithmetic on values a view reports or a
// conversation holds, saturated at the ends of the signed 64-bit range so that a huge value never
// overflows, and the names of request purposes.
#pragma once

#include <cstdint>
#include <limits>

#include "corvane/terminal/transcript_controller.hpp"

namespace corvane::terminal {

inline std::int64_t saturatedAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
}

inline std::int64_t saturatedSubtract(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
}

inline std::int64_t saturatedProduct(std::int64_t a, std::int64_t b) {
    std::int64_t product = 0;
    if (!__builtin_mul_overflow(a, b, &product)) return product;
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
}

// The purpose's case name, as diagnostic texts show it.
inline const char* purposeName(TerminalTranscriptController::Purpose purpose) {
    static constexpr const char* names[] = {"discover", "older",  "newer", "changes",
                                            "payload",  "prompt", "around"};
    return names[static_cast<int>(purpose)];
}

}  // namespace corvane::terminal
