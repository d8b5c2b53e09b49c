// What deck validation reads of a presentation theme: its name and its layouts, each with the
// slots its blocks may fill and the optional place of its picture.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::core {

struct PresentationTheme {
    // Where a layout shows a slide's picture: "background", "leading" or "trailing".
    struct Picture {
        std::string placement;
        bool operator==(const Picture&) const = default;
    };
    struct Layout {
        std::vector<std::string> slots;  // in order, e.g. "main", "left", "caption"
        std::optional<Picture> image;
        bool operator==(const Layout&) const = default;
    };

    std::string name;
    std::map<std::string, Layout> layouts;  // by layout name

    bool operator==(const PresentationTheme&) const = default;
};

}  // namespace corvane::core
