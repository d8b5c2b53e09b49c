#include "corvane/presentations/slide_chart.hpp"

#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>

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

// A series with more marks than this many per pixel column is drawn reduced to what each column
// shows; up to it every mark is drawn by itself.
constexpr std::size_t marksPerColumn = 16;

// The cells the target shows the plot in: its device pixels on a bitmap; on a vector target (a
// PDF), which a reader may zoom into, `vectorCells` a point each way.
struct PixelGrid {
    Rect area;
    std::size_t columns = 1;
    std::size_t rows = 1;

    PixelGrid(cairo_t* cr, Rect plot, double vectorCells) : area(plot) {
        const bool bitmap =
            cairo_surface_get_type(cairo_get_target(cr)) == CAIRO_SURFACE_TYPE_IMAGE;
        const double fineness = bitmap ? 1 : vectorCells;
        const auto cells = [&](double dx, double dy) {
            cairo_user_to_device_distance(cr, &dx, &dy);
            return static_cast<std::size_t>(
                std::max(1.0, std::ceil(std::hypot(dx, dy) * fineness)));
        };
        columns = cells(plot.size.width, 0);
        rows = cells(0, plot.size.height);
    }
    static std::size_t cell(double offset, double length, std::size_t count) {
        const double at = std::floor(offset / length * static_cast<double>(count));
        return static_cast<std::size_t>(std::clamp(at, 0.0, static_cast<double>(count - 1)));
    }
    std::size_t column(double x) const { return cell(x - area.origin.x, area.size.width, columns); }
    std::size_t row(double y) const { return cell(y - area.origin.y, area.size.height, rows); }
    double columnWidth() const { return area.size.width / static_cast<double>(columns); }
    double columnLeft(std::size_t column) const {
        return area.origin.x + static_cast<double>(column) * columnWidth();
    }
};

// A reduced line: its consecutive points in one pixel column are reduced to the first, the
// highest, the lowest and the last of them, in the order they came; the column shows the same
// stroke.
class ColumnEnvelope {
  public:
    explicit ColumnEnvelope(const PixelGrid& grid) : grid_(grid) {}

    void add(Point point) {
        const std::size_t column = grid_.column(point.x);
        if (count_ == 0 || column != column_) {
            flush();
            column_ = column;
            first_ = high_ = low_ = last_ = {point, 0};
            count_ = 1;
            return;
        }
        const Ordered next{point, count_++};
        if (point.y < high_.point.y) high_ = next;
        if (point.y > low_.point.y) low_ = next;
        last_ = next;
    }
    // The reduced polyline, once every point is in.
    std::vector<Point> points() {
        flush();
        return std::move(points_);
    }

  private:
    struct Ordered {
        Point point;
        std::size_t order = 0;
    };
    void flush() {
        if (count_ == 0) return;
        points_.push_back(first_.point);
        const bool highFirst = high_.order <= low_.order;
        for (const Ordered& extreme : {highFirst ? high_ : low_, highFirst ? low_ : high_}) {
            if (extreme.order != 0 && extreme.order != last_.order)
                points_.push_back(extreme.point);
        }
        if (last_.order != 0) points_.push_back(last_.point);
        count_ = 0;
    }

    const PixelGrid& grid_;
    std::vector<Point> points_;
    std::size_t column_ = 0;
    std::size_t count_ = 0;
    Ordered first_, high_, low_, last_;
};

// What a reduced bar or area series fills: in each pixel column, from the highest to the lowest
// point it reaches there.
class ColumnSpans {
  public:
    explicit ColumnSpans(const PixelGrid& grid) : grid_(grid), spans_(grid.columns) {}

    void add(double x, double y0, double y1) {
        Span& span = spans_[grid_.column(x)];
        if (!span.any) span = {y0, y0, true};
        span.top = std::min({span.top, y0, y1});
        span.bottom = std::max({span.bottom, y0, y1});
    }
    // One rectangle a column, added to the path.
    void trace(cairo_t* cr) const {
        for (std::size_t column = 0; column < spans_.size(); ++column) {
            const Span& span = spans_[column];
            if (span.any)
                cairo_rectangle(cr, grid_.columnLeft(column), span.top, grid_.columnWidth(),
                                span.bottom - span.top);
        }
    }

  private:
    struct Span {
        double top = 0, bottom = 0;
        bool any = false;
    };
    const PixelGrid& grid_;
    std::vector<Span> spans_;
};

// A laid-out line of text, drawn where the chart puts it; one wider than `widest` ends in an
// ellipsis there.
struct Label {
    SlideNodePtr node;
    Size size;
    Label(const std::string& content, const TextOptions& options,
          double widest = std::numeric_limits<double>::infinity())
        : node(text(StyledText{content, {}}, options)), size(layOut(*node, {})) {
        if (size.width <= widest) return;
        node = boundedText(content, options);
        size = layOut(*node, SlideProposal{widest, size.height});
        size.width = std::min(size.width, widest);
    }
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
        // A name listed twice keeps its first colour.
        const auto colorOf = [&](const std::string& name) {
            const auto first = std::find(plot.series.begin(), plot.series.end(), name);
            return SlideChart::seriesColor(environment,
                                           static_cast<std::size_t>(first - plot.series.begin()));
        };
        for (const std::string& series : plot.series)
            seriesColors_.push_back(colorOf(series));
        for (const std::string& series : plot.shown)
            shownColors_.push_back(colorOf(series));
        // The marks come series by series: each shown series' are one run of them.
        runs_.assign(plot.shown.size() + 1, plot.marks.size());
        for (std::size_t i = plot.marks.size(); i-- > 0;)
            runs_[plot.marks[i].series] = i;
        for (std::size_t k = plot.shown.size(); k-- > 0;)
            runs_[k] = std::min(runs_[k], runs_[k + 1]);
    }

    // Where each part goes in `bounds`.
    struct Frame {
        double gap = 0;
        double lineHeight = 0;
        ValueAxis axis;
        std::vector<Label> tickLabels;
        Rect area;        // the plot
        double band = 0;  // the width of a category
        struct AxisLabel {
            std::size_t category = 0;
            Label label;
            Rect box;
        };
        std::vector<AxisLabel> xLabels;

        double centre(std::size_t category) const {
            return area.origin.x + band * (static_cast<double>(category) + 0.5);
        }
        double y(double value) const {
            return area.origin.y + area.size.height -
                   (value - axis.low) / (axis.high - axis.low) * area.size.height;
        }
    };
    // None when the plot has no room.
    std::optional<Frame> frame(Rect bounds) const {
        Frame frame;
        frame.gap = unit_ * 12;
        frame.lineHeight = Label("0", labelText_).size.height;
        const double legendHeight = plot_.legend() ? frame.lineHeight + frame.gap : 0;
        frame.axis = valueAxis();
        double tickWidth = 0;
        for (const double tick : frame.axis.ticks()) {
            tickWidth = std::max(
                tickWidth,
                frame.tickLabels.emplace_back(frame.axis.label(tick), labelText_).size.width);
        }
        frame.area = Rect(bounds.origin.x, bounds.origin.y + frame.lineHeight / 2,
                          bounds.size.width - tickWidth - frame.gap,
                          bounds.size.height - frame.lineHeight / 2 - frame.lineHeight - frame.gap -
                              legendHeight);
        if (frame.area.size.width <= 0 || frame.area.size.height <= 0) return std::nullopt;
        const std::size_t categories = plot_.categories.size();
        frame.band = categories == 0 ? 0 : frame.area.size.width / categories;
        frame.xLabels = axisLabels(frame);
        return frame;
    }

    void draw(cairo_t* cr, Rect bounds) {
        const std::optional<Frame> laidOut = frame(bounds);
        if (!laidOut) return;
        const Frame& frame = *laidOut;
        const Rect& area = frame.area;
        const auto y = [&](double value) { return frame.y(value); };

        // The y axis: a grid line and a trailing label per tick.
        const std::vector<double> ticks = frame.axis.ticks();
        SlideColor grid = labelText_.color;
        grid.opacity *= 0.3;
        for (std::size_t i = 0; i < ticks.size(); ++i) {
            setColor(cr, grid);
            cairo_set_line_width(cr, unit_);
            cairo_move_to(cr, area.origin.x, y(ticks[i]));
            cairo_line_to(cr, area.origin.x + area.size.width, y(ticks[i]));
            cairo_stroke(cr);
            frame.tickLabels[i].draw(cr, {area.origin.x + area.size.width + frame.gap,
                                          y(ticks[i]) - frame.tickLabels[i].size.height / 2});
        }

        for (const auto& label : frame.xLabels)
            label.label.draw(cr, label.box.origin);

        cairo_save(cr);
        cairo_rectangle(cr, area.origin.x, area.origin.y, area.size.width, area.size.height);
        cairo_clip(cr);
        // Four cells a point on a PDF for lines, bars and areas; a point's dot is sixteen units
        // across, which one cell a point places finely enough.
        const bool dots = style_ == PresentationChart::Style::point;
        const PixelGrid cells(cr, area, dots ? 1 : 4);
        const auto centre = [&](std::size_t category) { return frame.centre(category); };
        switch (style_) {
            case PresentationChart::Style::bar:
                drawBars(cr, cells, frame.band, centre, y);
                break;
            case PresentationChart::Style::area:
                drawAreas(cr, cells, centre, y);
                break;
            case PresentationChart::Style::line:
            case PresentationChart::Style::point:
                drawLinesOrPoints(cr, cells, centre, y);
                break;
        }
        cairo_restore(cr);

        if (plot_.legend()) {
            drawLegend(cr,
                       {bounds.origin.x, bounds.origin.y + bounds.size.height - frame.lineHeight},
                       frame.lineHeight);
        }
    }

  private:
    using Mark = SlideChart::Plot::Mark;

    // The x axis labels, anchored at their top under the plot: every stride-th category from the
    // first, at the smallest stride at which each label keeps the gap to the one before. A label
    // stays centred under its category unless that would take it past a side of the plot (kept a
    // sixth of a line inside, where a glyph such as the hook of a J may reach past its box); one
    // pushed back from the right side that then comes too near the one before is left out with
    // all after it, so the rest stay evenly spaced. One wider than the plot ends in an ellipsis.
    // Only the labels tried are laid out: a million categories cost a few dozen.
    std::vector<Frame::AxisLabel> axisLabels(const Frame& frame) const {
        const std::size_t count = plot_.categories.size();
        if (count == 0) return {};
        const Rect& area = frame.area;
        const double inset = std::min(frame.lineHeight / 6, area.size.width / 4);
        const double left = area.origin.x + inset, right = area.origin.x + area.size.width - inset;
        std::unordered_map<std::size_t, Label> measured;
        const auto labelOf = [&](std::size_t category) -> const Label& {
            auto found = measured.find(category);
            if (found == measured.end()) {
                found =
                    measured
                        .try_emplace(category, plot_.categories[category], labelText_, right - left)
                        .first;
            }
            return found->second;
        };
        const auto boxOf = [&](std::size_t category) {
            const Size size = labelOf(category).size;
            const double x =
                std::clamp(frame.centre(category) - size.width / 2, left, right - size.width);
            return Rect(x, area.origin.y + area.size.height + frame.gap / 2, size.width,
                        size.height);
        };
        std::size_t stride = 1;
        std::vector<Frame::AxisLabel> labels{{0, labelOf(0), boxOf(0)}};
        for (std::size_t category = stride; category < count;) {
            const Rect box = boxOf(category);
            const Rect& before = labels.back().box;
            const double free = before.origin.x + before.size.width + frame.gap;
            if (box.origin.x >= free) {
                labels.push_back({category, labelOf(category), box});
                category += stride;
                continue;
            }
            if (box.origin.x + box.size.width >= right) break;  // pushed back from the side
            // Too near: the stride that centres this label clear of the one before, tried again
            // from the first label.
            const double reach = (free + box.size.width / 2 - area.origin.x) / frame.band - 0.5 -
                                 static_cast<double>(labels.back().category);
            stride = std::max(stride + 1, static_cast<std::size_t>(std::ceil(reach)));
            labels.erase(labels.begin() + 1, labels.end());
            category = stride;
        }
        return labels;
    }

    bool stacks() const {
        return style_ == PresentationChart::Style::bar || style_ == PresentationChart::Style::area;
    }
    // The marks of the shown series at `series`.
    std::pair<const Mark*, const Mark*> run(std::size_t series) const {
        const Mark* marks = plot_.marks.data();
        return {marks + runs_[series], marks + runs_[series + 1]};
    }
    // Whether the series has more marks than its pixel columns show one by one.
    bool reduced(std::size_t series, const PixelGrid& cells) const {
        return runs_[series + 1] - runs_[series] > cells.columns * marksPerColumn;
    }

    ValueAxis valueAxis() const {
        double low = 0, high = 0;
        // Stacked marks reach the sum of their category's positive (or negative) values.
        std::vector<double> above(plot_.categories.size()), below(plot_.categories.size());
        for (const auto& mark : plot_.marks) {
            if (stacks()) {
                double& end = mark.value >= 0 ? above[mark.category] : below[mark.category];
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
    void drawBars(cairo_t* cr, const PixelGrid& cells, double band, const Centre& centre,
                  const Y& y) const {
        std::vector<double> above(plot_.categories.size()), below(plot_.categories.size());
        const double width = band * 0.6;
        for (std::size_t series = 0; series < plot_.shown.size(); ++series) {
            std::optional<ColumnSpans> spans;
            if (reduced(series, cells)) spans.emplace(cells);
            const auto [begin, end] = run(series);
            for (const Mark* mark = begin; mark != end; ++mark) {
                const std::size_t c = mark->category;
                double& stacked = mark->value >= 0 ? above[c] : below[c];
                const double from = stacked;
                stacked += mark->value;
                if (spans) {
                    spans->add(centre(c), y(from), y(stacked));
                    continue;
                }
                setColor(cr, shownColors_[series]);
                const double top = std::min(y(from), y(stacked));
                cairo_rectangle(cr, centre(c) - width / 2, top, width,
                                std::abs(y(stacked) - y(from)));
                cairo_fill(cr);
            }
            if (!spans) continue;
            spans->trace(cr);
            setColor(cr, shownColors_[series]);
            cairo_fill(cr);
        }
    }

    template <typename Centre, typename Y>
    void drawAreas(cairo_t* cr, const PixelGrid& cells, const Centre& centre, const Y& y) const {
        std::vector<double> above(plot_.categories.size()), below(plot_.categories.size());
        for (std::size_t series = 0; series < plot_.shown.size(); ++series) {
            const auto [begin, end] = run(series);
            if (begin == end) continue;
            std::optional<ColumnSpans> spans;
            if (reduced(series, cells)) spans.emplace(cells);
            // The outline: along the tops, then back along the bases.
            std::vector<Point> tops, bases;
            for (const Mark* mark = begin; mark != end; ++mark) {
                double& stacked = mark->value >= 0 ? above[mark->category] : below[mark->category];
                const double x = centre(mark->category);
                if (spans) {
                    spans->add(x, y(stacked), y(stacked + mark->value));
                } else {
                    bases.push_back({x, y(stacked)});
                    tops.push_back({x, y(stacked + mark->value)});
                }
                stacked += mark->value;
            }
            if (spans) {
                spans->trace(cr);
            } else {
                cairo_move_to(cr, tops.front().x, tops.front().y);
                for (const Point& top : tops)
                    cairo_line_to(cr, top.x, top.y);
                for (auto base = bases.rbegin(); base != bases.rend(); ++base)
                    cairo_line_to(cr, base->x, base->y);
                cairo_close_path(cr);
            }
            setColor(cr, shownColors_[series]);
            cairo_fill(cr);
        }
    }

    // A reduced line goes through each pixel column's extremes; reduced points keep the first
    // point of each pixel.
    template <typename Centre, typename Y>
    void drawLinesOrPoints(cairo_t* cr, const PixelGrid& cells, const Centre& centre,
                           const Y& y) const {
        const bool line = style_ == PresentationChart::Style::line;
        std::vector<bool> drawn;
        for (std::size_t series = 0; series < plot_.shown.size(); ++series) {
            setColor(cr, shownColors_[series]);
            const auto [begin, end] = run(series);
            const bool reduce = reduced(series, cells);
            if (line) {
                std::vector<Point> points;
                if (reduce) {
                    ColumnEnvelope envelope(cells);
                    for (const Mark* mark = begin; mark != end; ++mark)
                        envelope.add({centre(mark->category), y(mark->value)});
                    points = envelope.points();
                } else {
                    for (const Mark* mark = begin; mark != end; ++mark)
                        points.push_back({centre(mark->category), y(mark->value)});
                }
                for (std::size_t i = 0; i < points.size(); ++i) {
                    if (i == 0)
                        cairo_move_to(cr, points[i].x, points[i].y);
                    else
                        cairo_line_to(cr, points[i].x, points[i].y);
                }
                cairo_set_line_width(cr, unit_ * 4);
                cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
                cairo_stroke(cr);
                continue;
            }
            if (reduce) drawn.assign(cells.columns * cells.rows, false);
            for (const Mark* mark = begin; mark != end; ++mark) {
                const double x = centre(mark->category), top = y(mark->value);
                if (reduce) {
                    const std::size_t cell = cells.column(x) * cells.rows + cells.row(top);
                    if (drawn[cell]) continue;
                    drawn[cell] = true;
                }
                cairo_new_sub_path(cr);
                cairo_arc(cr, x, top, unit_ * 8, 0, 2 * M_PI);
                cairo_fill(cr);
            }
        }
    }

    // A dot of each series' colour and its name, every series of the list, hidden ones too.
    void drawLegend(cairo_t* cr, Point origin, double lineHeight) const {
        double x = origin.x;
        const double radius = lineHeight * 0.25;
        for (std::size_t i = 0; i < plot_.series.size(); ++i) {
            setColor(cr, seriesColors_[i]);
            cairo_new_sub_path(cr);
            cairo_arc(cr, x + radius, origin.y + lineHeight / 2, radius, 0, 2 * M_PI);
            cairo_fill(cr);
            const Label label(plot_.series[i], labelText_);
            label.draw(cr, {x + radius * 2 + unit_ * 8, origin.y});
            x += radius * 2 + unit_ * 8 + label.size.width + unit_ * 24;
        }
    }

    const SlideChart::Plot& plot_;
    PresentationChart::Style style_;
    double unit_ = 1;
    TextOptions labelText_;
    std::vector<SlideColor> seriesColors_;  // by position in the series list
    std::vector<SlideColor> shownColors_;   // by position among the shown series
    std::vector<std::size_t> runs_;         // where each shown series' marks begin; then the end
};

// The position of the first column of that name.
std::optional<std::size_t> columnIndex(const core::PresentationTableData& table,
                                       std::string_view name) {
    const auto found = std::find(table.columns.begin(), table.columns.end(), name);
    if (found == table.columns.end()) return std::nullopt;
    return static_cast<std::size_t>(found - table.columns.begin());
}

// A row's cell in that column; the empty text for a row too short to hold it.
std::string_view cellOf(const std::vector<std::string>& row, std::size_t column) {
    return column < row.size() ? std::string_view(row[column]) : std::string_view();
}

}  // namespace

std::optional<SlideChart::Plot> SlideChart::plot() const {
    if (!data) return std::nullopt;
    if (!chart.x && data->columns.empty()) return std::nullopt;
    const std::string labelColumn = chart.x.value_or(data->columns.front());
    // Only a scenario picks rows; without one the table is read where it is.
    std::optional<core::PresentationTableData> picked;
    if (chart.scenario) picked = chart.rows(*data, slideID, values);
    const core::PresentationTableData& rows = picked ? *picked : *data;

    Plot plot;
    // Each row's category, found through a hash map of the labels seen so far (its keys are the
    // table's own texts).
    std::vector<std::size_t> categoryOfRow;
    if (const auto labels = columnIndex(rows, labelColumn)) {
        std::unordered_map<std::string_view, std::size_t> seen;
        seen.reserve(rows.rows.size());
        categoryOfRow.reserve(rows.rows.size());
        for (const auto& row : rows.rows) {
            const std::string_view label = cellOf(row, *labels);
            const auto [found, added] = seen.try_emplace(label, plot.categories.size());
            if (added) plot.categories.emplace_back(label);
            categoryOfRow.push_back(found->second);
        }
    }
    if (!chart.y.empty()) {
        plot.series = chart.y;
    } else {
        for (const std::string& column : rows.columns) {
            if (column == labelColumn || (chart.scenario && column == *chart.scenario)) continue;
            plot.series.push_back(column);
        }
    }
    plot.shown = PresentationChart::visibleSeries(plot.series, slideID, values);
    for (std::size_t series = 0; series < plot.shown.size(); ++series) {
        const auto cells = columnIndex(rows, plot.shown[series]);
        if (!cells) continue;
        for (std::size_t row = 0; row < categoryOfRow.size(); ++row) {
            const std::string_view cell = cellOf(rows.rows[row], *cells);
            const std::optional<double> value = core::decimalNumber(cell);
            // A number beyond the range of a double (1e400) has no place on an axis.
            if (value && std::isfinite(*value))
                plot.marks.push_back({categoryOfRow[row], series, *value});
        }
    }
    return plot;
}

std::optional<SlideChart::Layout> SlideChart::layout(const SlideEnvironment& environment,
                                                     Rect bounds) const {
    const std::optional<Plot> shown = plot();
    if (!shown) return std::nullopt;
    const auto frame = ChartDrawer(*shown, chart.style, environment).frame(bounds);
    if (!frame) return std::nullopt;
    Layout layout{frame->area, {}};
    for (const auto& label : frame->xLabels)
        layout.xLabels.push_back({label.category, label.box});
    return layout;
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
