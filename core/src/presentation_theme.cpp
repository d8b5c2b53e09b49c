/*
 * Builds, checks and compares presentation themes, and works out how much room a theme leaves for
 * a slide's blocks. A theme comes either from JSON bytes, where structural faults throw an error
 * with a localized message, or from the built-in tables, which are created once and shared. Softer
 * problems, such as small text or an unknown font design, do not stop decoding and are collected
 * separately as warnings. The area calculations read the same layouts, fonts, margin and gap, and
 * tolerate themes that were not decoded, for instance ones without a default layout.
 */
#include "corvane/core/presentation_theme.hpp"

#include <cmath>
#include <limits>

#include "corvane/core/presentation_deck.hpp"
#include "corvane/core/sentences.hpp"
#include "corvane/core/sha256_hex.hpp"
#include "corvane/platform/localization.hpp"
#include "names.hpp"

namespace corvane::core {
namespace {

// Two absent values are equal, an absent and a present one are not. NaN differs even from itself,
// so a theme holding one here is unequal to its own copy.
bool sameNumber(const std::optional<double>& a, const std::optional<double>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || *a == *b;
}

bool sameNumbers(const std::optional<std::vector<double>>& a,
                 const std::optional<std::vector<double>>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || *a == *b;
}

// Leaves weights, columns and image as the type sets them; layoutTable fills them in afterwards
// for the layouts that need them.
PresentationTheme::Layout themeLayout(std::string arrangement, std::vector<std::string> slots,
                                      std::string align) {
    PresentationTheme::Layout layout;
    layout.arrangement = std::move(arrangement);
    layout.slots = std::move(slots);
    layout.align = std::move(align);
    return layout;
}

PresentationTheme::Font themeFont(double size, std::optional<std::string> weight,
                                  std::optional<std::string> design) {
    return {size, std::move(weight), std::move(design)};
}

// The built-in themes differ only in name, colors and the weight of the title and metric fonts;
// sizes, spacing, layouts and backdrop are common to them. The strong weight is used twice, so it
// is copied and not moved.
PresentationTheme builtInTheme(std::string name, PresentationTheme::Colors colors,
                               std::string strongWeight) {
    PresentationTheme theme;
    theme.theme = PresentationTheme::format;
    theme.name = std::move(name);
    theme.colors = std::move(colors);
    theme.fonts.title = themeFont(72, strongWeight, std::nullopt);
    theme.fonts.body = themeFont(40, std::nullopt, std::nullopt);
    theme.fonts.caption = themeFont(28, std::nullopt, std::nullopt);
    theme.fonts.code = themeFont(30, std::nullopt, "monospaced");
    theme.fonts.metric = themeFont(140, strongWeight, "rounded");
    theme.margin = 96;
    theme.gap = 40;
    theme.layouts = PresentationTheme::layoutTable();
    theme.backdrop = PresentationTheme::Backdrop::standard;
    return theme;
}

// A font size as a whole number for a sentence: the fraction dropped, held to the 64-bit range.
std::int64_t wholeSize(double size) {
    // These checks come before the cast because converting NaN or an out-of-range double to an
    // integer is undefined behaviour.
    if (std::isnan(size)) return 0;
    if (size <= static_cast<double>(std::numeric_limits<std::int64_t>::min()))
        return std::numeric_limits<std::int64_t>::min();
    // The 64-bit maximum rounds up to 2^63 as a double, which no longer fits, so equality has to
    // be caught as well.
    if (size >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(size);
}

PresentationIssue themeWarning(std::string code, std::string message) {
    PresentationIssue issue;
    issue.severity = PresentationIssue::Severity::warning;
    issue.code = std::move(code);
    issue.message = std::move(message);
    return issue;
}

// Used for the lists of allowed values in messages, for example "background, leading, trailing".
std::string joinedWords(const auto& words) {
    std::string joined;
    for (std::string_view word : words) {
        if (!joined.empty()) joined += ", ";
        joined += word;
    }
    return joined;
}

}  // namespace

// Decoding rejects a placement outside this list. In blockArea, "leading" and "trailing" take part
// of the width, while "background" takes none.
const std::array<std::string_view, 3> PresentationTheme::Picture::placements = {
    "background", "leading", "trailing"};
// A design outside this list only earns a warning from issues; decoding accepts it.
const std::array<std::string_view, 4> PresentationTheme::fontDesigns = {"default", "serif",
                                                                        "rounded", "monospaced"};
// The same scrim, opacity and text color as the picture of the "background" layout in layoutTable;
// change them together if they are to stay alike.
const PresentationTheme::Backdrop PresentationTheme::Backdrop::standard = {"#000000", 0.45,
                                                                           "#FFFFFF"};

bool PresentationTheme::Colors::operator==(const Colors& other) const {
    return sameText(background, other.background) && sameText(text, other.text) &&
           sameText(accent, other.accent) && sameText(muted, other.muted) &&
           sameText(surface, other.surface);
}

bool PresentationTheme::Font::operator==(const Font& other) const {
    return size == other.size && sameText(weight, other.weight) && sameText(design, other.design);
}

bool PresentationTheme::Picture::operator==(const Picture& other) const {
    return sameText(placement, other.placement) && sameNumber(width, other.width) &&
           sameText(scrim, other.scrim) && sameNumber(scrimOpacity, other.scrimOpacity) &&
           sameText(text, other.text);
}

// Compares what is written, not its effect: absent weights and weights of 1 and 1 are unequal,
// although a two-slot "columns" layout gets the same widths from both.
bool PresentationTheme::Layout::operator==(const Layout& other) const {
    return sameText(arrangement, other.arrangement) && sameText(slots, other.slots) &&
           sameText(align, other.align) && sameNumbers(weights, other.weights) &&
           columns == other.columns && image == other.image;
}

bool PresentationTheme::Backdrop::operator==(const Backdrop& other) const {
    return sameText(scrim, other.scrim) && scrimOpacity == other.scrimOpacity &&
           sameText(text, other.text);
}

bool PresentationTheme::operator==(const PresentationTheme& other) const {
    if (theme != other.theme || !sameText(name, other.name) || colors != other.colors ||
        fonts != other.fonts || margin != other.margin || gap != other.gap ||
        backdrop != other.backdrop || layouts.size() != other.layouts.size())
        return false;
    // The sizes were found equal above, so the second iterator cannot run past its end. Both maps
    // iterate in key order, which pairs up matching names.
    for (auto a = layouts.begin(), b = other.layouts.begin(); a != layouts.end(); ++a, ++b) {
        if (!sameText(a->first, b->first) || a->second != b->second) return false;
    }
    return true;
}

// Throws at the first failed check, in the order format, default layout, empty slots, picture
// placement. The slots of all layouts are checked before any placement, so a theme with a bad
// placement in "a" and no slots in "b" reports "b".
PresentationTheme PresentationTheme::decode(std::string_view bytes) {
    PresentationTheme theme = json::decode<PresentationTheme>(bytes);
    // Comes after the whole decode, so bytes of another format reach this error only if they
    // decode as a theme at all.
    if (theme.theme != format) throw PresentationThemeError::unsupportedFormat(theme.theme);
    // Slides that name an unknown layout fall back on this one in blockArea.
    if (!theme.layouts.contains(std::string(defaultLayout)))
        throw PresentationThemeError::missingDefaultLayout();
    for (const auto& [name, layout] : theme.layouts) {
        if (layout.slots.empty()) throw PresentationThemeError::emptyLayout(name);
    }
    for (const auto& [name, layout] : theme.layouts) {
        // A picture is optional; a layout without one has no placement to check.
        if (!layout.image) continue;
        bool known = false;
        for (std::string_view placement : Picture::placements)
            known = known || layout.image->placement == placement;
        if (!known)
            throw PresentationThemeError::unknownPicturePlacement(name, layout.image->placement);
    }
    return theme;
}

// Built on the first call; each built-in theme receives its own copy, so changing a theme leaves
// the table as it was.
const std::map<std::string, PresentationTheme::Layout>& PresentationTheme::layoutTable() {
    static const std::map<std::string, Layout> table = [] {
        std::map<std::string, Layout> layouts;
        layouts["title"] = themeLayout("center", {"main"}, "center");
        layouts["section"] = themeLayout("center", {"main"}, "center");
        layouts["content"] = themeLayout("stack", {"main"}, "leading");
        layouts["image"] = themeLayout("stack", {"main", "caption"}, "center");
        layouts["comparison"] = themeLayout("columns", {"left", "right"}, "leading");
        // Equal weights split the width evenly between the two slots.
        layouts["comparison"].weights = std::vector<double>{1, 1};
        layouts["metrics"] = themeLayout("row", {"main"}, "center");
        layouts["grid"] = themeLayout("grid", {"main"}, "leading");
        layouts["grid"].columns = 2;
        layouts["chart"] = themeLayout("stack", {"main", "caption"}, "leading");
        layouts["code"] = themeLayout("columns", {"main", "explanation"}, "leading");
        // With these weights "main" gets three fifths of the width left after the gap and
        // "explanation" two fifths.
        layouts["code"].weights = std::vector<double>{3, 2};
        layouts["background"] = themeLayout("center", {"main"}, "center");
        // No width is given, since a background picture takes no share from the text.
        layouts["background"].image =
            Picture{"background", std::nullopt, "#000000", 0.45, "#FFFFFF"};
        layouts["image-left"] = themeLayout("center", {"main"}, "leading");
        // Half the width goes to the picture and blockArea gives the slots the other half.
        layouts["image-left"].image =
            Picture{"leading", 0.5, std::nullopt, std::nullopt, std::nullopt};
        layouts["image-right"] = themeLayout("center", {"main"}, "leading");
        layouts["image-right"].image =
            Picture{"trailing", 0.5, std::nullopt, std::nullopt, std::nullopt};
        return layouts;
    }();
    return table;
}

const PresentationTheme& PresentationTheme::technical() {
    static const PresentationTheme theme =
        builtInTheme("technical", {"#0D1117", "#E6EDF3", "#4AA3FF", "#8B949E", "#161B22"}, "bold");
    return theme;
}

const PresentationTheme& PresentationTheme::light() {
    static const PresentationTheme theme =
        builtInTheme("light", {"#FFFFFF", "#1D1D1F", "#0071E3", "#6E6E73", "#F5F5F7"}, "semibold");
    return theme;
}

const std::vector<PresentationTheme>& PresentationTheme::builtIns() {
    static const std::vector<PresentationTheme> themes = {technical(), light()};
    return themes;
}

// An absent or unknown name gives the technical theme. The reference stays valid for the program's
// life, but a named match refers to the copy inside builtIns, so compare themes by value and not
// by address.
const PresentationTheme& PresentationTheme::builtIn(std::optional<std::string_view> named) {
    if (named) {
        for (const PresentationTheme& theme : builtIns()) {
            if (theme.name == *named) return theme;
        }
    }
    return technical();
}

// Sorted keys make the hash independent of the order in which members are written; altering the
// encoding options would alter the hashes. If encoding fails, only the name is hashed, so themes
// that share a name then share a hash.
std::string PresentationTheme::hash() const {
    try {
        return SHA256Hex::text(json::encode(*this, {.sortKeys = true, .escapeSlash = true}));
    } catch (const json::EncodeError&) {
        return SHA256Hex::text(name);
    }
}

// Lists all small-text warnings before the font-design ones, and one font can earn both. An empty
// result means that neither check found anything.
std::vector<PresentationIssue> PresentationTheme::issues() const {
    std::vector<PresentationIssue> found;
    // Title and metric are left out, so their size is never reported here.
    const std::array<std::pair<std::string_view, const Font*>, 3> readable = {
        {{"body", &fonts.body}, {"caption", &fonts.caption}, {"code", &fonts.code}}};
    for (const auto& [fontName, font] : readable) {
        // A size exactly at the minimum passes. The message drops fractions, so a size of 17.9 is
        // shown as 17.
        if (font->size < minimumReadableSize) {
            found.push_back(themeWarning(
                "small-text",
                localized(sentences::table, sentences::themeTextTooSmall, name, fontName,
                          wholeSize(font->size), static_cast<std::int64_t>(minimumReadableSize))));
        }
    }
    const std::array<std::pair<std::string_view, const Font*>, 5> all = {
        {{"title", &fonts.title},
         {"body", &fonts.body},
         {"caption", &fonts.caption},
         {"code", &fonts.code},
         {"metric", &fonts.metric}}};
    for (const auto& [fontName, font] : all) {
        // No design named means nothing to look up, so there is no warning.
        if (!font->design) continue;
        bool known = false;
        for (std::string_view design : fontDesigns)
            known = known || *font->design == design;
        if (known) continue;
        found.push_back(themeWarning(
            "font-fallback", localized(sentences::table, sentences::themeDesignUnknown, name,
                                       *font->design, fontName, joinedWords(fontDesigns))));
    }
    return found;
}

// All values come from the text, muted, accent and background colors, directly or mixed with the
// background, so a diagram follows the theme; the surface color plays no part.
std::map<std::string, std::string> PresentationTheme::diagramColors() const {
    auto faded = [&](double amount) { return mix(colors.accent, colors.background, amount); };
    return {
        {"n1", colors.text},
        {"n2", colors.text},
        {"n3", colors.muted},
        {"n4", mix(colors.muted, colors.background, 0.6)},
        {"n5", mix(colors.muted, colors.background, 0.35)},
        {"n6", mix(colors.text, colors.background, 0.08)},
        {"n7", colors.background},
        {"b1", colors.accent},
        {"b2", colors.accent},
        {"b3", faded(0.45)},
        {"b4", faded(0.22)},
        {"b5", faded(0.14)},
        {"b6", faded(0.08)},
        {"aa2", colors.accent},
        {"aa4", faded(0.14)},
        {"aa5", faded(0.08)},
        {"ab4", faded(0.14)},
        {"ab5", faded(0.08)},
    };
}

// Always sets aside the title's height, whether or not a slide has a title. With a built-in theme
// the margins take 192 each way and the title 72 * 1.25 + 40 = 130, so a canvas of 1920 by 1080
// would leave 1728 by 758. Unlike blockArea, this result has no lower limit.
PresentationArea PresentationTheme::contentArea(PresentationAspect aspect) const {
    const PresentationCanvas canvas = presentationCanvas(aspect);
    return {canvas.width - 2 * margin,
            canvas.height - 2 * margin - (fonts.title.size * 1.25 + gap)};
}

// Width is narrowed first by a side picture, then by the slot's share of the columns; height loses
// the title and caption where the slide has them. A slide whose layout is unknown uses the default
// one, and if that is absent too, the full width between the margins.
PresentationArea PresentationTheme::blockArea(const PresentationSlide& slide, std::string_view slot,
                                              PresentationAspect aspect) const {
    const PresentationCanvas canvas = presentationCanvas(aspect);
    const Layout* layout = nullptr;
    if (auto found = layouts.find(slide.layoutName()); found != layouts.end()) {
        layout = &found->second;
    } else if (auto fallback = layouts.find(std::string(defaultLayout));
               fallback != layouts.end()) {
        layout = &fallback->second;
    }
    double width = canvas.width - 2 * margin;
    if (layout) {
        if (layout->image &&
            (layout->image->placement == "leading" || layout->image->placement == "trailing")) {
            // The picture's share is held between 0.2 and 0.8 so that text and picture both keep
            // some room. A width of 0.9 counts as 0.8 and leaves the text one fifth. NaN slips
            // past both tests and is caught by the final width check.
            double share = layout->image->width.value_or(0.5);
            if (share <= 0.2) share = 0.2;
            if (share > 0.8) share = 0.8;
            width *= 1 - share;
        }
        const std::size_t count = layout->slots.size();
        // Only the "columns" arrangement divides the width here; slots of a "row", "grid" or
        // "stack" layout keep all of it.
        if (layout->arrangement == "columns" && count >= 2) {
            // Weights that cannot share out the width (none, a sum of zero or less, a number
            // that is not finite) give every slot the same width.
            std::vector<double> weights = layout->weights.value_or(std::vector<double>(count, 1));
            double sum = 0;
            for (double weight : weights)
                sum += weight;
            if (weights.empty() || !std::isfinite(sum) || sum <= 0) {
                weights.assign(count, 1);
                sum = static_cast<double>(count);
            }
            // A slot name that the layout does not list keeps index 0 and is measured as the first
            // slot.
            std::size_t index = 0;
            for (std::size_t i = 0; i < count; ++i) {
                if (layout->slots[i] == slot) {
                    index = i;
                    break;
                }
            }
            const double weight = index < weights.size() ? weights[index] : 1;
            // The gaps between columns come off before the split. From 1728 with one gap of 40,
            // weights 3 and 2 give 1012.8 and 675.2.
            width = weight / sum * (width - gap * static_cast<double>(count - 1));
        }
    }
    double height = canvas.height - 2 * margin;
    // Matches the title allowance in contentArea; change both together.
    if (slide.title) height -= fonts.title.size * 1.25 + gap;
    for (const PresentationBlock& block : slide.blocks) {
        // Counted once however many caption blocks there are. In a built-in theme it costs 28 *
        // 2.5 + 40 = 110.
        if (block.slot == "caption") {
            height -= fonts.caption.size * 2.5 + gap;
            break;
        }
    }
    // NaN fails every comparison, so it is caught by the negated one.
    if (!(width > 1)) width = 1;
    if (!(height > 1)) height = 1;
    return {width, height};
}

// The factories below pass zero or an empty string for the details that their kind of error does
// not have.
PresentationThemeError::PresentationThemeError(Kind kind, std::int64_t format, std::string layout,
                                               std::string placement, const std::string& message)
    : std::runtime_error(message),
      kind_(kind),
      format_(format),
      layout_(std::move(layout)),
      placement_(std::move(placement)) {}

PresentationThemeError PresentationThemeError::unsupportedFormat(std::int64_t format) {
    return {Kind::unsupportedFormat,
            format,
            {},
            {},
            localized(sentences::table, sentences::themeFormatUnsupported, format,
                      PresentationTheme::format)};
}

PresentationThemeError PresentationThemeError::emptyLayout(std::string layout) {
    // Composed before the name is moved into the error; afterwards the string could no longer be
    // relied on to hold it.
    std::string message = localized(sentences::table, sentences::layoutNamesNoSlots, layout);
    return {Kind::emptyLayout, 0, std::move(layout), {}, message};
}

PresentationThemeError PresentationThemeError::unknownPicturePlacement(std::string layout,
                                                                       std::string placement) {
    // Needs both names intact, so it too is built before they are moved.
    std::string message =
        localized(sentences::table, sentences::layoutPicturePlacementUnknown, layout, placement,
                  joinedWords(PresentationTheme::Picture::placements));
    return {Kind::unknownPicturePlacement, 0, std::move(layout), std::move(placement), message};
}

// The missing layout's name appears only in the message; the stored layout detail stays empty.
PresentationThemeError PresentationThemeError::missingDefaultLayout() {
    return {Kind::missingDefaultLayout,
            0,
            {},
            {},
            localized(sentences::table, sentences::themeLayoutMissing,
                      std::string(PresentationTheme::defaultLayout))};
}

}  // namespace corvane::core
