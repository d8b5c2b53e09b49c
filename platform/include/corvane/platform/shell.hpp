// Quoting of one word for a POSIX shell command line.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// The text in single quotes, each single quote inside written as '"'"'. Everything else is
// literal inside single quotes, including line breaks: callers that build a command line refuse
// NUL, CR and LF themselves.
std::string shellQuote(std::string_view text);

}  // namespace corvane
