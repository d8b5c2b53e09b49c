// Reading a terminal's output as lines in the end-to-end tests.
#pragma once

#include <cstddef>
#include <string>

namespace corvane::service::testing {

// Whether the terminal output has a line that reads exactly `text` once its control sequences
// (ESC "[" parameters and a final byte) and carriage returns are left out.
inline bool hasLine(const std::string& output, const std::string& text) {
    std::string line;
    for (std::size_t at = 0; at < output.size(); ++at) {
        const char c = output[at];
        if (c == '\x1b' && at + 1 < output.size() && output[at + 1] == '[') {
            at += 2;
            while (at < output.size() && (output[at] < 0x40 || output[at] > 0x7e))
                ++at;
        } else if (c == '\n') {
            if (line == text) return true;
            line.clear();
        } else if (c != '\r') {
            line += c;
        }
    }
    return false;
}

}  // namespace corvane::service::testing
