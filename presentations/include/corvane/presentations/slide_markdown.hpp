// The text of a markdown block: a small line-oriented reading of Markdown into paragraphs,
// headings, list items, quotes, pictures and tables, drawn in the theme's fonts and colours, and
// the inline styles (emphasis, strong, code, strikethrough, links) of each text.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/presentations/slide_assets.hpp"
#include "corvane/presentations/slide_view.hpp"

namespace corvane::presentations {

struct SlideMarkdown {
    struct Paragraph {
        std::string text;
        bool operator==(const Paragraph&) const = default;
    };
    struct Heading {
        std::string text;
        bool operator==(const Heading&) const = default;
    };
    struct Item {
        std::string marker;  // "•", or the number and "."
        std::string text;
        int depth = 0;
        bool operator==(const Item&) const = default;
    };
    struct Quote {
        std::string text;
        bool operator==(const Quote&) const = default;
    };
    struct Image {
        std::string alt;
        std::string path;
        bool operator==(const Image&) const = default;
    };
    struct Table {
        std::vector<std::string> header;
        std::vector<std::vector<std::string>> rows;
        bool operator==(const Table&) const = default;
    };
    using Element = std::variant<Paragraph, Heading, Item, Quote, Image, Table>;

    std::string text;
    SlideAssets assets;
    bool centered = false;

    // The elements of a markdown text, in order; blank lines make none.
    static std::vector<Element> elements(std::string_view text);

    // The block drawn as a stack of its elements, parsed anew each time.
    SlideNodePtr node(const SlideEnvironment& environment) const;
};

// The text with its inline styles; a text that does not read as inline Markdown comes back
// plain, unchanged.
StyledText inlineText(std::string_view text);

}  // namespace corvane::presentations
