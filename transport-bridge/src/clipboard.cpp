/*
 * Decides whether a clipboard update may be used. An update carries either files or text, never
 * both: a non-empty file list is judged by count, names and total size, and otherwise the text
 * must be present, within its limit and valid UTF-8. An empty file list counts as no files.
 */
#include "corvane/transport-bridge/clipboard.hpp"

#include "corvane/platform/utf8.hpp"

namespace corvane::transport_bridge {
namespace {

constexpr std::size_t maximumIDBytes = 64;
constexpr std::size_t maximumNameBytes = 255;

bool isValidID(std::string_view id) {
    // The explicit length 3 keeps the leading NUL in the set; without it the view would end at
    // once and be empty.
    return !id.empty() && id.size() <= maximumIDBytes && utf8::isValid(id) &&
           id.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// A plain file name: no folder parts, no control or format characters.
bool isValidFileName(std::string_view name) {
    if (name.empty() || name.size() > maximumNameBytes) return false;
    if (name == "." || name == "..") return false;
    if (name.find_first_of("/\\") != std::string_view::npos) return false;
    for (std::size_t at = 0; at < name.size();) {
        std::optional<char32_t> scalar = utf8::decodeNext(name, at);
        if (!scalar || utf8::isControlOrFormat(*scalar)) return false;
    }
    return true;
}

}  // namespace

bool RemoteClipboardUpdate::isValid() const {
    if (!isValidID(id)) return false;
    if (files && !files->empty()) {
        if (files->size() > static_cast<std::size_t>(maximumFileCount)) return false;
        if (!text.empty()) return false;
        std::uint64_t totalBytes = 0;
        for (const RemoteClipboardFile& file : *files) {
            if (!isValidFileName(file.name)) return false;
            totalBytes += file.data.size();
            // Checked after every file, so an oversized update is refused without looking at the
            // rest.
            if (totalBytes > static_cast<std::uint64_t>(maximumFileBytes)) return false;
        }
        return true;
    }
    return !text.empty() && text.size() <= static_cast<std::size_t>(maximumTextBytes) &&
           utf8::isValid(asText(text));
}

}  // namespace corvane::transport_bridge
