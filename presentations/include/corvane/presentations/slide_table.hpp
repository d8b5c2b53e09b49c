// A data table on a slide: a bold header row in the accent colour, a divider, then every row,
// narrowed to the named columns when a list is given.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvane/core/presentation_data.hpp"
#include "corvane/presentations/slide_view.hpp"

namespace corvane::presentations {

struct SlideTable {
    std::optional<core::PresentationTableData> data;  // none: the table file was not found
    std::optional<std::vector<std::string>> columns;  // none: every column in its order

    // The texts shown: the header and each row's cells of the shown columns (a name listed
    // twice is shown twice; a name the data lacks is skipped; a short row ends in empty cells).
    struct Cells {
        std::vector<std::string> header;
        std::vector<std::vector<std::string>> rows;
        bool operator==(const Cells&) const = default;
    };
    std::optional<Cells> cells() const;

    // The grid, or "Table data is missing" when there is no data.
    SlideNodePtr node(const SlideEnvironment& environment) const;
};

}  // namespace corvane::presentations
