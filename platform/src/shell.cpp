/*
 * Wraps text in single quotes for a POSIX shell, so `it's` becomes `'it'"'"'s'` and empty text
 * becomes `''`.
 */
#include "corvane/platform/shell.hpp"

namespace corvane {

std::string shellQuote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\"'\"'";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

}  // namespace corvane
