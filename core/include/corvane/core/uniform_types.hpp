// Uniform type identifiers, the reverse-DNS names ("public.jpeg") by which a phone's clipboard
// entries say what they hold, and the registry that answers questions about them.
//
// This system has no type registry of its own, so `UniformTypeRegistry::builtIn()` is a fixed
// table of the types the clipboard rules need (see uniform_types.cpp). Each row has an
// identifier, the types it conforms to directly, and its filename extensions, the first being
// the preferred one. Identifiers and extensions match ignoring ASCII letter case, as the phone's
// registry matches them; conformance is reflexive and follows the rows' parents transitively. An
// extension names the first row listing it among the types that conform to the asked supertype.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::core {

// The identifiers the clipboard rules name.
namespace uniform_types {
inline constexpr std::string_view item = "public.item";
inline constexpr std::string_view content = "public.content";
inline constexpr std::string_view compositeContent = "public.composite-content";
inline constexpr std::string_view data = "public.data";
inline constexpr std::string_view text = "public.text";
inline constexpr std::string_view plainText = "public.plain-text";
inline constexpr std::string_view utf8PlainText = "public.utf8-plain-text";
inline constexpr std::string_view utf16PlainText = "public.utf16-plain-text";
inline constexpr std::string_view utf16ExternalPlainText = "public.utf16-external-plain-text";
inline constexpr std::string_view rtf = "public.rtf";
inline constexpr std::string_view html = "public.html";
inline constexpr std::string_view flatRTFD = "com.apple.flat-rtfd";
inline constexpr std::string_view delimitedText = "public.delimited-values-text";
inline constexpr std::string_view commaSeparatedText = "public.comma-separated-values-text";
inline constexpr std::string_view tabSeparatedText = "public.tab-separated-values-text";
inline constexpr std::string_view utf8TabSeparatedText = "public.utf8-tab-separated-values-text";
inline constexpr std::string_view sourceCode = "public.source-code";
inline constexpr std::string_view cSource = "public.c-source";
inline constexpr std::string_view url = "public.url";
inline constexpr std::string_view fileURL = "public.file-url";
inline constexpr std::string_view image = "public.image";
inline constexpr std::string_view jpeg = "public.jpeg";
inline constexpr std::string_view png = "public.png";
inline constexpr std::string_view archive = "public.archive";
inline constexpr std::string_view gzip = "org.gnu.gnu-zip-archive";
inline constexpr std::string_view tarArchive = "public.tar-archive";
}  // namespace uniform_types

// The four questions the clipboard rules ask of a type registry.
class UniformTypeRegistry {
  public:
    virtual ~UniformTypeRegistry() = default;

    // The registry's own spelling of a type it knows; nullopt for an identifier it does not.
    virtual std::optional<std::string> knownIdentifier(std::string_view identifier) const = 0;
    // Whether the known type `identifier` is `supertype` or conforms to it; false for unknown
    // identifiers.
    virtual bool conforms(std::string_view identifier, std::string_view supertype) const = 0;
    // The type's preferred filename extension, without a dot; nullopt when it has none or is
    // unknown.
    virtual std::optional<std::string> preferredExtension(std::string_view identifier) const = 0;
    // The identifier of the type that the filename extension (without a dot) names among the
    // types conforming to `supertype`; nullopt when the extension is empty or names none.
    virtual std::optional<std::string> typeForExtension(std::string_view extension,
                                                        std::string_view supertype) const = 0;

    // The fixed table described above.
    static const UniformTypeRegistry& builtIn();
};

}  // namespace corvane::core
