// The diagram program: one JSON request with D2 text in, one JSON reply with the SVG out.
//
// The D2 compiler, layouts and SVG renderer run in one Node process per run (the text measurer,
// see measurer.hpp); everything that reaches the caller is decided here: how the request is
// read, which layout is kept, which icons are embedded, which colours apply, and every sentence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <chrono>

namespace corvane::files {
class ConfinedFolder;
}

namespace corvane::diagram {

inline constexpr std::size_t requestLimit = 1'048'576;
inline constexpr int deadlineSeconds = 20;
inline constexpr int svgPadding = 8;
inline constexpr double scoreCap = 2;
inline constexpr double fittingThreshold = 1.05;
// An icon larger than this is not embedded.
inline constexpr std::uint64_t iconLimit = 8 * 1024 * 1024;
// The imports the compiler may read from the deck folder.
inline constexpr std::size_t importCountLimit = 1024;
inline constexpr std::uint64_t importBytesLimit = 16 * 1024 * 1024;

struct Size {
    double width = 0;
    double height = 0;
};

struct Request {
    std::string source;
    std::string folder;
    // An SVG picture of the folder to prepare for conversion instead of a diagram to draw.
    std::string picture;
    std::map<std::string, std::string> colors;
    bool validateOnly = false;
    std::optional<Size> target;
};

struct Problem {
    std::int64_t line = 0;
    std::int64_t column = 0;
    std::string message;
};

struct Reply {
    std::string svg;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t smallestText = 0;
    std::string engine;
    std::string direction;
    std::vector<Problem> problems;
};

// Reads the request from `descriptor`: at most requestLimit + 1 bytes, so that a larger input
// is refused without reading the rest. Nullopt for a read error or a larger input.
std::optional<std::string> readRequestText(int descriptor);

// Decodes a request leniently: keys match in any letter case, unknown keys are ignored, missing
// or null keys keep their zero value, the last of repeated keys wins; a value of the wrong type
// refuses the whole request (nullopt).
std::optional<Request> decodeRequest(std::string_view text);

// The reply as one JSON line: keys in their order, empty ones left out, "<", ">" and "&" as
// they are.
std::string encodeReply(const Reply& reply);

// Go's %q of a text: double quotes, backslash escapes.
std::string quoted(std::string_view text);

// The time-out sentence for a deadline of `seconds`.
std::string timeoutMessage(int seconds);

// The layout engine a name selects ("dagre" for the empty name), or the problem sentence.
struct LayoutChoice {
    std::string engine;
    std::string error;
};
LayoutChoice layout(std::string_view name);

// The score of a padded picture of `width` × `height` for the target box.
double fit(std::int64_t width, std::int64_t height, double targetWidth, double targetHeight);

// A shape's icon as the compiler parsed it.
struct Icon {
    std::string scheme;
    std::string opaque;
    std::string host;
    std::string path;
    // The URL's text, as a web address is named in its problem.
    std::string text() const;
};

// Embeds an icon, a file of the deck folder or a data URL, as embeddable (pictures.hpp) prepares
// it for a drawing with its longest edge at `edge` pixels: the data URL's text after "data:", or
// the problem.
struct InlinedIcon {
    std::string opaque;
    std::optional<Problem> problem;
};
// `folder` null: no deck folder, every local icon fails.
InlinedIcon inlineIcon(const Icon& icon, const files::ConfinedFolder* folder, int edge);

// The media type of a file extension (".png"): /etc/mime.types, the exact extension first, then
// lower-cased, then the built-in image types. Empty when none.
std::string mediaType(std::string_view extension);

// The text with its ASCII letters in lower case.
std::string asciiLowerCased(std::string_view text);

// Lexical cleaning of a slash-separated path ("a//b/./c/.." → "a/b").
std::string cleanPath(std::string_view path);

// The theme overrides for the caller's colours as a JSON object text, or nullopt for none.
std::optional<std::string> overrides(const std::map<std::string, std::string>& colors);

// The problems of a compiler error text: its JSON list of positioned items, else the text as
// failureSentence says it.
std::vector<Problem> problems(std::string_view errorText);
// An error text of D2 as the user reads it: a panic of its layout ("panic: JavaScript error: …"
// when the layout's script threw) is said as a sentence that the layout failed, with D2's
// message after it; any other text is kept as it is.
std::string failureSentence(std::string_view errorText);

// The caller's deadline: a steady clock point; the test build may shorten it.
struct Deadline {
    std::chrono::steady_clock::time_point at;
    int seconds = deadlineSeconds;
    bool passed() const { return std::chrono::steady_clock::now() >= at; }
};

// The SVG picture a request names, read from its folder and written back as embeddable
// (pictures.hpp) prepares it, in the reply's "svg"; or its one problem.
Reply preparedPicture(const Request& request);

// Renders one request under the deadline; the reply holds the picture or its problems.
Reply render(const Request& request, const Deadline& deadline);

}  // namespace corvane::diagram
