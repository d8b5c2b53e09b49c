// D2's SVG rewritten for rsvg-convert: the label mask as a clip path, the label families, and
// costly effects left out past a budget.
#include "corvane/service/drawing_svg.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace corvane::service {

namespace {

// librsvg knows none of the families D2 embeds with @font-face, so each text class gets the
// installed family D2 measured it with: DejaVu Sans, whose faces the diagram program hands D2,
// and for D2's monospace text (measured in its own Source Code Pro) DejaVu Sans Mono, which has
// the same advance. Then the weight and slant the class stands for. ":root" gives each rule the
// weight of D2's own class rules, and the rule goes after them, so it wins.
constexpr std::string_view labelStyleRule =
    "<style>:root .text,:root .text-bold,:root .text-italic{font-family:\"DejaVu Sans\"}"
    ":root .text-mono,:root .text-mono-bold,:root .text-mono-italic"
    "{font-family:\"DejaVu Sans Mono\"}"
    ":root .text-bold,:root .text-mono-bold{font-weight:bold}"
    ":root .text-italic,:root .text-mono-italic{font-style:italic}</style>";

// Leaves out every mask and filter, whether an attribute or a style rule names it.
constexpr std::string_view withoutEffectsRule =
    "<style>:root *{filter:none!important;mask:none!important}</style>";

// Where D2 puts an effect that librsvg draws through an image of the whole picture: the
// attributes, and the link and tooltip icons, whose class has a drop shadow.
constexpr std::string_view effectMarks[] = {"filter=\"url(", "mask=\"url(",
                                            "class=\"appendix-icon\""};

// Holes a label mask may be cut into before it is left as it is; D2 cuts one per label.
constexpr std::size_t mostClipPieces = 10'000;

struct Box {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
    bool empty() const { return !(left < right && top < bottom); }
};

Box intersection(const Box& a, const Box& b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
            std::min(a.bottom, b.bottom)};
}

// `from` without `cut`: up to four boxes that do not overlap.
void subtract(const Box& from, const Box& cut, std::vector<Box>& out) {
    const Box common = intersection(from, cut);
    if (common.empty()) {
        out.push_back(from);
        return;
    }
    for (const Box& part : {Box{from.left, from.top, from.right, common.top},
                            Box{from.left, common.bottom, from.right, from.bottom},
                            Box{from.left, common.top, common.left, common.bottom},
                            Box{common.right, common.top, from.right, common.bottom}}) {
        if (!part.empty()) out.push_back(part);
    }
}

std::optional<double> number(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The value of attribute `name` in the tag's text, which starts with '<'.
std::optional<std::string_view> attribute(std::string_view tag, std::string_view name) {
    const std::string prefix = std::string(name) + "=\"";
    for (std::size_t at = tag.find(prefix); at != std::string_view::npos;
         at = tag.find(prefix, at + 1)) {
        if (at == 0 || (tag[at - 1] != ' ' && tag[at - 1] != '\n' && tag[at - 1] != '\t')) continue;
        const std::size_t start = at + prefix.size();
        const std::size_t end = tag.find('"', start);
        if (end == std::string_view::npos) return std::nullopt;
        return tag.substr(start, end - start);
    }
    return std::nullopt;
}

std::optional<double> numberAttribute(std::string_view tag, std::string_view name) {
    const std::optional<std::string_view> text = attribute(tag, name);
    return text ? number(*text) : std::nullopt;
}

std::optional<Box> boxOf(std::string_view tag) {
    const auto x = numberAttribute(tag, "x");
    const auto y = numberAttribute(tag, "y");
    const auto width = numberAttribute(tag, "width");
    const auto height = numberAttribute(tag, "height");
    if (!x || !y || !width || !height) return std::nullopt;
    return Box{*x, *y, *x + *width, *y + *height};
}

std::size_t skipSpace(std::string_view text, std::size_t at) {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\n' || text[at] == '\t' || text[at] == '\r'))
        ++at;
    return at;
}

// The rectangles of a mask's content: each `<rect …></rect>` or `<rect …/>` with its fill; none
// when anything else is there.
struct FilledBox {
    Box box;
    std::string_view fill;
};
std::optional<std::vector<FilledBox>> maskRectangles(std::string_view body) {
    std::vector<FilledBox> boxes;
    std::size_t at = skipSpace(body, 0);
    while (at < body.size()) {
        if (body.substr(at, 6) != "<rect ") return std::nullopt;
        const std::size_t close = body.find('>', at);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view tag = body.substr(at, close + 1 - at);
        at = close + 1;
        if (!tag.ends_with("/>")) {
            if (body.substr(at, 7) != "</rect>") return std::nullopt;
            at += 7;
        }
        const std::optional<Box> box = boxOf(tag);
        const std::optional<std::string_view> fill = attribute(tag, "fill");
        if (!box || !fill) return std::nullopt;
        boxes.push_back({*box, *fill});
        at = skipSpace(body, at);
    }
    return boxes;
}

// The clip path that draws what the label mask of `tag` (its opening tag) and `body` shows: its
// white area without its black rectangles. None for a mask of another kind.
std::optional<std::string> labelClip(std::string_view tag, std::string_view body,
                                     std::string_view id) {
    if (attribute(tag, "maskUnits") != "userSpaceOnUse") return std::nullopt;
    const std::optional<Box> region = boxOf(tag);
    const std::optional<std::vector<FilledBox>> boxes = maskRectangles(body);
    if (!region || !boxes || boxes->empty() || boxes->front().fill != "white") return std::nullopt;
    const Box shown = intersection(*region, boxes->front().box);
    std::vector<Box> holes;
    for (std::size_t i = 1; i < boxes->size(); ++i) {
        if ((*boxes)[i].fill != "black") return std::nullopt;
        // Overlapping holes would show again under the even-odd rule: each is cut into the parts
        // no earlier hole covers.
        std::vector<Box> parts = {intersection((*boxes)[i].box, shown)};
        if (parts.front().empty()) continue;
        for (const Box& earlier : holes) {
            std::vector<Box> rest;
            for (const Box& part : parts)
                subtract(part, earlier, rest);
            parts = std::move(rest);
        }
        holes.insert(holes.end(), parts.begin(), parts.end());
        if (holes.size() > mostClipPieces) return std::nullopt;
    }
    const auto rectangle = [](const Box& box) {
        return fmt::format("M{} {}H{}V{}H{}Z", box.left, box.top, box.right, box.bottom, box.left);
    };
    std::string path = shown.empty() ? std::string() : rectangle(shown);
    for (const Box& hole : holes)
        path += rectangle(hole);
    return fmt::format(
        "<clipPath id=\"{}\" clipPathUnits=\"userSpaceOnUse\"><path clip-rule=\"evenodd\" "
        "d=\"{}\"/></clipPath>",
        id, path);
}

// Whether every element that names the mask could name a clip path instead: none has one.
bool referencesTakeAClip(std::string_view svg, std::string_view reference) {
    for (std::size_t at = svg.find(reference); at != std::string_view::npos;
         at = svg.find(reference, at + 1)) {
        const std::size_t start = svg.rfind('<', at);
        const std::size_t end = svg.find('>', at);
        if (start == std::string_view::npos || end == std::string_view::npos) return false;
        if (svg.substr(start, end - start).find("clip-path=") != std::string_view::npos)
            return false;
    }
    return true;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The SVG with each label mask turned into its clip path.
std::string withLabelClips(std::string_view svg) {
    std::string out;
    out.reserve(svg.size());
    std::vector<std::string> clipped;
    std::size_t at = 0;
    for (std::size_t start = svg.find("<mask "); start != std::string_view::npos;
         start = svg.find("<mask ", at)) {
        const std::size_t open = svg.find('>', start);
        const std::size_t close =
            open == std::string_view::npos ? std::string_view::npos : svg.find("</mask>", open);
        if (close == std::string_view::npos) break;
        const std::string_view tag = svg.substr(start, open + 1 - start);
        const std::string_view body = svg.substr(open + 1, close - open - 1);
        const std::optional<std::string_view> id = attribute(tag, "id");
        std::optional<std::string> clip;
        if (id && !id->empty() && referencesTakeAClip(svg, fmt::format("mask=\"url(#{})\"", *id)))
            clip = labelClip(tag, body, *id);
        out.append(svg.substr(at, start - at));
        at = close + 7;
        if (clip) {
            out += *clip;
            clipped.emplace_back(*id);
        } else {
            out.append(svg.substr(start, at - start));
        }
    }
    out.append(svg.substr(at));
    for (const std::string& id : clipped)
        replaceAll(out, fmt::format("mask=\"url(#{})\"", id),
                   fmt::format("clip-path=\"url(#{})\"", id));
    return out;
}

// The picture's size in pixels at 72 dots per inch: the outermost viewBox, else its width and
// height; zero when neither reads.
double pictureArea(std::string_view svg) {
    const std::size_t start = svg.find("<svg");
    const std::size_t end = start == std::string_view::npos ? start : svg.find('>', start);
    if (end == std::string_view::npos) return 0;
    const std::string_view tag = svg.substr(start, end - start);
    if (const std::optional<std::string_view> box = attribute(tag, "viewBox")) {
        std::vector<double> values;
        std::size_t at = 0;
        while (at < box->size()) {
            const std::size_t next = std::min(box->find(' ', at), box->size());
            if (next > at) {
                const std::optional<double> value = number(box->substr(at, next - at));
                if (!value) return 0;
                values.push_back(*value);
            }
            at = next + 1;
        }
        if (values.size() == 4 && values[2] > 0 && values[3] > 0) return values[2] * values[3];
        return 0;
    }
    const auto width = numberAttribute(tag, "width");
    const auto height = numberAttribute(tag, "height");
    return width && height && *width > 0 && *height > 0 ? *width * *height : 0;
}

std::size_t effectCount(std::string_view svg) {
    std::size_t count = 0;
    for (std::string_view mark : effectMarks) {
        for (std::size_t at = svg.find(mark); at != std::string_view::npos;
             at = svg.find(mark, at + mark.size()))
            ++count;
    }
    return count;
}

}  // namespace

std::string_view drawingSvgVersion() {
    static const std::string version =
        fmt::format("label mask as a clip path; effects past {} bytes left out with {}; {}",
                    effectImageBytes, withoutEffectsRule, labelStyleRule);
    return version;
}

std::string svgForConversion(std::string_view svg) {
    std::string out = withLabelClips(svg);
    const std::size_t close = out.rfind("</svg>");
    if (close == std::string::npos) return out;
    std::string rules(labelStyleRule);
    // An image of 4 bytes a pixel for each effect.
    if (double(effectCount(out)) * pictureArea(out) * 4 > double(effectImageBytes))
        rules += withoutEffectsRule;
    out.insert(close, rules);
    return out;
}

}  // namespace corvane::service
