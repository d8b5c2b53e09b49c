// Whether the file paths of a saved content bundle can safely name files inside the bundle's
// folder: it refuses only what could leave the folder or make a path ambiguous. Paths compare by
// canonical equivalence, letter case kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::core {

struct SavedContentPathPolicy {
    SavedContentPathPolicy() = delete;

    // Not empty, not absolute, no backslash or NUL, and no empty, "." or ".." component.
    static bool isValidRelativePath(std::string_view path);
    // The entry is valid and listed, no path is listed twice, and every path is valid.
    static bool validatesManifest(const std::vector<std::string>& paths, std::string_view entry);
};

}  // namespace corvane::core
