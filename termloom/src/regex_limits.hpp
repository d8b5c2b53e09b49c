// Bounds for one ICU regular-expression match, shared by every matcher of the terminal: the
// time limit (in ICU's own steps of roughly a millisecond) and the backtracking stack, so that
// a hostile pattern or text cannot stall the terminal.
#pragma once

#include <cstdint>

namespace corvane::termloom {

constexpr std::int32_t regexTimeLimit = 200;
constexpr std::int32_t regexStackLimitBytes = 1 << 20;

}  // namespace corvane::termloom
