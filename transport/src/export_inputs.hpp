// How the exports copy their C inputs into the library before use.
#pragma once

#include <string>

namespace corvane::transport {

// A NUL-terminated UTF-8 input; a null pointer reads as the empty text.
inline std::string copyText(const char* text) {
    return text == nullptr ? std::string() : std::string(text);
}

}  // namespace corvane::transport
