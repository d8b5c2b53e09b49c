/*
 * Decides what a clipboard entry is sent as and under which file name. Classification walks a
 * fixed order of rules over the offered types, and the first match wins, so moving a rule changes
 * results. Naming reduces a suggestion to its last path piece, adds an extension where needed and
 * ends in the same cleaning step that callers can use alone. Questions about types go to the
 * registry passed in; the only thing kept between calls is a constant set of text types.
 */
#include "corvane/core/clipboard_upload_policy.hpp"

#include <algorithm>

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
    // Without the npos test, dot + 1 would wrap to 0 and the whole name would count as its
    // extension.
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

}  // namespace

// Each replacement puts one byte in place of at least one, so the cleaned name is never longer
// than the text and the reservation is enough.
std::string ClipboardUploadPolicy::uploadName(std::string_view text) {
    std::string name;
    name.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        const std::optional<char32_t> scalar = utf8::decodeNext(text, at);
        if (!scalar) {
            name += '_';
            // A failed decode costs one byte and gives one underscore, which keeps the loop moving
            // forward through malformed input.
            ++at;
        } else if (*scalar == '/' || *scalar == '\\' || utf8::isControlOrFormat(*scalar)) {
            name += '_';
        } else {
            name.append(text.substr(start, at - start));
        }
    }
    // A name that begins with a hyphen could be taken for an option by a command line tool.
    if (!name.empty() && name.front() == '-') name.front() = '_';

    if (name.size() > uploadNameMaximumBytes) {
        // Shortening keeps an extension of up to 32 bytes and cuts the stem. For a stem of 300
        // bytes with ".png", the suffix takes 4 bytes and leaves the stem a room of 251. A longer
        // extension is treated as part of the stem.
        const std::string_view extension = uploadNameExtension(name);
        std::string suffix;
        if (!extension.empty() && extension.size() <= uploadNameMaximumExtensionBytes)
            suffix = "." + std::string(extension);
        const std::string stem = name.substr(0, name.size() - suffix.size());
        const std::size_t room = uploadNameMaximumBytes - suffix.size();
        // The most whole characters of the stem that fit in the room left.
        std::size_t fewest = 0;
        // A character takes at least one byte, so the byte count is an upper bound for the number
        // of characters.
        std::size_t most = stem.size();
        while (fewest < most) {
            // Rounds up, so that setting fewest to middle always makes progress. Rounded down,
            // fewest 0 and most 1 would give middle 0 again and again.
            const std::size_t middle = fewest + (most - fewest + 1) / 2;
            if (unicode::firstCharacters(stem, middle).size() <= room)
                fewest = middle;
            else
                most = middle - 1;
        }
        name = unicode::firstCharacters(stem, fewest) + suffix;
    }
    // "." and ".." would mean folders rather than a file.
    if (name.empty() || name == "." || name == "..") return "Clipboard";
    return name;
}

std::string ClipboardUploadPolicy::fileName(const std::optional<std::string>& suggestedName,
                                            const std::optional<std::string>& typeIdentifier,
                                            const std::optional<std::string>& filenameExtension,
                                            const UniformTypeRegistry& types) {
    std::string base = "Clipboard";
    if (suggestedName) {
        // Finds the last piece between slashes that is not empty: "a/b/" gives "b", and "///"
        // gives nothing, so the default base stays.
        std::string_view last;
        std::string_view rest = *suggestedName;
        while (!rest.empty()) {
            const std::size_t slash = rest.find('/');
            const std::string_view piece = rest.substr(0, slash);
            if (!piece.empty()) last = piece;
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
        const std::string_view trimmed = unicode::trimmedWhiteSpace(last);
        if (!trimmed.empty()) base = std::string(trimmed);
    }
    if (filenameExtension && !filenameExtension->empty()) {
        const std::string_view current = uploadNameExtension(base);
        const std::optional<std::string> currentType =
            types.typeForExtension(current, uniform_types::data);
        const std::optional<std::string> declaredType =
            typeIdentifier ? types.knownIdentifier(*typeIdentifier) : std::nullopt;
        // The extension is left off when the name already has it, ignoring case, or has one whose
        // type conforms to the declared type. "photo.JPG" with "jpg" stays as it is, while "notes"
        // with "txt" becomes "notes.txt".
        const bool sameExtension =
            !current.empty() && unicode::canonicallyEqual(unicode::lowerCased(current),
                                                          unicode::lowerCased(*filenameExtension));
        const bool conformingType =
            currentType && declaredType && types.conforms(*currentType, *declaredType);
        if (!sameExtension && !conformingType) base += "." + *filenameExtension;
    }
    // Cleaning comes after the extension was added, so a slash in the extension is replaced too
    // and the length limit covers the full name.
    return uploadName(base);
}

ClipboardItemKind ClipboardItemKind::file(std::string typeIdentifier,
                                          std::optional<std::string> filenameExtension) {
    return {Case::file, std::move(typeIdentifier), std::move(filenameExtension)};
}

// These types do not make an entry a file by the text rule of classify. Otherwise copied rich
// text, offered as RTF or HTML beside plain text, would go out as a file instead of as text.
const std::set<std::string, std::less<>>& ClipboardItemKind::textRenditions() {
    namespace ut = uniform_types;
    static const std::set<std::string, std::less<>> renditions = {
        std::string(ut::text),
        std::string(ut::plainText),
        std::string(ut::utf8PlainText),
        std::string(ut::utf16PlainText),
        std::string(ut::utf16ExternalPlainText),
        std::string(ut::rtf),
        std::string(ut::html),
        std::string(ut::flatRTFD),
        std::string(ut::utf8TabSeparatedText)};
    return renditions;
}

ClipboardItemKind ClipboardItemKind::classify(const std::vector<std::string>& offeredTypes,
                                              const std::optional<std::string>& suggestedName,
                                              const UniformTypeRegistry& types) {
    namespace ut = uniform_types;
    // Keeps the order of the offer, so among types that meet the same rule the first one offered
    // is chosen.
    std::vector<std::string> known;
    for (const std::string& offered : offeredTypes) {
        if (std::optional<std::string> identifier = types.knownIdentifier(offered))
            known.push_back(std::move(*identifier));
    }
    std::vector<std::string> dataTypes;
    for (const std::string& type : known) {
        // URL types are left out here so that a copied link is not sent as a file of data; further
        // down it counts as text.
        if (types.conforms(type, ut::data) && !types.conforms(type, ut::url))
            dataTypes.push_back(type);
    }
    auto fileOf = [&](const std::string& type) {
        return file(type, types.preferredExtension(type));
    };
    auto anyKnown = [&](auto&& predicate) {
        return std::any_of(known.begin(), known.end(), predicate);
    };

    // Files first: data that is not text and has an extension, any image, then text with an
    // extension that is more than one of the renditions a pasteboard offers beside each other.
    for (const std::string& type : dataTypes) {
        if (!types.conforms(type, ut::text) && types.preferredExtension(type)) return fileOf(type);
    }
    // Goes through all known types, not just the data ones, so an image type without a preferred
    // extension is still found.
    for (const std::string& type : known) {
        if (types.conforms(type, ut::image)) return fileOf(type);
    }
    for (const std::string& type : dataTypes) {
        if (types.conforms(type, ut::text) && types.preferredExtension(type) &&
            !textRenditions().contains(type))
            return fileOf(type);
    }
    if (anyKnown([&](const std::string& type) { return types.conforms(type, ut::fileURL); }))
        return fileURL();
    // A named entry of data is a file, unless it offers plain text as such.
    const bool named = suggestedName && !unicode::trimmedWhiteSpace(*suggestedName).empty();
    const bool plainRendition = anyKnown([](const std::string& type) {
        return type == ut::utf8PlainText || type == ut::utf16PlainText ||
               type == ut::utf16ExternalPlainText;
    });
    if (named && !dataTypes.empty() && !plainRendition) return fileOf(dataTypes.front());
    if (anyKnown([&](const std::string& type) {
            return types.conforms(type, ut::plainText) || types.conforms(type, ut::url);
        }))
        return text();
    // What is left here is data without a name, or beside a plain rendition, that matched none of
    // the rules above.
    if (!dataTypes.empty()) return fileOf(dataTypes.front());
    // A type this registry does not know is still sent, as it was offered.
    for (const std::string& offered : offeredTypes) {
        if (!types.knownIdentifier(offered)) return file(offered, std::nullopt);
    }
    return none();
}

}  // namespace corvane::core
