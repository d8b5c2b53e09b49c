#include "corvane/presentations/slide_chart.hpp"

#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>

#include "corvane/core/decimal_number.hpp"
#include "corvane/platform/localization.hpp"

namespace corvane::presentations {
namespace {

using core::PresentationChart;

// The y axis from `low` to `high` in round steps of 1, 2 or 5 times a power of ten, about five
// of them, always holding zero.
struct ValueAxis {
    double low = 0;
    double high = 1;
    double step = 0.2;
    int decimals = 1;

    static ValueAxis around(double low, double high) {
        low = std::min(low, 0.0);
        high = std::max(high, 0.0);
        if (high - low <= 0) high = low + 1;
        const double rough = (high - low) / 5;
        const double power = std::pow(10.0, std::floor(std::log10(rough)));
        const double fraction = rough / power;
        const double nice = fraction <= 1 ? 1 : fraction <= 2 ? 2 : fraction <= 5 ? 5 : 10;
        ValueAxis axis;
        axis.step = nice * power;
        axis.low = std::floor(low / axis.step + 1e-9) * axis.step;
        axis.high = std::ceil(high / axis.step - 1e-9) * axis.step;
        axis.decimals = std::max(0, static_cast<int>(-std::floor(std::log10(axis.step) + 1e-9)));
        return axis;
    }
    std::vector<double> ticks() const {
        std::vector<double> out;
        const long count = std::lround((high - low) / step);
        for (long i = 0; i <= count; ++i)
            out.push_back(low + static_cast<double>(i) * step);
        return out;
    }
    std::string label(double value) const {
        if (std::abs(value) < step / 2) value = 0;  // no "-0"
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
        return buffer;
    }
};

void setColor(cairo_t* cr, SlideColor color) {
    cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.opacity);
}

// A laid-out line of text, drawn where the chart puts it.
struct Label {
    SlideNodePtr node;
    Size size;
    Label(const std::string& content, const TextOptions& options)
        : node(text(StyledText{content, {}}, options)), size(layOut(*node, {})) {}
    void draw(cairo_t* cr, Point origin) const {
        node->place(Rect(origin, size));
        node->paint(cr);
    }
};

class ChartDrawer {
  public:
    ChartDrawer(const SlideChart::Plot& plot, PresentationChart::Style style,
                const SlideEnvironment& environment)
        : plot_(plot), style_(style) {
        const SlideStyle& slide = environment.style;
        unit_ = slide.unit;
        labelText_.font = slide.font(slide.theme.fonts.caption, 1);
        labelText_.color = SlideStyle::color(slide.theme.colors.text, environment.primary);
        for (const std::string& label : plot.labels) {
            if (std::find(categories_.begin(), categories_.end(), label) == categories_.end())
                categories_.push_back(label);
        }
        for (std::size_t i = 0; i < plot.series.size(); ++i) {
            // A name listed twice keeps its first colour.
            colors_.try_emplace(plot.series[i], SlideChart::seriesColor(environment, i));
        }
    }

    void draw(cairo_t* cr, Rect bounds) {
        const double gap = unit_ * 12;
        const double lineHeight = Label("0", labelText_).size.height;
        const double legendHeight = plot_.legend() ? lineHeight + gap : 0;

        const ValueAxis axis = valueAxis();
        std::vector<Label> tickLabels;
        double tickWidth = 0;
        for (const double tick : axis.ticks()) {
            tickWidth = std::max(tickWidth,
                                 tickLabels.emplace_back(axis.label(tick), labelText_).size.width);
        }
        const Rect area(bounds.origin.x, bounds.origin.y + lineHeight / 2,
                        bounds.size.width - tickWidth - gap,
                        bounds.size.height - lineHeight / 2 - lineHeight - gap - legendHeight);
        if (area.size.width <= 0 || area.size.height <= 0) return;
        const auto y = [&](double value) {
            return area.origin.y + area.size.height -
                   (value - axis.low) / (axis.high - axis.low) * area.size.height;
        };

        // The y axis: a grid line and a trailing label per tick.
        const std::vector<double> ticks = axis.ticks();
        SlideColor grid = labelText_.color;
        grid.opacity *= 0.3;
        for (std::size_t i = 0; i < ticks.size(); ++i) {
            setColor(cr, grid);
            cairo_set_line_width(cr, unit_);
            cairo_move_to(cr, area.origin.x, y(ticks[i]));
            cairo_line_to(cr, area.origin.x + area.size.width, y(ticks[i]));
            cairo_stroke(cr);
            tickLabels[i].draw(cr, {area.origin.x + area.size.width + gap,
                                    y(ticks[i]) - tickLabels[i].size.height / 2});
        }

        // The x axis: a label anchored at its top under each category's centre.
        const double band = categories_.empty() ? 0 : area.size.width / categories_.size();
        const auto centre = [&](std::size_t category) {
            return area.origin.x + band * (static_cast<double>(category) + 0.5);
        };
        for (std::size_t c = 0; c < categories_.size(); ++c) {
            const Label label(categories_[c], labelText_);
            label.draw(
                cr, {centre(c) - label.size.width / 2, area.origin.y + area.size.height + gap / 2});
        }

        cairo_save(cr);
        cairo_rectangle(cr, area.origin.x, area.origin.y, area.size.width, area.size.height);
        cairo_clip(cr);
        switch (style_) {
            case PresentationChart::Style::bar:
                drawBars(cr, band, centre, y);
                break;
            case PresentationChart::Style::area:
                drawAreas(cr, centre, y);
                break;
            case PresentationChart::Style::line:
            case PresentationChart::Style::point:
                drawLinesOrPoints(cr, centre, y);
                break;
        }
        cairo_restore(cr);

        if (plot_.legend()) {
            drawLegend(cr, {bounds.origin.x, bounds.origin.y + bounds.size.height - lineHeight},
                       lineHeight);
        }
    }

  private:
    std::size_t categoryOf(const SlideChart::Plot::Mark& mark) const {
        return static_cast<std::size_t>(
            std::find(categories_.begin(), categories_.end(), plot_.labels[mark.row]) -
            categories_.begin());
    }
    bool stacks() const {
        return style_ == PresentationChart::Style::bar || style_ == PresentationChart::Style::area;
    }

    ValueAxis valueAxis() const {
        double low = 0, high = 0;
        // Stacked marks reach the sum of their category's positive (or negative) values.
        std::vector<double> above(categories_.size()), below(categories_.size());
        for (const auto& mark : plot_.marks) {
            if (stacks()) {
                double& end = mark.value >= 0 ? above[categoryOf(mark)] : below[categoryOf(mark)];
                end += mark.value;
                low = std::min(low, end);
                high = std::max(high, end);
            } else {
                low = std::min(low, mark.value);
                high = std::max(high, mark.value);
            }
        }
        return ValueAxis::around(low, high);
    }

    // Each mark from the top of what its category stacked so far, positive and negative apart.
    template <typename Centre, typename Y>
    void drawBars(cairo_t* cr, double band, const Centre& centre, const Y& y) const {
        std::vector<double> above(categories_.size()), below(categories_.size());
        const double width = band * 0.6;
        for (const auto& mark : plot_.marks) {
            const std::size_t c = categoryOf(mark);
            double& end = mark.value >= 0 ? above[c] : below[c];
            const double from = end;
            end += mark.value;
            setColor(cr, colors_.at(mark.series));
            const double top = std::min(y(from), y(end));
            cairo_rectangle(cr, centre(c) - width / 2, top, width, std::abs(y(end) - y(from)));
            cairo_fill(cr);
        }
    }

    template <typename Centre, typename Y>
    void drawAreas(cairo_t* cr, const Centre& centre, const Y& y) const {
        std::vector<double> above(categories_.size()), below(categories_.size());
        for (const std::string& series : plot_.shown) {
            struct Edge {
                double x, base, top;
            };
            std::vector<Edge> edges;
            for (const auto& mark : plot_.marks) {
                if (mark.series != series) continue;
                const std::size_t c = categoryOf(mark);
                double& end = mark.value >= 0 ? above[c] : below[c];
                edges.push_back({centre(c), y(end), y(end + mark.value)});
                end += mark.value;
            }
            if (edges.empty()) continue;
            cairo_move_to(cr, edges.front().x, edges.front().top);
            for (const Edge& edge : edges)
                cairo_line_to(cr, edge.x, edge.top);
            for (auto edge = edges.rbegin(); edge != edges.rend(); ++edge)
                cairo_line_to(cr, edge->x, edge->base);
            cairo_close_path(cr);
            setColor(cr, colors_.at(series));
            cairo_fill(cr);
        }
    }

    template <typename Centre, typename Y>
    void drawLinesOrPoints(cairo_t* cr, const Centre& centre, const Y& y) const {
        const bool line = style_ == PresentationChart::Style::line;
        for (const std::string& series : plot_.shown) {
            setColor(cr, colors_.at(series));
            bool first = true;
            for (const auto& mark : plot_.marks) {
                if (mark.series != series) continue;
                const double x = centre(categoryOf(mark)), top = y(mark.value);
                if (line) {
                    if (first)
                        cairo_move_to(cr, x, top);
                    else
                        cairo_line_to(cr, x, top);
                } else {
                    cairo_new_sub_path(cr);
                    cairo_arc(cr, x, top, unit_ * 8, 0, 2 * M_PI);
                    cairo_fill(cr);
                }
                first = false;
            }
            if (line) {
                cairo_set_line_width(cr, unit_ * 4);
                cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
                cairo_stroke(cr);
            }
        }
    }

    // A dot of each series' colour and its name, every series of the list, hidden ones too.
    void drawLegend(cairo_t* cr, Point origin, double lineHeight) const {
        double x = origin.x;
        const double radius = lineHeight * 0.25;
        for (const std::string& series : plot_.series) {
            setColor(cr, colors_.at(series));
            cairo_new_sub_path(cr);
            cairo_arc(cr, x + radius, origin.y + lineHeight / 2, radius, 0, 2 * M_PI);
            cairo_fill(cr);
            const Label label(series, labelText_);
            label.draw(cr, {x + radius * 2 + unit_ * 8, origin.y});
            x += radius * 2 + unit_ * 8 + label.size.width + unit_ * 24;
        }
    }

    const SlideChart::Plot& plot_;
    PresentationChart::Style style_;
    double unit_ = 1;
    TextOptions labelText_;
    std::vector<std::string> categories_;
    std::map<std::string, SlideColor> colors_;
};

}  // namespace

std::optional<SlideChart::Plot> SlideChart::plot() const {
    if (!data) return std::nullopt;
    if (!chart.x && data->columns.empty()) return std::nullopt;
    const std::string labelColumn = chart.x.value_or(data->columns.front());
    const core::PresentationTableData rows = chart.rows(*data, slideID, values);

    Plot plot;
    plot.labels = rows.column(labelColumn).value_or(std::vector<std::string>{});
    if (!chart.y.empty()) {
        plot.series = chart.y;
    } else {
        for (const std::string& column : rows.columns) {
            if (column == labelColumn || (chart.scenario && column == *chart.scenario)) continue;
            plot.series.push_back(column);
        }
    }
    plot.shown = PresentationChart::visibleSeries(plot.series, slideID, values);
    for (const std::string& series : plot.shown) {
        const auto cells = rows.column(series).value_or(std::vector<std::string>{});
        for (std::size_t row = 0; row < plot.labels.size() && row < cells.size(); ++row) {
            const std::optional<double> value = core::decimalNumber(cells[row]);
            // A number beyond the range of a double (1e400) has no place on an axis.
            if (value && std::isfinite(*value)) plot.marks.push_back({row, series, *value});
        }
    }
    return plot;
}

SlideColor SlideChart::seriesColor(const SlideEnvironment& environment, std::size_t position) {
    const auto& colors = environment.style.theme.colors;
    static constexpr std::array<const char*, 5> palette{"#F2A33A", "#56C288", "#C678DD", "#E5676F",
                                                        "#3FC1C9"};
    const std::size_t themed = 3;
    if (position < themed) {
        const std::string& name = position == 0   ? colors.accent
                                  : position == 1 ? colors.muted
                                                  : colors.text;
        return SlideStyle::color(name, environment.primary);
    }
    return SlideStyle::color(palette[(position - themed) % palette.size()]);
}

SlideNodePtr SlideChart::node(const SlideEnvironment& environment) const {
    const SlideStyle& style = environment.style;
    TextOptions caption;
    caption.font = style.font(style.theme.fonts.caption, 1);
    caption.color = SlideStyle::color(style.theme.colors.muted, environment.primary);

    std::vector<SlideNodePtr> lines;
    if (chart.title) lines.push_back(text(StyledText{*chart.title, {}}, caption));
    if (std::optional<Plot> shown = plot()) {
        auto drawn = canvas([plot = std::move(*shown), chartStyle = chart.style, environment](
                                cairo_t* cr, Rect bounds) {
            ChartDrawer(plot, chartStyle, environment).draw(cr, bounds);
        });
        FlexibleFrame limits;
        limits.minHeight = style.unit * 360;
        lines.push_back(frame(std::move(drawn), limits));
    } else {
        lines.push_back(text(localized("Localizable", "Chart data is missing"), caption));
    }
    return vstack(HorizontalAlignment::leading, style.unit * 12, std::move(lines));
}

}  // namespace corvane::presentations
