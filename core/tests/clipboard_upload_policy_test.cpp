/*
 * Checks how free text becomes an upload file name, and how the types a clipboard item offers
 * decide whether it counts as text, a file location, a file of one type or nothing. Both tests run
 * tables: a row holds the inputs with the exact expected result, and a loop passes each row to
 * ClipboardUploadPolicy or ClipboardItemKind, so a changed rule shows up as the rows it breaks.
 * Produced names must also pass UploadFile::validName, which ties the naming rules to the check on
 * upload files. The tests share no state.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/clipboard_upload_policy.hpp"
#include "corvane/core/upload_records.hpp"

namespace corvane::core {
namespace {

// `count` copies of `letter` followed by `tail`.
std::string repeatedThen(std::size_t count, char letter, std::string_view tail = {}) {
    // Parentheses select the constructor that repeats a letter; with braces the two arguments
    // would be read as a list of single characters.
    std::string text(count, letter);
    text.append(tail);
    return text;
}

TEST(ClipboardUploadPolicy, UploadNameMakesEveryTextASafeName) {
    std::string accented;
    // 200 characters of 3 bytes make 600 bytes, far over the limit. Beside ".mov" 251 of 255 bytes
    // are left: 83 characters take 249, and an 84th would need 252.
    for (int i = 0; i < 200; ++i)
        accented += "e\xCC\x81";  // one character of three bytes
    struct Case {
        std::string text;
        std::string name;
    };
    // The limit is 255 bytes: a name of 255 stays, one of 256 loses a byte, and 296 letters plus
    // ".txt" keep 251 letters so that the extension survives. A replaced character gives one
    // underscore however many bytes it had, and only the first of two leading dashes is replaced.
    // Empty text and the two dot names fall back to "Clipboard".
    const std::vector<Case> cases = {
        {"--x", "_-x"},
        {"a/b\\c", "a_b_c"},
        {"", "Clipboard"},
        {".", "Clipboard"},
        {"..", "Clipboard"},
        {"tab\there", "tab_here"},
        {"zero\xE2\x80\x8Bwidth", "zero_width"},
        {"bad\xFFutf8", "bad_utf8"},
        {"report.pdf", "report.pdf"},
        {repeatedThen(296, 'a', ".txt"), repeatedThen(251, 'a', ".txt")},
        {std::string(255, 'a'), std::string(255, 'a')},
        {std::string(256, 'a'), std::string(255, 'a')},
        // An extension over 32 bytes is cut like the rest of the name.
        {repeatedThen(250, 'a', ".") + std::string(40, 'x'),
         repeatedThen(250, 'a', ".") + std::string(4, 'x')},
        // Whole characters only: 83 characters of 3 bytes fit before ".mov".
        {accented + ".mov", accented.substr(0, 83 * 3) + ".mov"},
    };
    for (const Case& c : cases) {
        const std::string name = ClipboardUploadPolicy::uploadName(c.text);
        EXPECT_EQ(name, c.name) << c.text;
        EXPECT_TRUE(UploadFile::validName(name)) << c.text;
    }
}

TEST(ClipboardUploadPolicy, FileNamesAndKindsFollowTheOfferedTypes) {
    namespace ut = uniform_types;
    using Text = std::optional<std::string>;
    const Text none;
    // An empty value stays a present optional, which is a different input from none. The "report"
    // row passes such an empty extension and expects no dot to be added.
    auto text = [](std::string_view value) { return Text(std::string(value)); };
    struct NameCase {
        Text suggested;
        Text type;
        Text extension;
        std::string name;
    };
    // Only the last path component counts: "c.txt/" gives "c.txt", and "//" leaves no name, so the
    // fallback takes the extension. The extension is appended unless the name's own one fits the
    // declared type: "photo.png" declared as JPEG becomes "photo.png.jpeg". The leading dot of
    // ".profile" does not start an extension. The last row's literal is split because the hex
    // escape would otherwise swallow the "e" of "evil".
    const std::vector<NameCase> names = {
        {none, none, none, "Clipboard"},
        {text("   "), text(ut::png), text("png"), "Clipboard.png"},
        {text("a/b/c.txt"), none, none, "c.txt"},
        {text("c.txt/"), none, none, "c.txt"},
        {text("//"), none, text("txt"), "Clipboard.txt"},
        {text("notes.TXT"), text(ut::plainText), text("txt"), "notes.TXT"},
        // The name's own extension names a type that conforms to the declared one.
        {text("photo.jpeg"), text(ut::jpeg), text("jpg"), "photo.jpeg"},
        {text("photo.JPG"), text("PUBLIC.JPEG"), text("jpeg"), "photo.JPG"},
        {text("photo.png"), text(ut::jpeg), text("jpeg"), "photo.png.jpeg"},
        {text("photo.jpeg"), text("com.example.unknown"), text("jpg"), "photo.jpeg.jpg"},
        {text("archive.tar"), text(ut::gzip), text("gz"), "archive.tar.gz"},
        {text("report"), text(ut::data), text(""), "report"},
        {text(".profile"), text(ut::plainText), text("txt"), ".profile.txt"},
        {text("  -dash.c \n"), text(ut::cSource), text("c"), "_dash.c"},
        {text("x/\x01"
              "evil"),
         none, none, "_evil"},
    };
    for (const NameCase& c : names) {
        const std::string name = ClipboardUploadPolicy::fileName(c.suggested, c.type, c.extension);
        EXPECT_EQ(name, c.name) << c.suggested.value_or("(none)");
        EXPECT_TRUE(UploadFile::validName(name)) << name;
    }

    const auto file = [](std::string_view type, Text extension) {
        return ClipboardItemKind::file(std::string(type), std::move(extension));
    };
    struct KindCase {
        std::vector<std::string> offered;
        Text suggested;
        ClipboardItemKind kind;
    };
    // Keeps the listed order, which is part of the input: of "com.example.a" and "com.example.b"
    // the first is chosen.
    auto types = [](std::initializer_list<std::string_view> list) {
        return std::vector<std::string>(list.begin(), list.end());
    };
    // A suggested name can change the kind: plain text named "notes" becomes a file, while a name
    // of blanks only leaves it text. Types match regardless of case, and "PUBLIC.JPEG" comes back
    // in the constant's spelling.
    const std::vector<KindCase> kinds = {
        {{}, none, ClipboardItemKind::none()},
        {types({"public.item"}), text("a"), ClipboardItemKind::none()},
        {types({"com.example.a", "com.example.b"}), none, file("com.example.a", none)},
        // Rule 1: a data type that is not text and has an extension, before a file location.
        {types({ut::fileURL, ut::png}), none, file(ut::png, text("png"))},
        {types({ut::utf8PlainText, ut::png, ut::jpeg}), none, file(ut::png, text("png"))},
        {types({"PUBLIC.JPEG"}), none, file(ut::jpeg, text("jpeg"))},
        // Rule 2: an image without an extension.
        {types({ut::flatRTFD, ut::image}), none, file(ut::image, none)},
        // Rule 3: text with an extension that is not a mere rendition.
        {types({ut::utf8PlainText, ut::commaSeparatedText}), text("t.csv"),
         file(ut::commaSeparatedText, text("csv"))},
        {types({ut::plainText, ut::cSource}), none, file(ut::cSource, text("c"))},
        {types({ut::fileURL, ut::url}), none, ClipboardItemKind::fileURL()},
        // Rule 5 is barred by an exact plain-text rendition, so rule 6 gives text.
        {types({ut::utf8PlainText}), text("notes.txt"), ClipboardItemKind::text()},
        {types({ut::rtf, ut::flatRTFD, ut::utf16PlainText}), text("x"), ClipboardItemKind::text()},
        {types({ut::plainText}), text("notes"), file(ut::plainText, text("txt"))},
        {types({ut::plainText}), text(" \n "), ClipboardItemKind::text()},
        {types({ut::html}), text("page"), file(ut::html, text("html"))},
        {types({ut::url}), text("link"), ClipboardItemKind::text()},
        {types({"com.example.x", ut::utf8PlainText}), none, ClipboardItemKind::text()},
        // Rule 7: the first data type, with no extension to give.
        {types({ut::flatRTFD, ut::rtf}), none, file(ut::flatRTFD, none)},
        {types({ut::url, "com.example.x"}), none, ClipboardItemKind::text()},
    };
    for (const KindCase& c : kinds) {
        // The rows have no names, so the joined types identify a failing one.
        std::string offered;
        for (const std::string& type : c.offered)
            offered += type + " ";
        EXPECT_EQ(ClipboardItemKind::classify(c.offered, c.suggested), c.kind) << offered;
    }
    // Pins the size of the set, so adding or dropping a rendition must be a deliberate change here
    // too.
    EXPECT_EQ(ClipboardItemKind::textRenditions().size(), 9u);
    // Equality has to include the extension; otherwise the rows above could not tell a file with
    // one from a file without.
    EXPECT_NE(file(ut::png, none), file(ut::png, text("png")));
}

}  // namespace
}  // namespace corvane::core
