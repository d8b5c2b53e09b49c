#include "corvane/transport-bridge/clipboard.hpp"

#include <algorithm>

#include "corvane/platform/utf8.hpp"

namespace corvane::transport_bridge {
namespace {

constexpr std::size_t maximumIDBytes = 64;
constexpr std::size_t maximumNameBytes = 255;

// General category Cc (control).
bool isControl(char32_t scalar) {
    return scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F);
}

// General category Cf (format), as of Unicode 15.0.
bool isFormat(char32_t scalar) {
    struct Range {
        char32_t first, last;
    };
    static constexpr Range format[] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
        {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
        {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
        {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
        {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F},
    };
    return std::any_of(std::begin(format), std::end(format), [&](const Range& range) {
        return scalar >= range.first && scalar <= range.last;
    });
}

bool isValidID(std::string_view id) {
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
        if (!scalar || isControl(*scalar) || isFormat(*scalar)) return false;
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
            if (totalBytes > static_cast<std::uint64_t>(maximumFileBytes)) return false;
        }
        return true;
    }
    return !text.empty() && text.size() <= static_cast<std::size_t>(maximumTextBytes) &&
           utf8::isValid(asText(text));
}

}  // namespace corvane::transport_bridge
