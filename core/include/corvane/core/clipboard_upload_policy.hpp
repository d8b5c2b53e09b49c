// The limits of one clipboard upload, the rules that turn any text into a safe upload file name,
// and what a clipboard entry is, judged from the uniform types it offers.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/uniform_types.hpp"

namespace corvane::core {

struct ClipboardUploadPolicy {
    ClipboardUploadPolicy() = delete;

    static constexpr std::int64_t maximumFileCount = 256;
    static constexpr std::int64_t maximumBytes = std::int64_t(1) << 40;

    // A name that UploadFile::validName accepts: "/", "\", control and format characters (and
    // bytes that are not UTF-8) become "_", as does a leading "-"; a name of 256 bytes or more
    // loses whole characters before its extension (kept when at most 32 bytes) until it fits in
    // 255; an empty, "." or ".." result is "Clipboard".
    static std::string uploadName(std::string_view text);

    // The upload name of a clipboard file entry: the last "/"-separated piece of the suggested
    // name, trimmed of white space ("Clipboard" when nothing is left), with "." and the extension
    // appended unless the name already ends in it (ignoring letter case) or its own extension
    // names a data type conforming to `typeIdentifier`; then made safe by uploadName.
    static std::string fileName(const std::optional<std::string>& suggestedName,
                                const std::optional<std::string>& typeIdentifier,
                                const std::optional<std::string>& filenameExtension,
                                const UniformTypeRegistry& types = UniformTypeRegistry::builtIn());
};

// What one clipboard entry can be sent as. Lives only in memory.
struct ClipboardItemKind {
    enum class Case {
        file,     // bytes of the type `typeIdentifier`
        fileURL,  // a reference to a file by its location
        text,     // text or a link
        none,     // nothing that can be sent
    };
    Case which = Case::none;
    std::string typeIdentifier;                    // for `file` only
    std::optional<std::string> filenameExtension;  // for `file` only: the type's preferred one

    static ClipboardItemKind file(std::string typeIdentifier,
                                  std::optional<std::string> filenameExtension);
    static ClipboardItemKind fileURL() { return {Case::fileURL, {}, {}}; }
    static ClipboardItemKind text() { return {Case::text, {}, {}}; }
    static ClipboardItemKind none() { return {Case::none, {}, {}}; }

    bool operator==(const ClipboardItemKind&) const = default;

    // The nine text renditions a pasteboard offers beside one another: text, plain text in UTF-8,
    // UTF-16 and external UTF-16, RTF, HTML, flat RTFD and UTF-8 tab-separated text.
    static const std::set<std::string, std::less<>>& textRenditions();

    // Judges an entry from the type identifiers it offers, in the order offered: a file of the
    // first data type (not text) with an extension, of the first image, or of the first text type
    // with an extension that is not a mere rendition; a file location; a file named by the
    // suggested name when no plain-text rendition is offered; text or a link; a file of the first
    // data type; a file of the first identifier the registry does not know; else none.
    static ClipboardItemKind classify(
        const std::vector<std::string>& offeredTypes,
        const std::optional<std::string>& suggestedName,
        const UniformTypeRegistry& types = UniformTypeRegistry::builtIn());
};

}  // namespace corvane::core
