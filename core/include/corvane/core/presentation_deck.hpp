// A presentation deck: one Markdown text ("deck.md") with front matter between two "---" lines,
// then slides separated by "---" lines, each with an optional first-line directive comment,
// content blocks and speaker notes. Parsing never fails: every problem of the text becomes a
// PresentationIssue and the rest is still read. Line numbers are 1-based, counted after CR LF
// pairs became LF.
//
// Also here: the deck-wide settings read from the front matter, the files a deck refers to, the
// identities that tell whether something changed, validation against a theme, assets and data
// files, and edits of deck text that touch only the lines concerned.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/core/presentation_data.hpp"
#include "corvane/core/presentation_issue.hpp"
#include "corvane/core/presentation_theme.hpp"
#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"

namespace corvane::core {

// The three slide shapes.
enum class PresentationAspect { wide, standard, portrait };

constexpr auto jsonEnumValues(PresentationAspect) {
    using A = PresentationAspect;
    return std::array{std::pair{A::wide, std::string_view("16:9")},
                      std::pair{A::standard, std::string_view("4:3")},
                      std::pair{A::portrait, std::string_view("9:16")}};
}

struct PresentationCanvas {
    double width = 0;
    double height = 0;
    bool operator==(const PresentationCanvas&) const = default;
};

double presentationAspectRatio(PresentationAspect aspect);         // width / height
PresentationCanvas presentationCanvas(PresentationAspect aspect);  // in points

// One piece of slide content, shown from its reveal step on.
struct PresentationBlock {
    struct Markdown {
        std::string text;
        bool operator==(const Markdown&) const = default;
    };
    struct Code {
        std::optional<std::string> language;  // the info word, lower-cased
        std::string text;
        bool operator==(const Code&) const = default;
    };
    // A typed block whose body cannot be used; kept so that it can be pointed at.
    struct Unsupported {
        std::string kind;  // the info word, lower-cased
        std::string text;  // the raw body
        bool operator==(const Unsupported&) const = default;
    };
    using Kind =
        std::variant<Markdown, Code, PresentationMetric, PresentationChart, PresentationTable,
                     PresentationDiagram, PresentationDrawing, Unsupported>;

    Kind kind;
    std::string slot = "main";
    std::int64_t step = 0;
    // The first text line of a markdown block, the opening fence line of a fenced block.
    std::int64_t line = 0;

    bool operator==(const PresentationBlock&) const = default;
};

struct PresentationSlide {
    static constexpr std::string_view defaultLayout = "content";

    std::string id;
    bool explicitID = false;
    std::optional<std::string> layout;  // as written, also when empty
    std::optional<std::string> image;   // absent when missing or empty
    std::optional<std::string> background;
    bool optional = false;
    std::optional<std::string> title;
    std::vector<PresentationBlock> blocks;
    std::string notes;
    std::string source;     // every line of the slide's piece, joined with line feeds
    std::int64_t line = 0;  // the first non-blank line (the directive line when there is one)

    bool operator==(const PresentationSlide&) const = default;

    // Reads one slide piece whose first line is deck line `line`; `index` is the 0-based position
    // the slide takes. Problems are appended to `issues`.
    static PresentationSlide parse(const std::vector<std::string_view>& lines, std::int64_t line,
                                   std::int64_t index, std::vector<PresentationIssue>& issues);
    // The id derived from a title: ASCII letters and digits kept, every run of anything else one
    // "-", no "-" at either end, at most 64 characters.
    static std::string slug(std::string_view title);
    // Whether a path stays inside the deck folder: not empty, no "://", not absolute, no "..".
    static bool isInsideDeck(std::string_view path);
    // Whether a path may name a deck file: as isInsideDeck, but ".." parts pass.
    static bool isDeckPath(std::string_view path);
    // What the pictures of a Markdown text name, in text order, repeats kept: the first word
    // inside the parentheses after "![…]", possibly empty.
    static std::vector<std::string> pictureTargets(std::string_view markdown);
    // The deck paths among them (isDeckPath).
    static std::vector<std::string> imagePaths(std::string_view markdown);

    // One more than the largest block step; 1 without blocks.
    std::int64_t steps() const;
    // `layout` when set (even empty), else "content".
    std::string layoutName() const;
    // The files this slide refers to, in order, repeats kept.
    std::vector<std::string> assetReferences() const;
    // Covers the slide's text, the theme, the aspect and the digests of its files, not its place.
    std::string renderIdentity(std::string_view themeHash,
                               const std::map<std::string, std::string>& assets,
                               PresentationAspect aspect) const;
};

// What the show steps through for one revision.
// The outline of a deck revision that a show follows: each slide's id, its number of reveal
// steps and whether it lies off the main line. Ids compare canonically; a lookup finds the first
// slide with the id.
struct PresentationRoute {
    struct Slide {
        std::string id;
        std::int64_t steps = 1;
        bool optional = false;
        bool operator==(const Slide& other) const;
        static constexpr auto jsonFields() {
            using S = Slide;
            return std::tuple{json::field("id", &S::id), json::field("steps", &S::steps),
                              json::field("optional", &S::optional, json::defaulted)};
        }
    };
    std::string revision;
    std::vector<Slide> slides;
    bool operator==(const PresentationRoute& other) const;
    // The index of the first slide with the id.
    std::optional<std::size_t> indexOf(std::string_view id) const;
    const Slide* find(std::string_view id) const;
    static constexpr auto jsonFields() {
        using S = PresentationRoute;
        return std::tuple{json::field("revision", &S::revision), json::field("slides", &S::slides)};
    }
};

struct PresentationDrawingEntry {
    std::string slideID;
    PresentationDrawing drawing;
    std::int64_t line = 0;  // the deck line of the drawing's first source line
    std::string slot;
    bool operator==(const PresentationDrawingEntry&) const = default;
};

// The front matter's pairs and the number of lines from its opening to its closing "---".
struct PresentationFrontMatter {
    std::map<std::string, std::string> pairs;
    std::size_t end = 0;
};

// A run of body lines between separators, with the deck line of its first line.
struct PresentationPiece {
    std::vector<std::string_view> lines;
    std::int64_t line = 1;
};

struct PresentationDeck {
    static constexpr std::int64_t format = 1;
    static const std::set<std::string, std::less<>>& frontMatterKeys();
    static const std::set<std::string, std::less<>>& directiveKeys();
    static const std::set<std::string, std::less<>>& typedBlocks();

    std::map<std::string, std::string> frontMatter;  // keys lower-cased
    std::vector<PresentationSlide> slides;
    std::vector<PresentationIssue> issues;

    bool operator==(const PresentationDeck&) const = default;

    static PresentationDeck parse(std::string_view text);
    // Whether the text starts with front matter holding the key "deck"; lines split at LF only.
    static bool isDeck(std::string_view text);
    // "key: value" with the key trimmed and lower-cased, the value trimmed and unquoted.
    static std::optional<std::pair<std::string, std::string>> pair(std::string_view line);
    // The run of backticks or tildes that a trimmed line opens a fence with ("```", "~~~" ...).
    static std::optional<std::string_view> fenceMarker(std::string_view trimmedLine);
    static std::optional<PresentationFrontMatter> frontMatterLines(
        const std::vector<std::string_view>& lines);
    static std::vector<PresentationPiece> split(const std::vector<std::string_view>& bodyLines,
                                                std::int64_t offset);

    // Settings read from the front matter.
    std::optional<std::string> title() const;
    std::optional<std::string> theme() const;
    PresentationAspect aspect() const;
    std::optional<std::int64_t> duration() const;  // whole minutes
    std::vector<double> cues() const;              // seconds from the start, ascending

    // Files and identities.
    std::set<std::string> assetReferences() const;
    std::vector<std::string> vectorPictures() const;
    // The files the deck's charts and tables read their data from.
    std::set<std::string> dataFiles() const;
    std::vector<PresentationDrawingEntry> drawings() const;
    PresentationRoute route(std::string_view revision) const;
    static std::string revision(std::string_view text, std::string_view themeHash,
                                const std::map<std::string, std::string>& assets,
                                const std::set<std::string>& references);

    // Checks against the theme in use and the deck folder's files (keys of `assets`), after the
    // deck's own issues.
    std::vector<PresentationIssue> validate(const PresentationTheme& theme,
                                            const std::map<std::string, std::string>& assets) const;
    // Checks the data of charts and tables; `read` gives a file's bytes, or nothing. A value of a
    // plotted column counts as a number when the whole text is a decimal number: an optional
    // sign, digits with an optional fraction, an optional exponent ("12", "-0.5", "1e3", ".5");
    // "inf", "nan" and hexadecimal forms do not.
    using DataReader = std::function<std::optional<Bytes>(const std::string& path)>;
    std::vector<PresentationIssue> validateData(const DataReader& read) const;

    // Edits of deck text. Each returns the new text with "\n" line endings, or nothing when the
    // edit cannot be made safely.
    static std::optional<std::string> settingTheme(std::string_view name, std::string_view text);
    static std::optional<std::string> reordering(std::string_view text,
                                                 const std::vector<std::string>& ids);
    static std::optional<std::string> removing(std::string_view id, std::string_view text);
    static std::optional<std::string> settingNotes(std::string_view notes, std::string_view id,
                                                   std::string_view text);
    static std::optional<std::string> settingChartStyle(PresentationChart::Style style,
                                                        std::int64_t atLine, std::string_view text);
};

}  // namespace corvane::core
