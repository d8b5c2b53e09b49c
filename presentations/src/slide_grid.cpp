/*
 * Builds one grid node from texts that are already styled: the longest row sets the column count,
 * a local helper turns each list of texts into cells of that count, and the rows go to grid() with
 * the horizontal spacing as given and the vertical one scaled by the style's unit.
 */
#include "slide_grid.hpp"

#include <algorithm>

namespace corvane::presentations {

SlideNodePtr tableGrid(const SlideEnvironment& environment, std::vector<StyledText> header,
                       std::vector<std::vector<StyledText>> rows, double horizontalSpacing) {
    const SlideStyle& style = environment.style;
    const core::PresentationTheme& theme = style.theme;
    TextOptions cell;
    cell.font = style.font(theme.fonts.body, 0.8);
    cell.color = SlideStyle::color(theme.colors.text, environment.primary);
    cell.linkColor = SlideStyle::color(theme.colors.accent, environment.primary);
    TextOptions heading = cell;
    heading.bold = true;
    heading.color = cell.linkColor;

    // Counted before header and rows are moved from. A header of 2 with rows of 3 and 1 gives 3
    // columns, so the header gains one blank cell and the last row two.
    std::size_t columns = header.size();
    for (const auto& row : rows)
        columns = std::max(columns, row.size());
    auto cellsOf = [columns](std::vector<StyledText> texts, const TextOptions& options) {
        GridRow row;
        texts.resize(columns);
        for (auto& text : texts)
            row.cells.push_back(presentations::text(std::move(text), options));
        return row;
    };
    std::vector<GridRow> grid;
    grid.push_back(cellsOf(std::move(header), heading));
    grid.push_back(
        GridRow{{divider(SlideStyle::color(theme.colors.muted, environment.primary))}, true});
    for (auto& row : rows)
        grid.push_back(cellsOf(std::move(row), cell));
    return presentations::grid(std::move(grid), horizontalSpacing, 10 * style.unit,
                               {HorizontalAlignment::leading, VerticalAlignment::center});
}

}  // namespace corvane::presentations
