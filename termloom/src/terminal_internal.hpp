// Small helpers shared by the terminal's handler files: parameter access with the engine's
// defaults, the list form of diagnostics, and the engine's log.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/log.hpp"

namespace corvane::termloom::detail {

// The parameter at `index`; an omitted one counts as 0.
inline std::int64_t parameter(std::span<const int> parameters, std::size_t index) {
    return index < parameters.size() ? parameters[index] : 0;
}

// The parameter at `index`, at least 1.
inline std::int64_t count(std::span<const int> parameters, std::size_t index = 0) {
    return std::max<std::int64_t>(parameter(parameters, index), 1);
}

// "[1, 2, 3]": the list form used in diagnostics.
template <class T>
std::string listText(std::span<const T> values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i)
        text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}
inline std::string listText(ByteView bytes) {
    return listText<std::uint8_t>(bytes);
}
inline std::string listText(std::span<const int> values) {
    return listText<int>(values);
}

inline bool collectIs(ByteView collect, std::string_view expected) {
    return collect.size() == expected.size() &&
           std::equal(collect.begin(), collect.end(), expected.begin(),
                      [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

inline const log::Logger& engineLog() {
    static const log::Logger instance("net.halberk.corvane", "terminal");
    return instance;
}

}  // namespace corvane::termloom::detail
