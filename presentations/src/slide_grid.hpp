// The grid that markdown tables and table blocks share: a bold header row in the accent colour,
// a divider, then every row, all in the body font at 0.8; rows shorter than the longest end in
// empty cells.
#pragma once

#include <vector>

#include "corvane/presentations/slide_view.hpp"

namespace corvane::presentations {

SlideNodePtr tableGrid(const SlideEnvironment& environment, std::vector<StyledText> header,
                       std::vector<std::vector<StyledText>> rows, double horizontalSpacing);

}  // namespace corvane::presentations
