#include "corvane/transport-bridge/clipboard.hpp"

#include <algorithm>

namespace corvane::transport_bridge {
namespace {

constexpr std::size_t maximumIDBytes = 64;
constexpr std::size_t maximumNameBytes = 255;

// Reads the Unicode scalar that starts at `at` and moves past it; no value for bytes that are
// not well-formed UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
std::optional<char32_t> nextScalar(std::string_view text, std::size_t& at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    std::size_t length;
    char32_t scalar;
    char32_t smallest;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, scalar = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, scalar = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, scalar = lead & 0x07, smallest = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() - at < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char next = byte(at + i);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        scalar = (scalar << 6) | (next & 0x3F);
    }
    if (scalar < smallest || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF))
        return std::nullopt;
    at += length;
    return scalar;
}

bool isValidUTF8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        if (!nextScalar(text, at)) return false;
    }
    return true;
}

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
    return !id.empty() && id.size() <= maximumIDBytes && isValidUTF8(id) &&
           id.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// A plain file name: no folder parts, no control or format characters.
bool isValidFileName(std::string_view name) {
    if (name.empty() || name.size() > maximumNameBytes) return false;
    if (name == "." || name == "..") return false;
    if (name.find_first_of("/\\") != std::string_view::npos) return false;
    for (std::size_t at = 0; at < name.size();) {
        std::optional<char32_t> scalar = nextScalar(name, at);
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
           isValidUTF8(asText(text));
}

}  // namespace corvane::transport_bridge
