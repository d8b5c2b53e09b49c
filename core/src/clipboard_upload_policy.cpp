#include "corvane/core/clipboard_upload_policy.hpp"

#include "corvane/platform/unicode.hpp"
#include "corvane/platform/utf8.hpp"

namespace corvane::core {

namespace {

constexpr std::size_t uploadNameMaximumBytes = 255;
constexpr std::size_t uploadNameMaximumExtensionBytes = 32;

// The part after the last "." of a file name; none for a name that begins with its only dot or
// ends with a dot.
std::string_view uploadNameExtension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

}  // namespace

std::string ClipboardUploadPolicy::uploadName(std::string_view text) {
    std::string name;
    name.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        const std::optional<char32_t> scalar = utf8::decodeNext(text, at);
        if (!scalar) {
            name += '_';
            ++at;
        } else if (*scalar == '/' || *scalar == '\\' || utf8::isControlOrFormat(*scalar)) {
            name += '_';
        } else {
            name.append(text.substr(start, at - start));
        }
    }
    if (!name.empty() && name.front() == '-') name.front() = '_';

    if (name.size() > uploadNameMaximumBytes) {
        const std::string_view extension = uploadNameExtension(name);
        std::string suffix;
        if (!extension.empty() && extension.size() <= uploadNameMaximumExtensionBytes)
            suffix = "." + std::string(extension);
        const std::string stem = name.substr(0, name.size() - suffix.size());
        const std::size_t room = uploadNameMaximumBytes - suffix.size();
        // The most whole characters of the stem that fit in the room left.
        std::size_t fewest = 0;
        std::size_t most = stem.size();
        while (fewest < most) {
            const std::size_t middle = fewest + (most - fewest + 1) / 2;
            if (unicode::firstCharacters(stem, middle).size() <= room)
                fewest = middle;
            else
                most = middle - 1;
        }
        name = unicode::firstCharacters(stem, fewest) + suffix;
    }
    if (name.empty() || name == "." || name == "..") return "Clipboard";
    return name;
}

}  // namespace corvane::core
