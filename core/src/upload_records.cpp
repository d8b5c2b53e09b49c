/*
 * Accepts a name only if it can stand as one path component, cannot read as a command-line option
 * and is printable UTF-8 throughout.
 */
#include "corvane/core/upload_records.hpp"

#include "corvane/platform/utf8.hpp"

namespace corvane::core {

bool UploadFile::validName(std::string_view name) {
    if (name.empty() || name.size() > maximumNameBytes) return false;
    if (name == "." || name == "..") return false;
    if (name.front() == '-') return false;
    if (name.find_first_of("/\\") != std::string_view::npos) return false;
    for (std::size_t at = 0; at < name.size();) {
        // The loop header has no step, so decodeNext has to move `at` past each scalar.
        const std::optional<char32_t> scalar = utf8::decodeNext(name, at);
        if (!scalar || utf8::isControlOrFormat(*scalar)) return false;
    }
    return true;
}

}  // namespace corvane::core
