// Paths compared as the folders they lead to.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace corvane::terminal {

// The path with its symbolic links resolved as far as it exists, "." and ".." taken out and no
// trailing "/".
inline std::string linksResolved(const std::string& path) {
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    if (error) resolved = std::filesystem::path(path).lexically_normal();
    std::string text = resolved.string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

}  // namespace corvane::terminal
