/*
 * Reduces table data to the columns asked for and builds the node that shows them. The node method
 * takes its strings from cells, wraps them as plain text and passes them to tableGrid; without
 * data it gives a short notice in the muted caption style instead.
 */
#include "corvane/presentations/slide_table.hpp"

#include <algorithm>

#include "corvane/platform/localization.hpp"
#include "corvane/presentations/sentences.hpp"
#include "slide_grid.hpp"

namespace corvane::presentations {

std::optional<SlideTable::Cells> SlideTable::cells() const {
    if (!data) return std::nullopt;
    std::vector<std::size_t> shown;
    // The requested names set the order, and a name the data lacks is dropped. With columns a, b,
    // c, asking for c, x, a shows positions 2 and 0.
    for (const std::string& name : columns.value_or(data->columns)) {
        const auto found = std::find(data->columns.begin(), data->columns.end(), name);
        if (found != data->columns.end()) {
            shown.push_back(static_cast<std::size_t>(found - data->columns.begin()));
        }
    }
    Cells cells;
    for (const std::size_t position : shown)
        cells.header.push_back(data->columns[position]);
    for (const auto& row : data->rows) {
        auto& out = cells.rows.emplace_back();
        for (const std::size_t position : shown) {
            // A row shorter than its header is filled with empty strings, so every row ends up as
            // long as the header.
            out.push_back(position < row.size() ? row[position] : std::string());
        }
    }
    return cells;
}

SlideNodePtr SlideTable::node(const SlideEnvironment& environment) const {
    const SlideStyle& style = environment.style;
    const auto shown = cells();
    if (!shown) {
        TextOptions notice;
        notice.font = style.font(style.theme.fonts.caption, 1);
        notice.color = SlideStyle::color(style.theme.colors.muted, environment.primary);
        return text(localized(sentences::appTable, sentences::tableDataMissing), notice);
    }
    // Table cells are shown as written, without inline styles.
    auto verbatim = [](const std::string& cell) { return StyledText{cell, {}}; };
    std::vector<StyledText> header;
    std::transform(shown->header.begin(), shown->header.end(), std::back_inserter(header),
                   verbatim);
    std::vector<std::vector<StyledText>> rows;
    for (const auto& row : shown->rows) {
        auto& out = rows.emplace_back();
        std::transform(row.begin(), row.end(), std::back_inserter(out), verbatim);
    }
    // The gap is scaled by the same unit that style.font applies to text, so spacing and letters
    // grow together.
    return tableGrid(environment, std::move(header), std::move(rows), style.theme.gap * style.unit);
}

}  // namespace corvane::presentations
