/*
 * Holds the value types of the remote file protocol and the text rules for editing a file.
 * RemoteText::decode turns bytes into UTF-8 text plus the encoding they came in, and data() turns
 * that pair back into bytes; decode calls data() itself and accepts only input that survives the
 * round trip. The line ending and list helpers work on the decoded text, and the path helpers on
 * RemoteFileEntry only read the path string, without touching the disk.
 */
#include "corvane/core/remote_file_records.hpp"

#include <algorithm>
#include <cctype>

#include "corvane/platform/utf8.hpp"

namespace corvane::core {

namespace {

constexpr std::uint8_t remoteTextUtf8Mark[] = {0xEF, 0xBB, 0xBF};

bool remoteTextStartsWith(ByteView data, std::initializer_list<std::uint8_t> prefix) {
    return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

// Strict UTF-16 of the given byte order: an odd count or a lone surrogate gives nothing.
std::optional<std::string> remoteTextFromUtf16(ByteView data, bool littleEndian) {
    if (data.size() % 2 != 0) return std::nullopt;
    std::string text;
    text.reserve(data.size());
    // Reads two bytes at i, so i + 1 must be in range; the even size checked above ensures that
    // for each even i below the size.
    const auto unitAt = [&](std::size_t i) -> char32_t {
        return littleEndian ? char32_t(data[i] | (data[i + 1] << 8))
                            : char32_t((data[i] << 8) | data[i + 1]);
    };
    for (std::size_t i = 0; i < data.size(); i += 2) {
        char32_t unit = unitAt(i);
        // High surrogates are consumed together with their partner below, so a low one met here
        // has none.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 2 >= data.size()) return std::nullopt;
            const char32_t low = unitAt(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // Each half carries ten bits. For 0xD83D 0xDE00 this is 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        utf8::append(text, unit);
    }
    return text;
}

void remoteTextAppendUtf16(Bytes& out, std::string_view text, bool littleEndian) {
    for (char16_t unit : utf8::utf16Units(text)) {
        const auto high = std::uint8_t(unit >> 8);
        const auto low = std::uint8_t(unit & 0xFF);
        out.push_back(littleEndian ? low : high);
        out.push_back(littleEndian ? high : low);
    }
}

}  // namespace

RemoteFileCommand::RemoteFileCommand(Action action, std::optional<std::string> path,
                                     std::optional<std::string> id)
    : action(action), path(std::move(path)), id(std::move(id)) {}

// Looks only at the last path component, so a dot in a folder name does not count: "/a.md/notes"
// is not Markdown, "/a/README.MD" is.
bool RemoteFileEntry::isMarkdown() const {
    const std::size_t slash = path.rfind('/');
    const std::string_view name =
        std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    const std::size_t dot = name.rfind('.');
    // A leading dot marks a hidden name, not an extension, so a file called ".md" is refused.
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string extension(name.substr(dot + 1));
    for (char& c : extension)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return extension == "md" || extension == "markdown" || extension == "mdown";
}

// Trailing slashes are dropped first: "/a/b/" gives "/a". An item directly under the root gives
// "/", the root gives itself, and a bare name without a slash gives ".".
std::string RemoteFileEntry::parent() const {
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.remove_suffix(1);
    const std::size_t slash = trimmed.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(trimmed.substr(0, slash));
}

RemoteFileReply RemoteFileReply::refusal(std::string code, std::string error,
                                         std::optional<RemoteFileEntry> entry) {
    RemoteFileReply reply;
    reply.accepted = false;
    reply.code = std::move(code);
    reply.error = std::move(error);
    reply.entry = std::move(entry);
    return reply;
}

// The byte order mark decides the encoding, and without one the bytes must be valid UTF-8. The
// result is empty for data over the size limit, malformed text, text with a zero character, or
// bytes that would not be written back identically.
std::optional<RemoteText> RemoteText::decode(ByteView data) {
    if (std::int64_t(data.size()) > RemoteFilePolicy::editableBytes) return std::nullopt;
    RemoteText result;
    std::optional<std::string> text;
    if (remoteTextStartsWith(data, {0xEF, 0xBB, 0xBF})) {
        result.encoding = Encoding::utf8BOM;
        const auto body = data.subspan(3);
        text.emplace(reinterpret_cast<const char*>(body.data()), body.size());
        if (!utf8::isValid(*text)) return std::nullopt;
    } else if (remoteTextStartsWith(data, {0xFF, 0xFE})) {
        result.encoding = Encoding::utf16LE;
        text = remoteTextFromUtf16(data.subspan(2), true);
    } else if (remoteTextStartsWith(data, {0xFE, 0xFF})) {
        result.encoding = Encoding::utf16BE;
        text = remoteTextFromUtf16(data.subspan(2), false);
    } else {
        text.emplace(reinterpret_cast<const char*>(data.data()), data.size());
        if (!utf8::isValid(*text)) return std::nullopt;
    }
    if (!text || text->find('\0') != std::string::npos) return std::nullopt;
    result.text = std::move(*text);
    // Encoding the text again must give the same bytes, so that saving an unedited file changes
    // nothing in it.
    const Bytes again = result.data();
    if (!std::equal(again.begin(), again.end(), data.begin(), data.end())) return std::nullopt;
    return result;
}

// The inverse of decode: writes the mark that belongs to the encoding, then the text. The utf8BOM
// case puts down its mark and falls through to share the plain UTF-8 copy.
Bytes RemoteText::data() const {
    Bytes out;
    switch (encoding) {
        case Encoding::utf8BOM:
            out.assign(std::begin(remoteTextUtf8Mark), std::end(remoteTextUtf8Mark));
            [[fallthrough]];
        case Encoding::utf8:
            out.insert(out.end(), text.begin(), text.end());
            break;
        case Encoding::utf16LE:
            out = {0xFF, 0xFE};
            remoteTextAppendUtf16(out, text, true);
            break;
        case Encoding::utf16BE:
            out = {0xFE, 0xFF};
            remoteTextAppendUtf16(out, text, false);
            break;
    }
    return out;
}

// The first line break found decides for the whole text, even if later ones differ. Text without a
// break counts as "\n".
std::string RemoteText::lineEnding(std::string_view text) {
    const std::size_t at = text.find_first_of("\r\n");
    if (at == std::string_view::npos || text[at] == '\n') return "\n";
    return at + 1 < text.size() && text[at + 1] == '\n' ? "\r\n" : "\r";
}

// Rewrites each break in text to the style of reference. A "\r\n" pair is skipped over as one
// break, so "a\r\nb\rc" with a "\n" reference becomes "a\nb\nc", with no doubled lines.
std::string RemoteText::withLineEnding(std::string_view text, std::string_view reference) {
    const std::string ending = lineEnding(reference);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += ending;
        } else if (text[i] == '\n') {
            out += ending;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string RemoteText::listInsertion(std::string_view text) {
    std::string out = "- ";
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        const bool lineFeed = text[i] == '\n';
        // The "\r" of a "\r\n" pair must not start an item, or the marker would split the pair:
        // "a\r\nb" becomes "- a\r\n- b". A break at the very end still opens a new, empty item.
        const bool loneReturn = text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n');
        if (lineFeed || loneReturn) out += "- ";
    }
    return out;
}

}  // namespace corvane::core
