// Numbers written as the shortest decimal text that reads back to the same double.
#pragma once

#include <fmt/format.h>

#include <string>

namespace corvane::core {

// The shortest decimal text that reads back as `value`, a whole number keeping ".0".
inline std::string shortestDecimalText(double value) {
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace corvane::core
