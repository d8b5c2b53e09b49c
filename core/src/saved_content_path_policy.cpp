/*
 * Checks that a path is relative and made of plain pieces, and that a list of such paths holds a
 * given entry with no two alike in canonical form.
 */
#include "corvane/core/saved_content_path_policy.hpp"

#include <set>

#include "corvane/platform/unicode.hpp"

namespace corvane::core {

bool SavedContentPathPolicy::isValidRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    // The length of 2 keeps the NUL in the set; without it the view would end at that character.
    if (path.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        // After the last slash the count is huge and substr cuts it to what is left, so "a/"
        // yields an empty final piece and is refused.
        const std::string_view piece = path.substr(start, slash - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool SavedContentPathPolicy::validatesManifest(const std::vector<std::string>& paths,
                                               std::string_view entry) {
    if (!isValidRelativePath(entry)) return false;
    std::set<std::string> seen;
    for (const std::string& path : paths) {
        if (!seen.insert(unicode::canonicalForm(path)).second) return false;
    }
    if (!seen.contains(unicode::canonicalForm(entry))) return false;
    for (const std::string& path : paths) {
        if (!isValidRelativePath(path)) return false;
    }
    return true;
}

}  // namespace corvane::core
