// A diagram block drawn on the slide: nodes sorted into levels by their arrows, each level a
// column (or, drawn down, a row) of equal rounded boxes, arrows beneath them, and arrows that go
// back or sideways drawn as curves beside the boxes. Highlighted nodes are emphasised and the
// rest dimmed.
#pragma once

#include <map>
#include <set>
#include <string>

#include "corvane/core/presentation_data.hpp"
#include "corvane/presentations/slide_view.hpp"

namespace corvane::presentations {

struct SlideDiagram {
    core::PresentationDiagram diagram;
    std::set<std::string> highlighted;  // empty: nothing emphasised, nothing dimmed

    // Where the boxes go in a width.
    struct Geometry {
        Size box;
        std::map<std::string, Point> centres;  // nodes without a level have none
    };
    Geometry geometry(const SlideStyle& style, double width) const;
    // The height the diagram takes: its levels or its longest level of boxes, with room for
    // the curves of a sideways diagram's back edges; at least one box.
    double height(const SlideStyle& style) const;

    // Takes the width it is offered and `height`.
    SlideNodePtr node(const SlideEnvironment& environment) const;
};

}  // namespace corvane::presentations
