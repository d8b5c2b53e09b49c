/*
 * Turns a block-level subset of markdown into slide nodes in two passes. Parser takes the text
 * line by line, buffering paragraph lines and table rows until another kind of line closes them,
 * and emits typed elements in source order. node() then walks those elements, builds a node for
 * each from the environment's style and stacks them. Inline marks stay raw in the elements until
 * node() passes them to inlineText(), and pictures stay paths until it looks them up in the
 * assets.
 */
#include "corvane/presentations/slide_markdown.hpp"

#include <algorithm>

#include "corvane/platform/localization.hpp"
#include "corvane/platform/unicode.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/presentations/sentences.hpp"
#include "slide_grid.hpp"

namespace corvane::presentations {
namespace {

using Element = SlideMarkdown::Element;

// The pieces are views into `text`, which must outlive them. Empty pieces are kept: "a||b" split
// at '|' gives "a", "" and "b", and an empty text gives one empty piece.
std::vector<std::string_view> splitAt(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// Two spaces or one tab make one level; the count starts at the first character.
int depthOf(std::string_view line) {
    // Tabs are counted only when no space comes first, so after leading spaces they add nothing.
    // Halving rounds down: three spaces give 3 / 2 = 1, and two tabs give 4 / 2 = 2.
    std::size_t spaces = 0, tabs = 0;
    while (spaces < line.size() && line[spaces] == ' ')
        ++spaces;
    if (spaces == 0) {
        while (tabs < line.size() && line[tabs] == '\t')
            ++tabs;
    }
    return static_cast<int>((spaces + 2 * tabs) / 2);
}

// An empty cell passes too, which is how flushTable() drops a row of blank cells along with rows
// of "---" or ":-:".
bool isAlignmentCell(const std::string& cell) {
    return std::all_of(cell.begin(), cell.end(),
                       [](char c) { return c == '-' || c == ':' || c == ' '; });
}

// "- x", "* x", "+ x", or a run of numeric characters followed by ". " or ") ".
std::optional<SlideMarkdown::Item> listItem(std::string_view line, int depth) {
    if (line.starts_with("- ") || line.starts_with("* ") || line.starts_with("+ ")) {
        return SlideMarkdown::Item{"\u2022", std::string(line.substr(2)), depth};
    }
    std::size_t run = 0;
    for (const std::size_t cut : unicode::graphemeCuts(line)) {
        std::size_t index = run;
        const auto first = utf8::decodeNext(line, index);
        if (!first || !unicode::isNumeric(*first)) break;
        run = cut;
    }
    if (run == 0) return std::nullopt;
    const std::string_view rest = line.substr(run);
    if (!rest.starts_with(". ") && !rest.starts_with(") ")) return std::nullopt;
    // The marker ends in a dot whichever sign was written, and the written number is kept: "12)
    // Call" becomes "12." and "Call".
    return SlideMarkdown::Item{std::string(line.substr(0, run)) + ".", std::string(rest.substr(2)),
                               depth};
}

// Collects elements one line at a time. At most one of `paragraph` and `table` holds anything
// between calls, since a line of either kind flushes the other first; this keeps the elements in
// source order. The paragraph's views point into the text given to line(), which must live until
// the last flush.
struct Parser {
    std::vector<Element> elements;
    std::vector<std::string_view> paragraph;
    std::vector<std::vector<std::string>> table;

    void flushParagraph() {
        if (paragraph.empty()) return;
        std::string joined;
        for (std::size_t i = 0; i < paragraph.size(); ++i) {
            if (i > 0) joined += ' ';
            joined += paragraph[i];
        }
        elements.push_back(SlideMarkdown::Paragraph{std::move(joined)});
        paragraph.clear();
    }

    // The first row is the header; alignment rows (and empty ones) after it are dropped.
    void flushTable() {
        if (table.empty()) return;
        SlideMarkdown::Table result{std::move(table.front()), {}};
        for (std::size_t i = 1; i < table.size(); ++i) {
            if (!std::all_of(table[i].begin(), table[i].end(), isAlignmentCell)) {
                result.rows.push_back(std::move(table[i]));
            }
        }
        elements.push_back(std::move(result));
        table.clear();
    }

    void line(std::string_view raw) {
        const std::string_view trimmed = unicode::trimmedSpacesAndTabs(raw);
        // The length test keeps a lone "|" from serving as both ends. The outer bars are cut off
        // before splitting, so "| a | b |" gives "a" and "b" with no empty cells at the sides.
        if (trimmed.size() > 1 && trimmed.front() == '|' && trimmed.back() == '|') {
            flushParagraph();
            std::vector<std::string> cells;
            for (std::string_view cell : splitAt(trimmed.substr(1, trimmed.size() - 2), '|')) {
                cells.emplace_back(unicode::trimmedSpacesAndTabs(cell));
            }
            table.push_back(std::move(cells));
            return;
        }
        flushTable();
        if (trimmed.empty()) {
            flushParagraph();
            return;
        }
        // Measured on the raw line, because trimming has removed the indentation and listItem()
        // sees only the trimmed one.
        const int depth = depthOf(raw);
        const std::size_t link = trimmed.find("](");
        // Text after the closing bracket is allowed when it starts with a brace, and is ignored.
        // The path stops at the first space or ")", so "![Map](map.png "City")" gives the text
        // "Map" and the path "map.png".
        if (trimmed.starts_with("![") && link != std::string_view::npos &&
            (trimmed.ends_with(")") || trimmed.find("){") != std::string_view::npos)) {
            flushParagraph();
            const std::string_view after = trimmed.substr(link + 2);
            const std::string_view path = after.substr(0, after.find_first_of(") "));
            elements.push_back(
                SlideMarkdown::Image{std::string(trimmed.substr(2, link - 2)), std::string(path)});
            return;
        }
        if (trimmed.starts_with("#")) {
            flushParagraph();
            // The number of signs is not kept and no space is needed after them: "# Plan", "###
            // Plan" and "#Plan" give the same heading. Signs alone give an empty one.
            const std::string_view rest =
                trimmed.substr(trimmed.find_first_not_of('#') == std::string_view::npos
                                   ? trimmed.size()
                                   : trimmed.find_first_not_of('#'));
            elements.push_back(
                SlideMarkdown::Heading{std::string(unicode::trimmedSpacesAndTabs(rest))});
            return;
        }
        if (trimmed.starts_with("> ")) {
            flushParagraph();
            elements.push_back(SlideMarkdown::Quote{std::string(trimmed.substr(2))});
            return;
        }
        if (auto item = listItem(trimmed, depth)) {
            flushParagraph();
            elements.push_back(std::move(*item));
            return;
        }
        paragraph.push_back(trimmed);
    }
};

TextOptions textOptions(const SlideEnvironment& environment,
                        const core::PresentationTheme::Font& font, double scale,
                        const std::string& color) {
    const SlideStyle& style = environment.style;
    TextOptions options;
    options.font = style.font(font, scale);
    options.color = SlideStyle::color(color, environment.primary);
    options.linkColor = SlideStyle::color(style.theme.colors.accent, environment.primary);
    return options;
}

}  // namespace

std::vector<Element> SlideMarkdown::elements(std::string_view text) {
    Parser parser;
    for (std::string_view line : splitAt(text, '\n'))
        parser.line(line);
    // The text may end without a blank line, so what is still buffered goes out here. At most one
    // buffer is filled, so either order of these calls works.
    parser.flushParagraph();
    parser.flushTable();
    return std::move(parser.elements);
}

SlideNodePtr SlideMarkdown::node(const SlideEnvironment& environment) const {
    const SlideStyle& style = environment.style;
    const core::PresentationTheme& theme = style.theme;
    const double unit = style.unit;
    const HorizontalAlignment alignment =
        centered ? HorizontalAlignment::center : HorizontalAlignment::leading;

    std::vector<SlideNodePtr> children;
    for (const Element& element : elements(text)) {
        if (const auto* paragraph = std::get_if<Paragraph>(&element)) {
            TextOptions options = textOptions(environment, theme.fonts.body, 1, theme.colors.text);
            options.lines = alignment;
            children.push_back(presentations::text(inlineText(paragraph->text), options));
        } else if (const auto* heading = std::get_if<Heading>(&element)) {
            children.push_back(presentations::text(
                inlineText(heading->text),
                textOptions(environment, theme.fonts.title, 0.6, theme.colors.text)));
        } else if (const auto* item = std::get_if<Item>(&element)) {
            const double scale = item->depth == 0 ? 1 : 0.85;
            TextOptions marker =
                textOptions(environment, theme.fonts.body, scale, theme.colors.accent);
            TextOptions body = textOptions(environment, theme.fonts.body, scale, theme.colors.text);
            auto row = hstack(VerticalAlignment::firstBaseline, 16 * unit,
                              {presentations::text(item->marker, marker),
                               presentations::text(inlineText(item->text), body)});
            // An item indented by four spaces has depth 2 and so gets 2 * 48 = 96 units of leading
            // padding. The font scale has just two steps, 1 at depth 0 and 0.85 at every deeper
            // level.
            children.push_back(padding(std::move(row), {.leading = item->depth * 48 * unit}));
        } else if (const auto* quote = std::get_if<Quote>(&element)) {
            TextOptions options = textOptions(environment, theme.fonts.body, 1, theme.colors.text);
            options.italic = true;
            auto words = padding(presentations::text(inlineText(quote->text), options),
                                 {.leading = 24 * unit});
            // The bar is laid over the padding, not beside the words: it takes 6 of the 24 units
            // at the leading edge, leaving 18 before the text.
            auto bar =
                frame(shape({0, SlideStyle::color(theme.colors.accent, environment.primary)}),
                      6 * unit, std::nullopt);
            children.push_back(overlay(std::move(words), std::move(bar),
                                       {HorizontalAlignment::leading, VerticalAlignment::center}));
        } else if (const auto* picture = std::get_if<Image>(&element)) {
            // A drawing wins when the same path also names an image. A path found in neither puts
            // a localized notice naming it on the slide, so the gap is visible.
            if (auto drawing = assets.drawings.find(picture->path);
                drawing != assets.drawings.end()) {
                children.push_back(SlideDrawingView{drawing->second, false}.node(environment));
            } else if (auto bitmap = assets.images.find(picture->path);
                       bitmap != assets.images.end()) {
                children.push_back(image(bitmap->second, ContentMode::fit));
            } else {
                children.push_back(presentations::text(
                    localized(sentences::appTable, sentences::pictureMissing, {picture->path}),
                    textOptions(environment, theme.fonts.caption, 1, theme.colors.muted)));
            }
        } else if (const auto* table = std::get_if<Table>(&element)) {
            std::vector<StyledText> header;
            for (const auto& cell : table->header)
                header.push_back(inlineText(cell));
            std::vector<std::vector<StyledText>> rows;
            for (const auto& row : table->rows) {
                auto& cells = rows.emplace_back();
                for (const auto& cell : row)
                    cells.push_back(inlineText(cell));
            }
            children.push_back(
                tableGrid(environment, std::move(header), std::move(rows), theme.gap * unit));
        }
    }
    auto stack = vstack(alignment, unit * theme.gap * 0.35, std::move(children));
    // The alignment is given again because it places the whole stack inside this frame, which may
    // be wider than the stack itself.
    return frame(std::move(stack),
                 FlexibleFrame{.maxWidth = std::numeric_limits<double>::infinity()},
                 {alignment, VerticalAlignment::top});
}

}  // namespace corvane::presentations
