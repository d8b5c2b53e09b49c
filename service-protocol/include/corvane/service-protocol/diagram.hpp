// A drawn (or only checked) diagram as the service answers a diagram request: the theme whose
// colours it used, that theme's background colour text, the problems found in the source, and
// where it lies on this machine when it was drawn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/platform/json.hpp"

namespace corvane::service_protocol {

struct Diagram {
    // A problem at a 1-based line and column of the diagram source.
    struct Problem {
        std::int64_t line = 0;
        std::int64_t column = 0;
        std::string message;
        bool operator==(const Problem&) const = default;
        static constexpr auto jsonFields() {
            using S = Problem;
            return std::tuple{json::field("line", &S::line), json::field("column", &S::column),
                              json::field("message", &S::message)};
        }
    };

    std::string theme;
    std::string background;
    std::vector<Problem> problems;
    std::optional<std::string> pdf;            // absent when nothing was drawn
    std::optional<std::string> svg;            // absent when none was kept
    std::optional<std::int64_t> smallestText;  // in the diagram's own pixels
    std::optional<std::string> layout;
    std::optional<std::int64_t> labelsOnSlide;  // the smallest label on a slide, in its pixels

    bool operator==(const Diagram&) const = default;
    static constexpr auto jsonFields() {
        using S = Diagram;
        return std::tuple{
            json::field("theme", &S::theme),       json::field("background", &S::background),
            json::field("problems", &S::problems), json::field("pdf", &S::pdf),
            json::field("svg", &S::svg),           json::field("smallestText", &S::smallestText),
            json::field("layout", &S::layout),     json::field("labelsOnSlide", &S::labelsOnSlide)};
    }
};

// The reply to a diagram request: only its diagram is read.
struct DiagramReply {
    std::optional<Diagram> diagram;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("diagram", &DiagramReply::diagram)};
    }
};

}  // namespace corvane::service_protocol
