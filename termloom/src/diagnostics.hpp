// Where the engine's diagnostics go: the log layer (subsystem "net.halberk.corvane", category
// "terminal"), never standard output, where a program linking this library may speak a protocol.
#pragma once

#include <string_view>

namespace corvane::termloom::diagnostics {

// A caller passed something out of range; the engine clamped it and carries on.
void programmingError(std::string_view message);
// Something worth knowing went wrong with the input.
void warning(std::string_view message);

}  // namespace corvane::termloom::diagnostics
