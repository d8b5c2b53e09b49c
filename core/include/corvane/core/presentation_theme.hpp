// A presentation theme: a deck's colours, five text styles, margin and spacing, the slide layouts
// that decks may name, and the look of pictures that fill a slide. Two themes are built in; others
// are JSON files of format 1, read by `decode`, which checks what the record reading alone cannot.
//
// Also here what the system derives from a theme: its hash (which enters every deck revision),
// its warnings, the colour slots handed to the diagram tool, and the slide geometry in design
// units (the canvas of each aspect: 1920 × 1080, 1920 × 1440, 1080 × 1920).
//
// Texts compare by Unicode canonical equivalence, numbers by numeric equality.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvane/core/presentation_issue.hpp"
#include "corvane/platform/json.hpp"

namespace corvane::core {

enum class PresentationAspect;
struct PresentationSlide;

// A width and a height in design units.
struct PresentationArea {
    double width = 0;
    double height = 0;
    bool operator==(const PresentationArea&) const = default;
};

struct PresentationTheme {
    // Colours are "#" and six hexadecimal digits; the reader does not check them.
    struct Colors {
        std::string background;
        std::string text;
        std::string accent;
        std::string muted;
        std::string surface;
        bool operator==(const Colors&) const;
        static constexpr auto jsonFields() {
            using S = Colors;
            return std::tuple{json::field("background", &S::background),
                              json::field("text", &S::text), json::field("accent", &S::accent),
                              json::field("muted", &S::muted), json::field("surface", &S::surface)};
        }
    };

    struct Font {
        double size = 0;
        std::optional<std::string> weight;  // "bold", "semibold", "medium", "light"
        std::optional<std::string> design;  // one of fontDesigns
        bool operator==(const Font&) const;
        static constexpr auto jsonFields() {
            using S = Font;
            return std::tuple{json::field("size", &S::size), json::field("weight", &S::weight),
                              json::field("design", &S::design)};
        }
    };

    struct Fonts {
        Font title;
        Font body;
        Font caption;
        Font code;
        Font metric;
        bool operator==(const Fonts&) const = default;
        static constexpr auto jsonFields() {
            using S = Fonts;
            return std::tuple{json::field("title", &S::title), json::field("body", &S::body),
                              json::field("caption", &S::caption), json::field("code", &S::code),
                              json::field("metric", &S::metric)};
        }
    };

    // Where a layout shows a slide's picture: "background", "leading" or "trailing".
    struct Picture {
        std::string placement;
        std::optional<double> width;  // share of the content width beside the slots
        std::optional<std::string> scrim;
        std::optional<double> scrimOpacity;
        std::optional<std::string> text;
        bool operator==(const Picture&) const;
        static constexpr auto jsonFields() {
            using S = Picture;
            return std::tuple{json::field("placement", &S::placement),
                              json::field("width", &S::width), json::field("scrim", &S::scrim),
                              json::field("scrimOpacity", &S::scrimOpacity),
                              json::field("text", &S::text)};
        }
        static const std::array<std::string_view, 3> placements;
    };

    struct Layout {
        std::string arrangement;         // "center", "stack", "columns", "row", "grid", ...
        std::vector<std::string> slots;  // in order, e.g. "main", "left", "caption"
        std::optional<std::string> align;
        std::optional<std::vector<double>> weights;  // relative widths of "columns" slots
        std::optional<std::int64_t> columns;         // of a "grid"
        std::optional<Picture> image;
        bool operator==(const Layout&) const;
        static constexpr auto jsonFields() {
            using S = Layout;
            return std::tuple{json::field("arrangement", &S::arrangement),
                              json::field("slots", &S::slots),
                              json::field("align", &S::align),
                              json::field("weights", &S::weights),
                              json::field("columns", &S::columns),
                              json::field("image", &S::image)};
        }
    };

    // Scrim and text colour over pictures that fill a slide.
    struct Backdrop {
        std::string scrim;
        double scrimOpacity = 0;
        std::string text;
        bool operator==(const Backdrop&) const;
        static constexpr auto jsonFields() {
            using S = Backdrop;
            return std::tuple{json::field("scrim", &S::scrim),
                              json::field("scrimOpacity", &S::scrimOpacity),
                              json::field("text", &S::text)};
        }
        static const Backdrop standard;
    };

    static constexpr std::int64_t format = 1;
    static constexpr double minimumReadableSize = 24;
    static constexpr double minimumDiagramTextSize = 14;
    static const std::array<std::string_view, 4> fontDesigns;
    static constexpr std::string_view defaultLayout = "content";

    std::int64_t theme = format;
    std::string name;
    Colors colors;
    Fonts fonts;
    double margin = 0;
    double gap = 0;
    std::map<std::string, Layout> layouts;  // by layout name
    std::optional<Backdrop> backdrop;       // absent: Backdrop::standard

    bool operator==(const PresentationTheme& other) const;

    static constexpr auto jsonFields() {
        using S = PresentationTheme;
        return std::tuple{
            json::field("theme", &S::theme),     json::field("name", &S::name),
            json::field("colors", &S::colors),   json::field("fonts", &S::fonts),
            json::field("margin", &S::margin),   json::field("gap", &S::gap),
            json::field("layouts", &S::layouts), json::field("backdrop", &S::backdrop)};
    }

    // Reads a theme file. Throws json::DecodeError when the bytes are no theme record (a missing
    // member, a value of another type, a number beyond the double range), else
    // PresentationThemeError for the first failed check: the format, the "content" layout, empty
    // slot lists, picture placements. Layouts are checked in name order.
    static PresentationTheme decode(std::string_view bytes);

    // The built-in themes and their shared table of twelve layouts.
    static const PresentationTheme& technical();
    static const PresentationTheme& light();
    static const std::vector<PresentationTheme>& builtIns();
    static const std::map<std::string, Layout>& layoutTable();
    // The built-in theme of that exact name; `technical` for any other name or none.
    static const PresentationTheme& builtIn(std::optional<std::string_view> named);

    // SHA-256 of the compact JSON with sorted keys (the name's bytes when a number is not finite).
    std::string hash() const;
    // Warnings: text sizes below the readable size, then font designs outside fontDesigns.
    std::vector<PresentationIssue> issues() const;
    // The eighteen colour slots of the diagram tool ("n1"-"n7", "b1"-"b6", "aa2", "aa4", "aa5",
    // "ab4", "ab5").
    std::map<std::string, std::string> diagramColors() const;
    // The area below the title band that a slide's content may use; not bounded below.
    PresentationArea contentArea(PresentationAspect aspect) const;
    // The area of one block of the slide in that slot; at least 1 × 1.
    PresentationArea blockArea(const PresentationSlide& slide, std::string_view slot,
                               PresentationAspect aspect) const;

    // Mixes two colours, `amount` of the first: "#" and upper-case hexadecimal digits, or the
    // first colour unchanged when either colour cannot be read.
    static std::string mix(std::string_view first, std::string_view second, double amount);
};

// A theme file that reads as a record but fails a check; `what()` is the sentence for the user.
class PresentationThemeError : public std::runtime_error {
  public:
    enum class Kind {
        unsupportedFormat,
        emptyLayout,
        unknownPicturePlacement,
        missingDefaultLayout
    };

    static PresentationThemeError unsupportedFormat(std::int64_t format);
    static PresentationThemeError emptyLayout(std::string layout);
    static PresentationThemeError unknownPicturePlacement(std::string layout,
                                                          std::string placement);
    static PresentationThemeError missingDefaultLayout();

    Kind kind() const noexcept { return kind_; }
    std::int64_t format() const noexcept { return format_; }
    const std::string& layout() const noexcept { return layout_; }
    const std::string& placement() const noexcept { return placement_; }
    bool operator==(const PresentationThemeError& other) const {
        return kind_ == other.kind_ && format_ == other.format_ && layout_ == other.layout_ &&
               placement_ == other.placement_;
    }

  private:
    PresentationThemeError(Kind kind, std::int64_t format, std::string layout,
                           std::string placement, const std::string& message);
    Kind kind_;
    std::int64_t format_ = 0;
    std::string layout_;
    std::string placement_;
};

}  // namespace corvane::core
